/* util.plk: small helpers that other modules import. */
#ifndef EXAMPLE_UTIL_H
#define EXAMPLE_UTIL_H

#ifdef __cplusplus
extern "C" {
#endif

extern int util_calls;
int util_clamp(int value, int low, int high);
int util_digits(const char *text, int *value);

#ifdef __cplusplus
}
#endif

#endif
