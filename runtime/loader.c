/* Mapping a checked module, relocating and binding it, its start-up and shutdown, and the list
 * of loaded modules. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "loader_internal.h"

struct plk_module {
    char* path;
    uint8_t* base;
    size_t size;      /* section_size */
    size_t mapped;    /* size rounded up to whole pages, at least one */
    uint8_t* exports; /* a copy of the export table */
    uint32_t export_count;
    int32_t fini_offset;
    void (**exit_functions)(void); /* given to atexit, run from the last at unload */
    size_t exit_count, exit_capacity;
    plk_module*** bound_cells; /* handle cells of its stubs: what they bound goes with it */
    size_t bound_count, bound_capacity;
    plk_module* next;
};

static plk_module* loaded;       /* most recently loaded first */
static plk_module* initialising; /* the module whose _init runs, for atexit from outside it */
static char* last_error;

int set_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = NULL;
    if (vasprintf(&text, format, args) < 0) text = NULL;
    va_end(args);
    free(last_error);
    last_error = text;
    return -1;
}

const char* plk_last_error(void) {
    return last_error ? last_error : "no error";
}

plk_module* plk_module_at(const void* address) {
    const uint8_t* p = address;
    for (plk_module* m = loaded; m != NULL; m = m->next)
        if (p >= m->base && p < m->base + m->mapped) return m;
    return NULL;
}

void* plk_base(const plk_module* module) {
    return module->base;
}
size_t plk_size(const plk_module* module) {
    return module->size;
}
const char* plk_path(const plk_module* module) {
    return module->path;
}

void* plk_export(const plk_module* module, const char* name) {
    const uint8_t* entry = module->exports;
    for (uint32_t i = 0; i < module->export_count; ++i) {
        const char* entry_name = (const char*)entry + 4;
        if (strcmp(entry_name, name) == 0) return module->base + load_u32(entry);
        entry += 4 + strlen(entry_name) + 1;
    }
    return NULL;
}

/* Walks the (checked) unresolved table: every symbol's name, and where its references lie. */
typedef struct unresolved_entry {
    const char* name;
    const uint8_t* relative; /* relative_count u32 offsets */
    const uint8_t* absolute; /* absolute_count u32 offsets */
    uint16_t relative_count, absolute_count;
} unresolved_entry;

static const uint8_t* next_unresolved(const uint8_t* at, unresolved_entry* entry) {
    entry->relative_count = load_u16(at);
    entry->absolute_count = load_u16(at + 2);
    entry->name = (const char*)at + 4;
    entry->relative = at + 4 + strlen(entry->name) + 1;
    entry->absolute = entry->relative + 4 * (size_t)entry->relative_count;
    return entry->absolute + 4 * (size_t)entry->absolute_count;
}

/* Looks up every unresolved symbol; `addresses` gets one address per entry. On failure the
 * error names every symbol nobody provides. */
static int resolve_all(const char* path, const module_file* f, const plk_symbol* symbols,
                       void** addresses) {
    char* missing = NULL;
    size_t missing_length = 0, missing_count = 0;
    FILE* list = open_memstream(&missing, &missing_length);
    if (list == NULL) return set_error("`%s': out of memory", path);
    const uint8_t* at = f->bytes + f->unresolved_table_offset;
    for (uint32_t i = 0; i < f->unresolved_count; ++i) {
        unresolved_entry entry;
        at = next_unresolved(at, &entry);
        addresses[i] = resolve_symbol(entry.name, symbols);
        if (addresses[i] == NULL) fprintf(list, "%s`%s'", missing_count++ ? ", " : "", entry.name);
    }
    fclose(list);
    int status = 0;
    if (missing_count)
        status =
            set_error("`%s': unresolved symbol%s %s", path, missing_count > 1 ? "s" : "", missing);
    free(missing);
    return status;
}

static void add_to_field(uint8_t* field, uint32_t value) {
    store_u32(field, load_u32(field) + value);
}

/* Relocation list: += load address. Unresolved absolute fields: += symbol address; PC-relative
 * fields hold addend - (field offset + 4): += symbol address - load address. */
static void relocate_and_bind(plk_module* m, const module_file* f, void* const* addresses) {
    uint32_t base = (uint32_t)(uintptr_t)m->base;
    for (uint32_t i = 0; i < f->reloc_count; ++i)
        add_to_field(m->base + load_u32(f->bytes + f->reloc_table_offset + 4 * (size_t)i), base);
    const uint8_t* at = f->bytes + f->unresolved_table_offset;
    for (uint32_t i = 0; i < f->unresolved_count; ++i) {
        unresolved_entry entry;
        at = next_unresolved(at, &entry);
        uint32_t symbol = (uint32_t)(uintptr_t)addresses[i];
        for (uint16_t r = 0; r < entry.relative_count; ++r)
            add_to_field(m->base + load_u32(entry.relative + 4 * (size_t)r), symbol - base);
        for (uint16_t a = 0; a < entry.absolute_count; ++a)
            add_to_field(m->base + load_u32(entry.absolute + 4 * (size_t)a), symbol);
    }
}

static void free_module(plk_module* m) {
    if (m->base) munmap(m->base, m->mapped);
    free(m->exit_functions);
    free(m->bound_cells);
    free(m->exports);
    free(m->path);
    free(m);
}

static plk_module* map_module(const char* path, const module_file* f, void* const* addresses) {
    plk_module* m = calloc(1, sizeof *m);
    if (m == NULL) return set_error("`%s': out of memory", path), NULL;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    m->size = f->section_size;
    m->mapped = m->size == 0 ? page : (m->size + page - 1) / page * page;
    if (m->mapped < m->size) { /* rounding wrapped around */
        free_module(m);
        return set_error("`%s': cannot map a section of 0x%x bytes", path, f->section_size), NULL;
    }
    m->path = strdup(path);
    m->exports = malloc(f->export_table_size ? f->export_table_size : 1);
    void* base = mmap(NULL, m->mapped, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED || m->path == NULL || m->exports == NULL) {
        if (base != MAP_FAILED) munmap(base, m->mapped);
        free_module(m);
        return set_error("`%s': cannot map a section of 0x%x bytes", path, f->section_size), NULL;
    }
    m->base = base;
    memcpy(m->exports, f->bytes + f->export_table_offset, f->export_table_size);
    m->export_count = f->export_count;
    m->fini_offset = f->fini_offset;
    /* The anonymous mapping is zero-filled: the uninitialised data needs nothing more. */
    memcpy(m->base, f->bytes + f->section_offset, f->section_file_size);
    relocate_and_bind(m, f, addresses);
    return m;
}

plk_module* plk_load(const char* path, const plk_symbol* symbols) {
    module_file f;
    if (read_module_file(path, &f) != 0) return NULL;
    void** addresses = calloc(f.unresolved_count ? f.unresolved_count : 1, sizeof *addresses);
    plk_module* m = NULL;
    if (addresses == NULL)
        set_error("`%s': out of memory", path);
    else if (resolve_all(path, &f, symbols, addresses) == 0)
        m = map_module(path, &f, addresses);
    free(addresses);
    int32_t init_offset = f.init_offset;
    free_module_file(&f);
    if (m == NULL) return NULL;
    m->next = loaded;
    loaded = m;
    if (init_offset != -1) {
        plk_module* outer = initialising;
        initialising = m;
        plk_call(m->base + init_offset, NULL, 0);
        initialising = outer;
    }
    return m;
}

void plk_unload(plk_module* module) {
    if (module == NULL) return;
    if (module->fini_offset != -1) plk_call(module->base + module->fini_offset, NULL, 0);
    /* A destructor may register another function: take them from the end until none is left. */
    while (module->exit_count > 0) {
        void (*function)(void) = module->exit_functions[--module->exit_count];
        plk_call((const void*)function, NULL, 0);
    }
    /* The modules its stubs bound, the last bound first, once nothing of it runs any more. */
    while (module->bound_count > 0) {
        plk_module** cell = module->bound_cells[--module->bound_count];
        plk_module* bound = *cell;
        *cell = NULL;
        plk_unload(bound);
    }
    for (plk_module** link = &loaded; *link != NULL; link = &(*link)->next)
        if (*link == module) {
            *link = module->next;
            break;
        }
    free_module(module);
}

int PLK_ENTRY module_atexit(void (*function)(void)) {
    plk_module* m = plk_module_at(__builtin_return_address(0));
    if (m == NULL) m = initialising;
    if (m == NULL) return atexit(function);
    if (m->exit_count == m->exit_capacity) {
        size_t capacity = m->exit_capacity ? 2 * m->exit_capacity : 8;
        void (**grown)(void) = realloc(m->exit_functions, capacity * sizeof *grown);
        if (grown == NULL) return -1;
        m->exit_functions = grown;
        m->exit_capacity = capacity;
    }
    m->exit_functions[m->exit_count++] = function;
    return 0;
}

int note_bound_cell(plk_module* owner, plk_module** cell) {
    for (size_t i = 0; i < owner->bound_count; ++i)
        if (owner->bound_cells[i] == cell) return 0;
    if (owner->bound_count == owner->bound_capacity) {
        size_t capacity = owner->bound_capacity ? 2 * owner->bound_capacity : 4;
        plk_module*** grown = realloc(owner->bound_cells, capacity * sizeof *grown);
        if (grown == NULL) return set_error("`%s': out of memory", owner->path);
        owner->bound_cells = grown;
        owner->bound_capacity = capacity;
    }
    owner->bound_cells[owner->bound_count++] = cell;
    return 0;
}
