/* The list of mapped modules that a debugger reads, as the system's dynamic linker keeps one for
 * shared libraries: gdb's extension (plk-gdb.py) sets a breakpoint on plk_debug_state_changed,
 * which the loader calls after every change, and reads plk_debug_modules there. Its layout is
 * part of the extension's contract: change both together and raise the version. */
#ifndef PLK_DEBUGGER_LIST_H
#define PLK_DEBUGGER_LIST_H

#include <stddef.h>
#include <stdint.h>

typedef struct plk_debug_module {
    struct plk_debug_module* next;
    const char* path;      /* as given to plk_load */
    uint32_t base;         /* where the section lies */
    uint32_t size;         /* its length */
    const char* companion; /* the absolute path of PATH.debug beside the module, or NULL */
} plk_debug_module;

typedef struct plk_debug_list {
    uint32_t version;        /* plk_debug_list_version */
    uint32_t changes;        /* counts every change */
    plk_debug_module* first; /* the most recently mapped first */
} plk_debug_list;

#define PLK_DEBUG_LIST_VERSION 1

extern plk_debug_list plk_debug_modules;

/* Called after every change of the list; a debugger's breakpoint stops here. */
void plk_debug_state_changed(void);

/* Adds a mapped module (and the path of its companion, when PATH.debug is beside it). Returns 0,
 * or -1 without memory (the module then stays unknown to the debugger, nothing else). */
int note_module_mapped(const char* path, const void* base, size_t size);

/* Removes the module mapped at `base`, before it is unmapped. */
void note_module_unmapped(const void* base);

/* The companion path of the module mapped at `base`, or NULL. */
const char* module_companion(const void* base);

#endif
