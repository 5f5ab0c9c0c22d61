/* What the loader's files share: the checked view of a module file, the error text, the
 * resolver chain and the list of loaded modules. */
#ifndef PLK_LOADER_INTERNAL_H
#define PLK_LOADER_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "plk_loader.h"

/* Routines called from module code may find the stack aligned to 4 bytes only. */
#define PLK_ENTRY __attribute__((force_align_arg_pointer))

/* An extended module file read whole, with every table checked to lie inside it. */
typedef struct module_file {
    uint8_t* bytes;
    size_t size;
    uint32_t section_offset, section_size, section_file_size;
    uint32_t reloc_count, reloc_table_offset;
    uint32_t export_count, export_table_offset, export_table_size;
    uint32_t unresolved_count, unresolved_table_offset, unresolved_table_size;
    int32_t init_offset, fini_offset;
} module_file;

/* Reads and checks `path`. Returns 0, or -1 with the error text set. */
int read_module_file(const char* path, module_file* file);

/* Checks `file->bytes` (`file->size` of them) and fills the other fields; `path` names the file
 * in messages. Returns 0, or -1 with the error text set. */
int check_module_file(const char* path, module_file* file);
void free_module_file(module_file* file);

static inline uint32_t load_u32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint16_t load_u16(const uint8_t* p) {
    return (uint16_t)(p[0] | p[1] << 8);
}
static inline void store_u32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* A stub's handle cell sits wherever its data was put, aligned or not: it is read and written
 * byte-wise. */
static inline plk_module* load_handle(plk_module* const* cell) {
    plk_module* module;
    memcpy(&module, cell, sizeof module);
    return module;
}
static inline void store_handle(plk_module** cell, plk_module* module) {
    memcpy(cell, &module, sizeof module);
}

/* Sets the text plk_last_error() returns (printf-style). Always returns -1. */
int set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Where an unresolved symbol was bound. */
typedef enum binding_source {
    bound_nowhere,
    bound_caller_table,
    bound_registered_table,
    bound_builtin,
    bound_host,
    bound_refused,     /* the host has it, with another ABI that nothing here converts */
    bound_refused_cxx, /* a name of a C++ run time: the module must carry its own */
    bound_to_null,     /* a weak reference the module's C++ library tests for null */
} binding_source;

typedef struct binding {
    void* address;
    binding_source source;
    int through_cell; /* an import cell (__imp_NAME): it holds `address`, the binding of NAME */
} binding;

/* What the chain gives `name`: the caller's table, registered tables, the loader's own routines
 * (and the C run time's), the name behind an import cell's prefix, the host. */
binding find_binding(const char* name, const plk_symbol* caller_table);

/* The loader's own routines that modules bind to by name (atexit, frame registration, import
 * binding, symbol registration, the C run time of c_runtime.c), or NULL. */
void* builtin_symbol(const char* name);

/* The C run time of the i686 chain's headers, converted to the host's where the ABIs differ:
 * the routine or data bound to `name`, or NULL. */
void* c_runtime_symbol(const char* name);

/* True for a name the host has with another ABI than the module expects and that no routine
 * converts: binding it by name would give wrong results or crash. */
int c_runtime_refuses(const char* name);

/* The routines of one family that modules bind to by their COFF names, ended by a NULL name. */
extern const plk_symbol wide_char_routines[];    /* wide_chars.c */
extern const plk_symbol win32_thread_routines[]; /* win32_threads.c */
extern const plk_symbol win32_memory_routines[]; /* win32_memory.c */
extern const plk_symbol posix_thread_routines[]; /* posix_threads.c */
extern const plk_symbol c_error_routines[];      /* c_errors.c */

/* A module's 16-bit wide string in the host's multibyte encoding (a character it cannot
 * write as '?'), allocated; NULL without memory. */
char* narrow_from_module_wide(const uint16_t* s);

/* Sets the calling thread's last system error (the value GetLastError gives the module). */
void set_system_error(uint32_t error);

/* Before memory goes back to the host (a heap block freed, a module unmapped): the pages wholly
 * inside it that VirtualProtect changed become read/write again, the state the host gave them, and
 * their recorded protections are forgotten. */
void forget_page_protections(const void* begin, size_t size);

/* The address `name` has in `table` (none when `table` is NULL), or NULL. */
void* symbol_in_table(const plk_symbol* table, const char* name);

/* True for a thread routine of the posix variant's thread library that nothing here converts:
 * its types are not the host's. */
int posix_thread_refuses(const char* name);

/* The host's stream behind a module's FILE pointer (the chain's __iob_func array or the host's
 * own stream). */
FILE* host_stream(FILE* stream);

/* The module's 36-byte struct tm, and the host's with the same fields (and the zone of local
 * time at that moment). */
typedef struct module_tm {
    int32_t sec, min, hour, mday, mon, year, wday, yday, isdst;
} module_tm;
struct tm to_host_tm(const module_tm* m);

/* An object of `size` zeroed bytes that belongs to the module whose code holds `code` (the
 * caller's return address): `release` (may be NULL) runs on it when that module is unloaded, the
 * newest object first, unless free_owned gave it back before. NULL without memory. */
void* own_object(const void* code, size_t size, void (*release)(void* object));
void free_owned(void* object);
/* A host thread-specific data key (`destructor` runs at a thread's end, and at the module's unload
 * for the unloading thread's value) owned by the module at
 * `code`: 0, or the error number. */
int own_host_key(const void* code, void (*destructor)(void*), pthread_key_t* key);
/* True for a key own_host_key made and nothing deleted since. */
int host_key_owned(pthread_key_t key);
/* Deletes such a key and gives it back: 0, or EINVAL for any other key. */
int delete_owned_host_key(pthread_key_t key);
/* Releases every object `module` still owns (at unload, after its _fini and atexit functions),
 * the emergency exception pool of the C++ library it carries, and what VirtualProtect recorded
 * of its pages. */
void release_module_objects(const plk_module* module);

/* `text` with each control byte written as a backslash and three octal digits; NULL without
 * memory. */
char* escape_controls(const char* text);

/* Unloads every module still loaded, the last loaded first (at process exit). */
void unload_all_modules(void);

/* Records that `cell`, a handle cell inside `owner`, may hold a module its stubs bound: unloading
 * `owner` unloads that module too. Returns 0, or -1 without memory. */
int note_bound_cell(plk_module* owner, plk_module** cell);

/* A loaded module mapped from the file `path` names (by device and inode), held once more for
 * stubs that bind to it, or NULL. Stubs thus never load a module twice, and an import cycle
 * binds to the modules already there, even while they start up. */
plk_module* hold_module_of_file(const char* path);

/* Lets go of a module stubs bound: one hold fewer, or unloaded once none is left. */
void release_stub_binding(plk_module* module);

/* The atexit a module binds to: records `function` for the module that calls it. */
int PLK_ENTRY module_atexit(void (*function)(void));

#endif
