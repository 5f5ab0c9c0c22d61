/* util.plk: plain C, no start-up code, one host call. */
#include "host.h"
#include "util.h"

int util_calls; /* uninitialised: lies at the end of the section and is not stored */
static const int util_limit = 1000000;

int util_clamp(int value, int low, int high)
{
    ++util_calls;
    if (value < low) return low;
    if (value > high) return high;
    return value;
}

/* Reads a decimal number; returns the number of digits read (0: not a number). */
int util_digits(const char *text, int *value)
{
    int count = 0, result = 0;
    ++util_calls;
    while (text[count] >= '0' && text[count] <= '9') {
        result = result * 10 + (text[count] - '0');
        if (result > util_limit) {
            host_log("util: number too large");
            return 0;
        }
        ++count;
    }
    *value = result;
    return count;
}
