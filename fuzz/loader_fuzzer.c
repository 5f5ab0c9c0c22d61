/* The loader (32-bit C, like the loader itself): a module file checked, mapped, relocated and
 * bound as plk_load does it. Its _init and _fini are set to none first: the fuzzed bytes are
 * data, never code to run. What the loader accepts is then held against the file, read here on
 * its own: every field it patched lies inside the section, the bytes behind the section in its
 * last page are as the mapping gave them (zero), and every export it finds lies inside the
 * section. A failure of any of these traps. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "plk_loader.h"

enum {
    header_size = 80,
    at_reloc_count = 12,
    at_reloc_table_offset = 24,
    at_export_count = 28,
    at_export_table_offset = 32,
    at_export_table_size = 36,
    at_unresolved_count = 52,
    at_unresolved_table_offset = 56,
    at_unresolved_table_size = 60,
    at_section_size = 64,
    at_init_offset = 72,
    at_fini_offset = 76,
    /* A larger section costs its mapping on every run, and says nothing more. */
    largest_section = 64 << 20,
};

static uint32_t u32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint16_t u16(const uint8_t* p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

/* [offset, offset + length) inside `limit` bytes, or the run traps. */
static void require_inside(uint64_t offset, uint64_t length, uint64_t limit) {
    if (offset > limit || length > limit - offset) __builtin_trap();
}

/* The table of `size` bytes at `offset`, inside the file, or the run traps. */
static const uint8_t* table_at(const uint8_t* file, size_t file_size, uint32_t offset,
                               uint64_t size) {
    require_inside(offset, size, file_size);
    return file + offset;
}

/* A name that ends inside the table; `*pos` moves behind its terminator. */
static const char* take_name(const uint8_t* table, size_t size, size_t* pos) {
    const uint8_t* end = *pos <= size ? memchr(table + *pos, 0, size - *pos) : NULL;
    if (end == NULL) __builtin_trap();
    const char* name = (const char*)table + *pos;
    *pos = (size_t)(end - table) + 1;
    return name;
}

static void check_loaded(const plk_module* m, const uint8_t* file, size_t file_size) {
    const uint8_t* base = plk_base(m);
    const uint32_t section = u32(file + at_section_size);
    if (plk_size(m) != section) __builtin_trap();

    /* The last page behind the section: nothing was written there. */
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t mapped = section == 0 ? page : (section + page - 1) / page * page;
    for (size_t i = section; i < mapped; ++i)
        if (base[i] != 0) __builtin_trap();

    const uint32_t reloc_count = u32(file + at_reloc_count);
    const uint8_t* relocs =
        table_at(file, file_size, u32(file + at_reloc_table_offset), 4 * (uint64_t)reloc_count);
    for (uint32_t i = 0; i < reloc_count; ++i) require_inside(u32(relocs + 4 * i), 4, section);

    const uint32_t unresolved_size = u32(file + at_unresolved_table_size);
    const uint8_t* unresolved =
        table_at(file, file_size, u32(file + at_unresolved_table_offset), unresolved_size);
    size_t pos = 0;
    for (uint32_t i = 0, count = u32(file + at_unresolved_count); i < count; ++i) {
        require_inside(pos, 4, unresolved_size);
        const size_t references = (size_t)u16(unresolved + pos) + u16(unresolved + pos + 2);
        pos += 4;
        take_name(unresolved, unresolved_size, &pos);
        require_inside(pos, 4 * (uint64_t)references, unresolved_size);
        for (size_t r = 0; r < references; ++r, pos += 4)
            require_inside(u32(unresolved + pos), 4, section);
    }

    const uint32_t exports_size = u32(file + at_export_table_size);
    const uint8_t* exports =
        table_at(file, file_size, u32(file + at_export_table_offset), exports_size);
    pos = 0;
    for (uint32_t i = 0, count = u32(file + at_export_count); i < count; ++i) {
        require_inside(pos, 4, exports_size);
        pos += 4;
        const uint8_t* address = plk_export(m, take_name(exports, exports_size, &pos));
        if (address == NULL || address < base || address >= base + section) __builtin_trap();
    }
}

static char scratch[64];

static void remove_scratch(void) {
    unlink(scratch);
}

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    snprintf(scratch, sizeof scratch, "%s/plk-fuzz-loader-%ld.plk",
             access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp", (long)getpid());
    atexit(remove_scratch);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t* file = malloc(size ? size : 1);
    if (file == NULL) return 0;
    memcpy(file, data, size);
    if (size >= header_size) {
        if (u32(file + at_section_size) > largest_section) {
            free(file);
            return 0;
        }
        memset(file + at_init_offset, 0xFF, 4);
        memset(file + at_fini_offset, 0xFF, 4);
    }
    FILE* out = fopen(scratch, "wb");
    if (out == NULL || fwrite(file, 1, size, out) != size || fclose(out) != 0) abort();
    plk_module* m = plk_load(scratch, NULL);
    if (m != NULL) {
        check_loaded(m, file, size);
        plk_unload(m);
    }
    free(file);
    return 0;
}
