/* Functions of the program that loads the modules. They stay unresolved symbols of each module
   and are bound by the loader when the module is mapped into the running program. */
#ifndef EXAMPLE_HOST_H
#define EXAMPLE_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

void host_log(const char *text);
int host_config(const char *key, int fallback);

#ifdef __cplusplus
}
#endif

#endif
