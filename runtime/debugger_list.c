/* The debugger's list of mapped modules, and the gdb extension's entry in the loader library. */
#define _GNU_SOURCE
#include "debugger_list.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

plk_debug_list plk_debug_modules = {PLK_DEBUG_LIST_VERSION, 0, NULL};

/* Empty, never inlined and never dropped: its address is where the debugger's breakpoint lies,
 * and the barrier keeps the list's stores ahead of the call. */
__attribute__((noinline, used)) void plk_debug_state_changed(void) {
    __asm__ volatile("" ::: "memory");
}

static char* companion_beside(const char* path) {
    char* candidate = NULL;
    if (asprintf(&candidate, "%s.debug", path) < 0) return NULL;
    char* absolute = access(candidate, R_OK) == 0 ? realpath(candidate, NULL) : NULL;
    free(candidate);
    return absolute;
}

int note_module_mapped(const char* path, const void* base, size_t size) {
    plk_debug_module* m = calloc(1, sizeof *m);
    char* own_path = strdup(path);
    if (m == NULL || own_path == NULL) {
        free(m);
        free(own_path);
        return -1;
    }
    m->path = own_path;
    m->base = (uint32_t)(uintptr_t)base;
    m->size = (uint32_t)size;
    m->companion = companion_beside(path);
    m->next = plk_debug_modules.first;
    plk_debug_modules.first = m;
    ++plk_debug_modules.changes;
    plk_debug_state_changed();
    return 0;
}

void note_module_unmapped(const void* base) {
    for (plk_debug_module** link = &plk_debug_modules.first; *link != NULL; link = &(*link)->next) {
        plk_debug_module* m = *link;
        if (m->base != (uint32_t)(uintptr_t)base) continue;
        *link = m->next;
        ++plk_debug_modules.changes;
        plk_debug_state_changed();
        free((char*)m->path);
        free((char*)m->companion);
        free(m);
        return;
    }
}

const char* module_companion(const void* base) {
    for (const plk_debug_module* m = plk_debug_modules.first; m != NULL; m = m->next)
        if (m->base == (uint32_t)(uintptr_t)base) return m->companion;
    return NULL;
}

/* gdb's inline-script entry (kind 4: Python text; its first line names it): the extension itself,
 * taken in by the assembler. Entries of one text are merged. Allocated, so that strip keeps it
 * (it takes only unallocated sections for debugging information). */
__asm__(
    ".pushsection .debug_gdb_scripts, \"aMS\", @progbits, 1\n"
    ".byte 4\n"
    ".ascii \"plk-gdb.py\\n\"\n"
    ".incbin \"" PLK_GDB_SCRIPT
    "\"\n"
    ".byte 0\n"
    ".popsection\n");
