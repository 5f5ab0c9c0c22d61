/* crash reads memory at address n through load, besides calling twice. */
int helper(int v);
int twice(int x) {
    int doubled = helper(x) * 2;
    return doubled;
}
static int load(int *p)
{
    return *p;
}
int crash(int n) { return load((int *)n) + twice(n); }
