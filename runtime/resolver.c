/* The chain that gives a module's unresolved symbols their addresses, and the tables that
 * programs and modules register with it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "loader_internal.h"

/* Registered tables, the most recent first. */
typedef struct registered_table {
    const plk_symbol* symbols;
    struct registered_table* next;
} registered_table;

static registered_table* registered;

int PLK_ENTRY plk_register_symbols(const plk_symbol* symbols) {
    registered_table* entry = malloc(sizeof *entry);
    if (entry == NULL) return set_error("cannot register a symbol table: out of memory");
    entry->symbols = symbols;
    entry->next = registered;
    registered = entry;
    return 0;
}

int PLK_ENTRY plk_unregister_symbols(const plk_symbol* symbols) {
    for (registered_table** link = &registered; *link != NULL; link = &(*link)->next)
        if ((*link)->symbols == symbols) {
            registered_table* entry = *link;
            *link = entry->next;
            free(entry);
            return 0;
        }
    return set_error("the symbol table at %p is not registered", (const void*)symbols);
}

/* The host's own symbols under the module's names: exactly one leading underscore goes. */
static void* host_symbol(const char* name) {
    if (name[0] != '_' || name[1] == '\0') return NULL;
    return dlsym(RTLD_DEFAULT, name + 1);
}

static const char import_prefix[] = "__imp_";

static int starts_with(const char* name, const char* prefix) {
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

/* The transactional memory hooks the chain's C++ library references weakly and tests for null
 * before calling: the C functions (_ITM_*) and the transactional clones of C++ ones. */
static int null_reference(const char* name) {
    return starts_with(name, "__ITM_") || starts_with(name, "__ZGTt");
}

/* Names of the C++ library itself: the run time's __cxa_*, the unwinder's _Unwind_*, the
 * personality routines, operator new and delete, and mangled names in its namespaces (std, its
 * abbreviations Ss/Si/So/Sd/Sa, __gnu_cxx, __cxxabiv1). */
static int cxx_library_name(const char* name) {
    static const char* const prefixes[] = {"___cxa_",
                                           "__Unwind_",
                                           "___gxx_personality_",
                                           "___gcc_personality_",
                                           "__Znw",
                                           "__Zna",
                                           "__Zdl",
                                           "__Zda",
                                           "__ZSt",
                                           "__ZNSt",
                                           "__ZNKSt",
                                           "__ZNSs",
                                           "__ZNKSs",
                                           "__ZNSi",
                                           "__ZNKSi",
                                           "__ZNSo",
                                           "__ZNKSo",
                                           "__ZNSd",
                                           "__ZNSa",
                                           "__ZNKSa",
                                           "__ZN9__gnu_cxx",
                                           "__ZNK9__gnu_cxx",
                                           "__ZN10__cxxabiv1",
                                           "__ZNK10__cxxabiv1",
                                           "__ZTISt",
                                           "__ZTSSt",
                                           "__ZTVSt",
                                           "__ZTIN10__cxxabiv1",
                                           "__ZTVN10__cxxabiv1",
                                           "__ZTIN9__gnu_cxx",
                                           "__ZTVN9__gnu_cxx"};
    for (size_t i = 0; i < sizeof prefixes / sizeof prefixes[0]; ++i)
        if (starts_with(name, prefixes[i])) return 1;
    return 0;
}

/* A module's C++ code has another ABI than the host's C++ library, so C++ comes from the
 * module's own copy of that library or from nowhere: a C++ name is refused as the host's C++
 * run time when it is the library's own or the host has it (a mangled name of the module's own
 * code that nobody provides stays an unresolved symbol). */
static int cxx_runtime_name(const char* name) {
    if (cxx_library_name(name)) return 1;
    return starts_with(name, "__Z") && host_symbol(name) != NULL;
}

binding find_binding(const char* name, const plk_symbol* caller_table) {
    binding b = {symbol_in_table(caller_table, name), bound_caller_table, 0};
    for (registered_table* t = registered; b.address == NULL && t != NULL; t = t->next) {
        b.address = symbol_in_table(t->symbols, name);
        b.source = bound_registered_table;
    }
    if (b.address != NULL) return b;
    b.address = builtin_symbol(name);
    b.source = bound_builtin;
    if (b.address != NULL) return b;
    /* An import cell: the cell holds the address of the name behind the prefix. */
    size_t prefix = sizeof import_prefix - 1;
    if (strncmp(name, import_prefix, prefix) == 0 && name[prefix] != '\0') {
        b = find_binding(name + prefix, caller_table);
        b.through_cell = b.address != NULL || b.source == bound_to_null;
        return b;
    }
    if (null_reference(name)) return (binding){NULL, bound_to_null, 0};
    if (cxx_runtime_name(name)) return (binding){NULL, bound_refused_cxx, 0};
    if (c_runtime_refuses(name) || posix_thread_refuses(name))
        return (binding){NULL, bound_refused, 0};
    b.address = host_symbol(name);
    b.source = b.address != NULL ? bound_host : bound_nowhere;
    return b;
}
