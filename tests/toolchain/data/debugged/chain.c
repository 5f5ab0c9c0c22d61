/* noinline keeps deref and middle as separate calls below crash. */
__attribute__((noinline)) static int deref(int *p)
{
    return *p + 1;
}
__attribute__((noinline)) int middle(int n)
{
    volatile int pad[4] = {1, 2, 3, 4};
    return deref((int *)n) * 2 + pad[1];
}
int crash(int n)
{
    return middle(n) + 3;
}
