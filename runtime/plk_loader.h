/* A loader of extended PLK modules for 32-bit Linux processes on the build machine.
 *
 * It maps a module the tool wrote, applies its relocation list, binds its unresolved symbols,
 * runs its start-up routine and hands out the addresses of its exports, so that a module can be
 * tried and tested where it was built. It is not the target system's own loader.
 *
 * Symbol names are the module's own (COFF) names: a C function add() is "_add".
 * The functions are not thread-safe: load, unload and bind from one thread at a time. */
#ifndef PLK_LOADER_H
#define PLK_LOADER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct plk_module plk_module;

/* One (name, address) pair of a symbol table. Tables end with an entry whose name is NULL. */
typedef struct plk_symbol {
    const char* name;
    void* address;
} plk_symbol;

/* Loads the extended module at `path`. Its unresolved symbols are looked up, in this order, in
 * `symbols` (may be NULL), in the tables given to plk_register_symbols (the most recent first), in
 * the loader's own routines (_atexit, ___register_frame_info, ___deregister_frame_info,
 * _dlstatbind, _dlstatunbind, _plk_register_symbols, _plk_unregister_symbols, and the C run
 * time of the i686 chain's headers, converted to the host's), and in the host process with one
 * leading underscore removed ("_memcpy" binds to the host's memcpy). __imp_NAME binds to a cell
 * holding the binding of NAME. A name the host has with another ABI that nothing converts is
 * refused. With PLK_DEBUG=bindings in the environment, the load address and every binding are
 * written to standard error.
 * Runs the module's _init. Returns NULL when the module is refused; plk_last_error() says why.
 * Modules still loaded when the process exits are unloaded then, the last loaded first. */
plk_module* plk_load(const char* path, const plk_symbol* symbols);

/* Runs the module's _fini, then the functions it gave to atexit (the last given first), unloads
 * the modules its import stubs bound and still hold (the last bound first), and unmaps it.
 * NULL is ignored. */
void plk_unload(plk_module* module);

/* Address of the export named exactly `name`, or NULL. */
void* plk_export(const plk_module* module, const char* name);

/* Where the loaded section lies: `plk_size` bytes from `plk_base` (the mapping is rounded up to
 * whole pages). Two loads of one file give two copies at different addresses. */
void* plk_base(const plk_module* module);
size_t plk_size(const plk_module* module);

/* The path the module was loaded from, as given to plk_load. */
const char* plk_path(const plk_module* module);

/* The loaded module whose section holds `address`, or NULL. */
plk_module* plk_module_at(const void* address);

/* Adds a symbol table until it is unregistered: searched after the caller's table and the
 * tables registered later, before the loader's own routines and the host. The table must stay
 * valid meanwhile. Returns 0, or -1 without memory. */
int plk_register_symbols(const plk_symbol* symbols);

/* Removes the table most recently registered at this address. Returns 0, or -1 when it is not
 * registered. */
int plk_unregister_symbols(const plk_symbol* symbols);

/* "_init", "_fini" or "an atexit function" while the loader runs one of a module's routines,
 * else NULL. Safe to call from a signal handler. */
const char* plk_running_routine(void);

/* Why the last failed call failed. */
const char* plk_last_error(void);

/* Calls the cdecl function at `function` with `count` 32-bit arguments, on a stack aligned to
 * 16 bytes, and returns what it leaves in eax. */
int32_t plk_call(const void* function, const int32_t* arguments, size_t count);

/* The routines an import library's generated code calls (through its stubs' first call and its
 * _dlload_ and _dlunload_ entry points). _dlstatbind loads the module named by `module_name`,
 * found without regard to case in the calling module's folder, then in the folders of
 * PLK_MODULE_PATH (stubs in a program rather than a module: those folders, or the current folder
 * when the variable is not set); it stores the handle in `*handle` and makes each stub jump to
 * the export of the name listed in `names`. A module that cannot be bound ends the process with
 * status 127 after a message on standard error, since a stub cannot go on without it.
 * _dlstatunbind makes every stub call `load_entry` again and unloads the module; it returns -1
 * (with a message on standard error) when a stub is no branch it can restore. Both return 0
 * otherwise, and do nothing when the module is already bound or unbound. */
int _dlstatbind(const char* module_name, plk_module** handle, uint8_t* stubs, const char* names);
int _dlstatunbind(const char* module_name, plk_module** handle, uint8_t* stubs, const char* names,
                  const uint8_t* load_entry);

#ifdef __cplusplus
}
#endif

#endif
