/* Neither constructors nor destructors; compiled without unwind tables, so no frame table. */
int twice(int x) { return 2 * x; }
