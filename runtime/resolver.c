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

static void* table_symbol(const plk_symbol* table, const char* name) {
    if (table == NULL) return NULL;
    for (; table->name != NULL; ++table)
        if (strcmp(table->name, name) == 0) return table->address;
    return NULL;
}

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

binding find_binding(const char* name, const plk_symbol* caller_table) {
    binding b = {table_symbol(caller_table, name), bound_caller_table, 0};
    for (registered_table* t = registered; b.address == NULL && t != NULL; t = t->next) {
        b.address = table_symbol(t->symbols, name);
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
        b.through_cell = b.source != bound_refused && b.address != NULL;
        return b;
    }
    if (c_runtime_refuses(name)) return (binding){NULL, bound_refused, 0};
    b.address = host_symbol(name);
    b.source = b.address != NULL ? bound_host : bound_nowhere;
    return b;
}
