/* Mapping a checked module, relocating and binding it, its start-up and shutdown, and the list
 * of loaded modules. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "debugger_list.h"
#include "loader_internal.h"

struct plk_module {
    char* path;
    uint8_t* base;
    size_t size;      /* section_size */
    size_t mapped;    /* size rounded up to whole pages, at least one */
    uint8_t* exports; /* a copy of the export table */
    void** cells;     /* one import cell per unresolved symbol (used by __imp_ names) */
    uint32_t export_count;
    int32_t fini_offset;
    void (**exit_functions)(void); /* given to atexit, run from the last at unload */
    size_t exit_count, exit_capacity;
    plk_module*** bound_cells; /* handle cells of its stubs: what they bound goes with it */
    size_t bound_count, bound_capacity;
    dev_t device; /* the file it was mapped from */
    ino_t inode;
    size_t stub_holds; /* stub bindings to it beyond the one that loaded it */
    plk_module* next;
};

static plk_module* loaded;       /* most recently loaded first */
static plk_module* initialising; /* the module whose _init runs, for atexit from outside it */
static char* last_error;

char* escape_controls(const char* text) {
    size_t length = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p)
        length += *p < 0x20 || *p == 0x7F ? 4 : 1;
    char* shown = malloc(length + 1);
    if (shown == NULL) return NULL;
    char* out = shown;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p)
        if (*p < 0x20 || *p == 0x7F) {
            *out++ = '\\';
            *out++ = (char)('0' + (*p >> 6));
            *out++ = (char)('0' + ((*p >> 3) & 7));
            *out++ = (char)('0' + (*p & 7));
        } else {
            *out++ = (char)*p;
        }
    *out = '\0';
    return shown;
}

int set_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = NULL;
    if (vasprintf(&text, format, args) < 0) text = NULL;
    va_end(args);
    free(last_error);
    /* Names come from the file: none of its bytes may reach a terminal as a control. */
    last_error = text ? escape_controls(text) : NULL;
    free(text);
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

/* Looks up every unresolved symbol; `bindings` gets one binding per entry. On failure the
 * error names every symbol that has no safe binding, every C++ name the module must take from
 * its own C++ library and every one nobody provides. */
static int resolve_all(const char* path, const module_file* f, const plk_symbol* symbols,
                       binding* bindings) {
    char *refused = NULL, *cxx = NULL, *missing = NULL;
    size_t refused_length = 0, cxx_length = 0, missing_length = 0;
    size_t refused_count = 0, cxx_count = 0, missing_count = 0;
    FILE* refused_list = open_memstream(&refused, &refused_length);
    FILE* cxx_list = open_memstream(&cxx, &cxx_length);
    FILE* missing_list = open_memstream(&missing, &missing_length);
    int status = 0;
    if (refused_list == NULL || cxx_list == NULL || missing_list == NULL) {
        status = set_error("%s: out of memory", path);
    } else {
        const uint8_t* at = f->bytes + f->unresolved_table_offset;
        for (uint32_t i = 0; i < f->unresolved_count; ++i) {
            unresolved_entry entry;
            at = next_unresolved(at, &entry);
            bindings[i] = find_binding(entry.name, symbols);
            if (bindings[i].source == bound_refused)
                fprintf(refused_list, "%s`%s' has no safe binding on this host",
                        refused_count++ ? "; " : "", entry.name);
            else if (bindings[i].source == bound_refused_cxx)
                fprintf(cxx_list, "%s`%s'", cxx_count++ ? ", " : "", entry.name);
            else if (bindings[i].address == NULL && bindings[i].source != bound_to_null)
                fprintf(missing_list, "%s`%s'", missing_count++ ? ", " : "", entry.name);
        }
    }
    if (refused_list != NULL) fclose(refused_list);
    if (cxx_list != NULL) fclose(cxx_list);
    if (missing_list != NULL) fclose(missing_list);
    if (status == 0 && (refused_count || cxx_count || missing_count))
        status = set_error(
            "%s: %s%s%s%s%s%s%s", path, refused_count ? refused : "",
            refused_count && cxx_count + missing_count ? "; " : "",
            cxx_count ? "C++ run time never comes from the host, the module must carry its own "
                        "C++ library (libstdc++.a, libsupc++.a, libgcc_eh.a and libgcc.a of its "
                        "compiler): "
                      : "",
            cxx_count ? cxx : "", cxx_count && missing_count ? "; " : "",
            missing_count ? missing_count > 1 ? "unresolved symbols " : "unresolved symbol " : "",
            missing_count ? missing : "");
    free(refused);
    free(cxx);
    free(missing);
    return status;
}

static void add_to_field(uint8_t* field, uint32_t value) {
    store_u32(field, load_u32(field) + value);
}

/* Relocation list: += load address. Unresolved absolute fields: += symbol address; PC-relative
 * fields hold addend - (field offset + 4): += symbol address - load address. */
static void relocate_and_bind(plk_module* m, const module_file* f, const binding* bindings) {
    uint32_t base = (uint32_t)(uintptr_t)m->base;
    for (uint32_t i = 0; i < f->reloc_count; ++i)
        add_to_field(m->base + load_u32(f->bytes + f->reloc_table_offset + 4 * (size_t)i), base);
    const uint8_t* at = f->bytes + f->unresolved_table_offset;
    for (uint32_t i = 0; i < f->unresolved_count; ++i) {
        unresolved_entry entry;
        at = next_unresolved(at, &entry);
        /* An import cell holds the binding: the fields name the cell. */
        m->cells[i] = bindings[i].address;
        uint32_t symbol = (uint32_t)(uintptr_t)(bindings[i].through_cell ? (void*)&m->cells[i]
                                                                         : bindings[i].address);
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
    free(m->cells);
    free(m->exports);
    free(m->path);
    free(m);
}

static plk_module* map_module(const char* path, const module_file* f, const binding* bindings) {
    plk_module* m = calloc(1, sizeof *m);
    if (m == NULL) return set_error("%s: out of memory", path), NULL;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    m->size = f->section_size;
    m->mapped = m->size == 0 ? page : (m->size + page - 1) / page * page;
    if (m->mapped < m->size) { /* rounding wrapped around */
        free_module(m);
        return set_error("%s: cannot map a section of 0x%x bytes", path, f->section_size), NULL;
    }
    m->path = strdup(path);
    m->exports = malloc(f->export_table_size ? f->export_table_size : 1);
    m->cells = calloc(f->unresolved_count ? f->unresolved_count : 1, sizeof *m->cells);
    void* base = mmap(NULL, m->mapped, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED || m->path == NULL || m->exports == NULL || m->cells == NULL) {
        if (base != MAP_FAILED) munmap(base, m->mapped);
        free_module(m);
        return set_error("%s: cannot map a section of 0x%x bytes", path, f->section_size), NULL;
    }
    m->base = base;
    memcpy(m->exports, f->bytes + f->export_table_offset, f->export_table_size);
    m->export_count = f->export_count;
    m->fini_offset = f->fini_offset;
    /* The anonymous mapping is zero-filled: the uninitialised data needs nothing more. */
    memcpy(m->base, f->bytes + f->section_offset, f->section_file_size);
    relocate_and_bind(m, f, bindings);
    return m;
}

/* PLK_DEBUG=bindings: where a module was loaded and where each unresolved symbol was bound,
 * on standard error. */
static int debugging_bindings(void) {
    const char* setting = getenv("PLK_DEBUG");
    return setting != NULL && strstr(setting, "bindings") != NULL;
}

static void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = NULL;
    if (vasprintf(&text, format, args) < 0) text = NULL;
    va_end(args);
    char* shown = text ? escape_controls(text) : NULL;
    if (shown != NULL) fprintf(stderr, "%s: %s\n", program_invocation_short_name, shown);
    free(shown);
    free(text);
}

static void report_bindings(const plk_module* m, const module_file* f, const binding* bindings) {
    say("%s: loaded at %p (0x%zx bytes)", m->path, (void*)m->base, m->size);
    const uint8_t* at = f->bytes + f->unresolved_table_offset;
    for (uint32_t i = 0; i < f->unresolved_count; ++i) {
        unresolved_entry entry;
        at = next_unresolved(at, &entry);
        const binding* b = &bindings[i];
        const char* cell = b->through_cell ? "a cell holding " : "";
        Dl_info info;
        if (b->source == bound_caller_table)
            say("%s: `%s' bound to %sthe caller's table, %p", m->path, entry.name, cell,
                b->address);
        else if (b->source == bound_registered_table)
            say("%s: `%s' bound to %sa registered table, %p", m->path, entry.name, cell,
                b->address);
        else if (b->source == bound_to_null)
            say("%s: `%s' bound to %snull (a weak reference tested before use)", m->path,
                entry.name, cell);
        else if (b->source == bound_builtin)
            say("%s: `%s' bound to %sthe loader's built-in routine, %p", m->path, entry.name,
                cell, b->address);
        else {
            /* The host's name: the one looked up (an indirect function's code has another). */
            const char* host_name = entry.name + (b->through_cell ? strlen("__imp_") : 0) + 1;
            const char* file =
                dladdr(b->address, &info) != 0 && info.dli_fname ? info.dli_fname : "the host";
            say("%s: `%s' bound to %s%s in %s, %p", m->path, entry.name, cell, host_name, file,
                b->address);
        }
    }
}

/* Runs one of the module's routines, noting which for plk_running_routine. */
static const char* running_routine;
static void run_routine(const char* which, const void* function) {
    const char* outer = running_routine;
    running_routine = which;
    plk_call(function, NULL, 0);
    running_routine = outer;
}

const char* plk_running_routine(void) {
    return running_routine;
}

plk_module* plk_load(const char* path, const plk_symbol* symbols) {
    module_file f;
    if (read_module_file(path, &f) != 0) return NULL;
    binding* bindings = calloc(f.unresolved_count ? f.unresolved_count : 1, sizeof *bindings);
    plk_module* m = NULL;
    if (bindings == NULL)
        set_error("%s: out of memory", path);
    else if (resolve_all(path, &f, symbols, bindings) == 0)
        m = map_module(path, &f, bindings);
    if (m != NULL && debugging_bindings()) report_bindings(m, &f, bindings);
    free(bindings);
    int32_t init_offset = f.init_offset;
    free_module_file(&f);
    if (m == NULL) return NULL;
    /* Like the host's own loader, unload what is still loaded when the process ends, so that a
     * module's exit() runs its _fini and atexit functions. */
    static int exit_handler;
    if (!exit_handler) exit_handler = atexit(unload_all_modules) == 0;
    struct stat info;
    if (stat(path, &info) == 0) {
        m->device = info.st_dev;
        m->inode = info.st_ino;
    }
    m->next = loaded;
    loaded = m;
    /* Before _init runs, so that a debugger's breakpoints in the module's constructors hold. */
    note_module_mapped(m->path, m->base, m->size);
    if (init_offset != -1) {
        plk_module* outer = initialising;
        initialising = m;
        run_routine("_init", m->base + init_offset);
        initialising = outer;
    }
    return m;
}

void plk_unload(plk_module* module) {
    if (module == NULL) return;
    if (module->fini_offset != -1) run_routine("_fini", module->base + module->fini_offset);
    /* A destructor may register another function: take them from the end until none is left. */
    while (module->exit_count > 0) {
        void (*function)(void) = module->exit_functions[--module->exit_count];
        run_routine("an atexit function", (const void*)function);
    }
    /* TLS keys, handles, locks and destructor records its code made through the loader. */
    release_module_objects(module);
    /* The modules its stubs bound, the last bound first, once nothing of it runs any more. */
    while (module->bound_count > 0) {
        plk_module** cell = module->bound_cells[--module->bound_count];
        plk_module* bound = load_handle(cell);
        store_handle(cell, NULL);
        release_stub_binding(bound);
    }
    /* A module unloaded by hand is no longer held by the stubs that bound it. */
    for (plk_module* m = loaded; m != NULL; m = m->next)
        for (size_t i = 0; i < m->bound_count; ++i)
            if (load_handle(m->bound_cells[i]) == module) store_handle(m->bound_cells[i], NULL);
    for (plk_module** link = &loaded; *link != NULL; link = &(*link)->next)
        if (*link == module) {
            *link = module->next;
            break;
        }
    note_module_unmapped(module->base);
    free_module(module);
}

/* True when a module's stubs hold `module`: that module unloads it. */
static int held_by_another(const plk_module* module) {
    for (const plk_module* m = loaded; m != NULL; m = m->next)
        for (size_t i = 0; i < m->bound_count; ++i)
            if (load_handle(m->bound_cells[i]) == module) return 1;
    return 0;
}

void unload_all_modules(void) {
    while (loaded != NULL) {
        plk_module* next = loaded;
        while (next != NULL && held_by_another(next)) next = next->next;
        plk_unload(next != NULL ? next : loaded);
    }
}

plk_module* hold_module_of_file(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) return NULL;
    for (plk_module* m = loaded; m != NULL; m = m->next)
        if (m->device == info.st_dev && m->inode == info.st_ino) {
            ++m->stub_holds;
            return m;
        }
    return NULL;
}

void release_stub_binding(plk_module* module) {
    if (module == NULL) return;
    if (module->stub_holds > 0)
        --module->stub_holds;
    else
        plk_unload(module);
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
        if (grown == NULL) return set_error("%s: out of memory", owner->path);
        owner->bound_cells = grown;
        owner->bound_capacity = capacity;
    }
    owner->bound_cells[owner->bound_count++] = cell;
    return 0;
}
