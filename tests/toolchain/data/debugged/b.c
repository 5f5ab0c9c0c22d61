/* Adds one through a named local, so helper(4) returns 5. */
int helper(int v)
{
    int next = v + 1;
    return next;
}
