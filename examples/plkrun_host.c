/* The host program's functions for trying the example modules on the build machine with plkrun:
   built as a 32-bit shared library and preloaded into plkrun, they are the host symbols that the
   loader binds the modules' unresolved host_log and host_config to. */
#include <stdio.h>

#include "host.h"

void host_log(const char *text)
{
    printf("host_log: %s\n", text ? text : "(none)");
    fflush(stdout);
}

int host_config(const char *key, int fallback)
{
    printf("host_config: %s -> %d\n", key, fallback);
    fflush(stdout);
    return fallback;
}
