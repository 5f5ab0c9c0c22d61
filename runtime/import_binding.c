/* The run-time side of import libraries: finding the module a stub names, and pointing the
 * stubs at its exports and back.
 *
 * The generated text holds, per export, a 5-byte relative call of the load entry, aligned with
 * 0xCC fill bytes. Binding turns each into a relative jump (0xE9) to the export, so the export
 * sees its caller's return address and arguments; unbinding restores the call. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include "loader_internal.h"

enum { call_opcode = 0xE8, jump_opcode = 0xE9, fill_byte = 0xCC, max_fill = 15 };

static int32_t relative_to(const uint8_t* from_end, const void* target) {
    return (int32_t)((uint32_t)(uintptr_t)target - (uint32_t)(uintptr_t)from_end);
}

static const uint8_t* branch_target(const uint8_t* stub) {
    return stub + 5 + (int32_t)load_u32(stub + 1);
}

/* The stub after `stub`: behind its 5 bytes and the alignment fill. */
static uint8_t* next_stub(uint8_t* stub) {
    uint8_t* p = stub + 5;
    for (int n = 0; n < max_fill && *p == fill_byte; ++n) ++p;
    return p;
}

static void write_branch(uint8_t* stub, uint8_t opcode, const void* target) {
    stub[0] = opcode;
    store_u32(stub + 1, (uint32_t)relative_to(stub + 5, target));
}

/* Code of a host program is mapped read-only; a module's section is writable already. */
static int make_writable(const void* start, const void* end) {
    if (plk_module_at(start) != NULL && plk_module_at(start) == plk_module_at(end)) return 0;
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t first = (uintptr_t)start & ~(page - 1);
    uintptr_t last = ((uintptr_t)end + page - 1) & ~(page - 1);
    if (mprotect((void*)first, last - first, PROT_READ | PROT_WRITE | PROT_EXEC) == 0) return 0;
    return set_error("cannot make the stubs at %p writable", start);
}

/* `folder`/`name`, or the entry of `folder` whose name equals `name` without regard to case
 * (the first in byte order when several do). Returns a new path or NULL. */
static char* find_in_folder(const char* folder, const char* name) {
    char* path = NULL;
    if (asprintf(&path, "%s/%s", folder, name) < 0) return NULL;
    if (access(path, F_OK) == 0) return path;
    free(path);
    path = NULL;
    DIR* dir = opendir(folder);
    if (dir == NULL) return NULL;
    char* best = NULL;
    for (struct dirent* e; (e = readdir(dir)) != NULL;)
        if (strcasecmp(e->d_name, name) == 0 && (best == NULL || strcmp(e->d_name, best) < 0)) {
            free(best);
            best = strdup(e->d_name);
        }
    closedir(dir);
    if (best != NULL && asprintf(&path, "%s/%s", folder, best) < 0) path = NULL;
    free(best);
    return path;
}

static char* folder_of(const char* path) {
    const char* slash = strrchr(path, '/');
    if (slash == NULL) return strdup(".");
    if (slash == path) return strdup("/");
    return strndup(path, (size_t)(slash - path));
}

/* A module's stubs look beside it, then in the folders of PLK_MODULE_PATH. A program's stubs
 * look in those folders, or in the current folder when the variable is not set: a module never
 * picks up whatever lies in the folder it happens to run in. Each folder looked in is added to
 * `searched` (may be NULL). */
static char* find_module(const char* name, const plk_module* calling, FILE* searched) {
    if (calling != NULL) {
        char* folder = folder_of(plk_path(calling));
        char* path = folder ? find_in_folder(folder, name) : NULL;
        if (folder && searched) fprintf(searched, "%s", folder);
        free(folder);
        if (path != NULL) return path;
    }
    const char* list = getenv("PLK_MODULE_PATH");
    if (list == NULL) {
        if (calling != NULL) return NULL;
        if (searched) fprintf(searched, "the current folder");
        return find_in_folder(".", name);
    }
    while (*list != '\0') {
        size_t length = strcspn(list, ":");
        if (length > 0) {
            char* folder = strndup(list, length);
            char* path = folder ? find_in_folder(folder, name) : NULL;
            if (folder && searched)
                fprintf(searched, "%s%s", ftell(searched) > 0 ? ", " : "", folder);
            free(folder);
            if (path != NULL) return path;
        }
        list += length + (list[length] == ':');
    }
    return NULL;
}

/* Checks that the stubs are unbound calls of one load entry and finds each export. Returns the
 * end of the last stub, or NULL with the error set. */
static uint8_t* check_stubs(uint8_t* stubs, const char* names, const plk_module* module,
                            void** targets) {
    const uint8_t* load_entry = NULL;
    uint8_t *stub = stubs, *end = stubs;
    size_t i = 0;
    for (const char* name = names; *name != '\0'; name += strlen(name) + 1, ++i) {
        if (i > 0) stub = next_stub(stub);
        if (load_entry == NULL) load_entry = branch_target(stub);
        if (stub[0] != call_opcode || branch_target(stub) != load_entry)
            return set_error("the stub of `%s' at %p is not a call of the load entry", name,
                             (void*)stub),
                   NULL;
        targets[i] = plk_export(module, name);
        if (targets[i] == NULL)
            return set_error("%s: no export `%s'", plk_path(module), name), NULL;
        end = stub + 5;
    }
    return end;
}

static size_t name_count(const char* names) {
    size_t count = 0;
    for (const char* name = names; *name != '\0'; name += strlen(name) + 1) ++count;
    return count;
}

/* A stub names a module by its base name: a name that could lead out of the folders looked in
 * (a folder separator of either system, `.` or `..`) is never joined to one. */
static int is_base_name(const char* name) {
    return *name != '\0' && strpbrk(name, "/\\") == NULL && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

static int bind_stubs(const char* module_name, plk_module** handle, uint8_t* stubs,
                      const char* names) {
    if (!is_base_name(module_name))
        return set_error("module name `%s' is not a base name", module_name);
    char* searched = NULL;
    size_t searched_length = 0;
    FILE* list = open_memstream(&searched, &searched_length);
    char* path = find_module(module_name, plk_module_at(module_name), list);
    if (list != NULL) fclose(list);
    if (path == NULL) {
        set_error("module `%s' not found in %s", module_name,
                  searched && *searched ? searched : "any folder (PLK_MODULE_PATH is empty)");
        free(searched);
        return -1;
    }
    free(searched);
    plk_module* module = hold_module_of_file(path);
    if (module == NULL) module = plk_load(path, NULL);
    free(path);
    if (module == NULL) return -1;
    size_t count = name_count(names);
    void** targets = calloc(count ? count : 1, sizeof *targets);
    uint8_t* end = targets ? check_stubs(stubs, names, module, targets) : NULL;
    plk_module* owner = plk_module_at(handle);
    if (end == NULL || make_writable(handle, handle + 1) != 0 ||
        (count > 0 && make_writable(stubs, end) != 0) ||
        (owner != NULL && note_bound_cell(owner, handle) != 0)) {
        free(targets);
        release_stub_binding(module);
        return -1;
    }
    uint8_t* stub = stubs;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) stub = next_stub(stub);
        write_branch(stub, jump_opcode, targets[i]);
    }
    free(targets);
    store_handle(handle, module);
    return 0;
}

int PLK_ENTRY _dlstatbind(const char* module_name, plk_module** handle, uint8_t* stubs,
                          const char* names) {
    if (load_handle(handle) != NULL) return 0;
    if (bind_stubs(module_name, handle, stubs, names) == 0) return 0;
    /* Returning would run the stub again, and it would call the load entry again. */
    const plk_module* calling = plk_module_at(module_name);
    char* text = NULL;
    if (asprintf(&text, "%s: cannot bind `%s': %s", calling ? plk_path(calling) : "the program",
                 module_name, plk_last_error()) < 0)
        text = NULL;
    char* shown = text ? escape_controls(text) : NULL;
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, shown ? shown : module_name);
    free(shown);
    free(text);
    exit(127);
}

int PLK_ENTRY _dlstatunbind(const char* module_name, plk_module** handle, uint8_t* stubs,
                            const char* names, const uint8_t* load_entry) {
    if (load_handle(handle) == NULL) return 0;
    for (int writing = 0; writing < 2; ++writing) {
        uint8_t* stub = stubs;
        size_t i = 0;
        for (const char* name = names; *name != '\0'; name += strlen(name) + 1, ++i) {
            if (i > 0) stub = next_stub(stub);
            if (writing) {
                write_branch(stub, call_opcode, load_entry);
            } else if (stub[0] != jump_opcode && stub[0] != call_opcode) {
                fprintf(stderr, "%s: cannot unbind `%s': the stub of `%s' at %p is no branch\n",
                        program_invocation_short_name, module_name, name, (void*)stub);
                return -1;
            }
        }
    }
    release_stub_binding(load_handle(handle));
    store_handle(handle, NULL);
    return 0;
}
