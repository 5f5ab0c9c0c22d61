/* The loader's own routines that modules bind to by their COFF names. */
#include <string.h>

#include "loader_internal.h"

/* libgcc's unwinder: frames registered here are the ones the host's exception handling sees. */
extern void __register_frame_info(const void* begin, void* object);
extern void* __deregister_frame_info(const void* begin);

static void PLK_ENTRY register_frames(const void* begin, void* object) {
    __register_frame_info(begin, object);
}

static void* PLK_ENTRY deregister_frames(const void* begin) {
    return __deregister_frame_info(begin);
}

static const plk_symbol builtins[] = {
    {"_atexit", (void*)module_atexit},
    {"___register_frame_info", (void*)register_frames},
    {"___deregister_frame_info", (void*)deregister_frames},
    /* The import library's text names them as written; C code calling them adds an underscore. */
    {"_dlstatbind", (void*)_dlstatbind},
    {"__dlstatbind", (void*)_dlstatbind},
    {"_dlstatunbind", (void*)_dlstatunbind},
    {"__dlstatunbind", (void*)_dlstatunbind},
    {"_plk_register_symbols", (void*)plk_register_symbols},
    {"_plk_unregister_symbols", (void*)plk_unregister_symbols},
    {NULL, NULL},
};

void* symbol_in_table(const plk_symbol* table, const char* name) {
    if (table == NULL) return NULL;
    for (const plk_symbol* s = table; s->name != NULL; ++s)
        if (strcmp(s->name, name) == 0) return s->address;
    return NULL;
}

/* The families of the chain's run time and system routines, each converted to the host's. */
static const plk_symbol* const families[] = {
    builtins,
    wide_char_routines,
    win32_thread_routines,
    win32_memory_routines,
    posix_thread_routines,
    c_error_routines,
};

void* builtin_symbol(const char* name) {
    for (size_t i = 0; i < sizeof families / sizeof families[0]; ++i) {
        void* address = symbol_in_table(families[i], name);
        if (address != NULL) return address;
    }
    return c_runtime_symbol(name);
}
