/* demo.plk, C part: exported functions and data, a constructor and a destructor. */
#include "host.h"
#include "util.h"

int demo_greetings;                           /* exported, uninitialised */
const char demo_banner[] = "demo module 1.0"; /* exported, read-only */
int demo_volume = 5;                          /* exported, initialised */

static int started;

__attribute__((constructor)) static void demo_start(void)
{
    started = 1;
    demo_volume = util_clamp(host_config("volume", demo_volume), 0, 10);
    host_log("demo: loaded");
}

__attribute__((destructor)) static void demo_stop(void)
{
    host_log("demo: unloaded");
    started = 0;
}

int demo_greet(const char *who)
{
    if (!started) return -1;
    host_log("hello");
    host_log(who);
    return ++demo_greetings;
}
