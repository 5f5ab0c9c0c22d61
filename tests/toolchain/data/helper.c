/* Archive member that the module needs. */
int helper_calls;
int helper_twice(int value) {
    helper_calls++;
    return 2 * value;
}
