/* Reading an extended module file and checking every table in it before anything is mapped. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loader_internal.h"

/* Turns a path into a module_file whose tables are known to lie inside the bytes read, or into -1
   and an error text. The 80-byte header is read first; the offsets and sizes in it tell how much
   more to read, and the finished buffer is then checked field by field. Bounds of whole tables are
   checked before their entries, because walking the entries reads through those offsets. On
   success the caller owns the buffer until free_module_file; when read_module_file fails, nothing
   is left to free. */
enum { header_size = 80 };

/* Header field offsets. */
enum {
    at_section_offset = 4,
    at_element_size = 8,
    at_reloc_count = 12,
    at_reloc_table_offset = 24,
    at_export_count = 28,
    at_export_table_offset = 32,
    at_export_table_size = 36,
    /* The three dependency fields are checked like the others but not kept in module_file. */
    at_dependency_count = 40,
    at_dependency_table_offset = 44,
    at_dependency_table_size = 48,
    at_unresolved_count = 52,
    at_unresolved_table_offset = 56,
    at_unresolved_table_size = 60,
    at_section_size = 64,
    at_section_file_size = 68,
    at_init_offset = 72,
    at_fini_offset = 76,
};

/* The three tables of names: what stands before and after each entry's name. */
typedef enum { export_entries, dependency_entries, unresolved_entries } entry_kind;

static const char* table_title(entry_kind kind) {
    return kind == export_entries       ? "export table"
           : kind == dependency_entries ? "dependency table"
                                        : "unresolved table";
}

/* Reads up to `wanted` bytes at the current position into `buffer` (grown as they arrive, so
 * that memory follows what the file holds, not what its header declares). Returns 0 with `*used`
 * set (fewer than `wanted` at the end of the file), or -1 with the error text set. */
static int read_up_to(const char* path, int fd, uint8_t** buffer, size_t* used, size_t wanted) {
    /* The buffer counts as full on entry. That holds for both calls: the first starts with
       nothing, the second with exactly the 80 header bytes. */
    size_t capacity = *used;
    while (*used < wanted) {
        if (*used == capacity) {
            /* With 80 bytes used and 200000 wanted, the capacity goes 65536, 131072, then 200000,
               the doubled 262144 being cut to what is wanted. */
            size_t grown = capacity < 65536 ? 65536 : capacity * 2;
            /* The second test catches a doubling that wraps around in size_t. `wanted` is above
               the capacity here, so the buffer still grows. */
            if (grown > wanted || grown < capacity) grown = wanted;
            /* Kept apart from `*buffer` until it succeeds: a failed realloc leaves the old block
               allocated, and the caller must still be able to free it. */
            uint8_t* bigger = realloc(*buffer, grown);
            if (bigger == NULL)
                return set_error("%s: out of memory", path);
            *buffer = bigger;
            capacity = grown;
        }
        ssize_t got = read(fd, *buffer + *used, capacity - *used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return set_error("%s: %s", path, strerror(errno));
        /* End of file is no error here. The caller sees a short `*used`: a short header is refused
           at once, a short table by check_table. */
        if (got == 0) break;
        *used += (size_t)got;
    }
    return 0;
}

/* Where the last of the header's tables ends: the file needs no byte behind it. */
static uint64_t declared_extent(const uint8_t* h) {
    /* A `count_scale` of 0 marks a length given in bytes; otherwise the field is a count to be
       multiplied by it. Three relocations at 0x200 thus end at 0x20c. */
    static const struct {
        uint8_t offset_at, size_at, count_scale;
    } tables[] = {
        {at_export_table_offset, at_export_table_size, 0},
        {at_section_offset, at_section_file_size, 0},
        {at_dependency_table_offset, at_dependency_table_size, 0},
        {at_unresolved_table_offset, at_unresolved_table_size, 0},
        {at_reloc_table_offset, at_reloc_count, 4},
    };
    uint64_t extent = header_size;
    for (size_t i = 0; i < sizeof tables / sizeof tables[0]; ++i) {
        uint64_t length = load_u32(h + tables[i].size_at);
        if (tables[i].count_scale) length *= tables[i].count_scale;
        /* Summed in 64 bits: 0xfffffff0 + 0x20 gives 0x100000010 instead of wrapping to 0x10 and
           looking like a small file. */
        uint64_t end = load_u32(h + tables[i].offset_at) + length;
        if (end > extent) extent = end;
    }
    return extent;
}

/* The header first, its mark checked before anything else is read; then the file only as far
 * as its tables reach. Opened without blocking, so that a FIFO without a writer ends at once. */
static int read_module_bytes(const char* path, uint8_t** bytes, size_t* size) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return set_error("%s: %s", path, strerror(errno));
    int flags = fcntl(fd, F_GETFL);
    /* Blocking is restored for the reads: otherwise a pipe whose writer is merely slow would fail
       with EAGAIN, which read_up_to reports as an error. */
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    struct stat st;
    uint8_t* buffer = NULL;
    size_t used = 0;
    int status = fstat(fd, &st) != 0
                     ? set_error("%s: %s", path, strerror(errno))
                     : read_up_to(path, fd, &buffer, &used, header_size);
    /* The length test comes first, so the mark and the element size are read only from a complete
       header. */
    if (status == 0 && (used < header_size || memcmp(buffer, "PLK1", 4) != 0 ||
                        load_u32(buffer + at_element_size) != 0xFFFFFFFFu))
        status = set_error("%s: not an extended PLK module", path);
    if (status == 0) {
        uint64_t extent = declared_extent(buffer);
        /* A regular file shorter than its tables: the check says which one lies outside. */
        if (S_ISREG(st.st_mode) && (uint64_t)st.st_size < extent) extent = (uint64_t)st.st_size;
        /* Where size_t has 32 bits, the cast below would cut a larger extent down to a small,
           wrong length. */
        if (extent > SIZE_MAX)
            status = set_error("%s: out of memory", path);
        else
            status = read_up_to(path, fd, &buffer, &used, (size_t)extent);
    }
    close(fd);
    if (status != 0) {
        free(buffer);
        return -1;
    }
    *bytes = buffer;
    *size = used;
    return 0;
}

/* True when [offset, offset + length) lies inside `limit` bytes. */
static int inside(uint64_t offset, uint64_t length, uint64_t limit) {
    /* Subtracting after the first test avoids an overflowing sum. With a limit of 0x100, four
       bytes at 0xfc fit and at 0xfd do not; an empty range at the limit itself is accepted. */
    return offset <= limit && length <= limit - offset;
}

/* Checks that `count` entries of `kind` fill the table exactly, that every name ends inside it,
 * and (unresolved entries) that every reference lies inside a section of `section_size` bytes. */
static int check_entries(const char* path, entry_kind kind, const uint8_t* table, size_t size,
                         uint32_t count, uint32_t section_size) {
    const char* title = table_title(kind);
    size_t pos = 0;
    for (uint32_t i = 0; i < count; ++i) {
        /* An export starts with its 32-bit section offset, an unresolved entry with two 16-bit
           reference counts, a dependency with its name directly. */
        size_t fixed = kind == dependency_entries ? 0 : 4;
        /* `pos` stays at or below `size` throughout, so this difference cannot wrap. */
        if (size - pos < fixed)
            return set_error("%s: the %s ends inside entry %u of %u", path, title, i + 1, count);
        uint32_t value = kind == dependency_entries ? 0 : load_u32(table + pos);
        /* Counts of 2 and 1 mean that three 4-byte section offsets follow the name. */
        size_t references = kind == unresolved_entries
                                ? (size_t)load_u16(table + pos) + load_u16(table + pos + 2)
                                : 0;
        pos += fixed;
        /* The search is bounded by the table, so the name can then be used as a C string, also in
           the messages below. */
        const uint8_t* end = memchr(table + pos, 0, size - pos);
        if (end == NULL)
            return set_error("%s: a name in the %s is not terminated inside it", path, title);
        const char* name = (const char*)table + pos;
        pos = (size_t)(end - table) + 1;
        if (kind == export_entries && value >= section_size)
            return set_error("%s: export `%s' at 0x%x lies outside the section of 0x%x bytes",
                             path, name, value, section_size);
        if (kind != unresolved_entries) continue;
        /* Dividing the space left avoids multiplying the count: 11 bytes hold two references, so
           three are refused. */
        if ((size - pos) / 4 < references)
            return set_error("%s: the references to `%s' run past the end of the %s", path, name,
                             title);
        for (size_t r = 0; r < references; ++r, pos += 4) {
            uint32_t field = load_u32(table + pos);
            if (!inside(field, 4, section_size))
                return set_error(
                    "%s: the reference to `%s' at 0x%x lies outside the section "
                    "of 0x%x bytes",
                    path, name, field, section_size);
        }
    }
    /* An entry count too low for the table's size is refused here; one too high already failed in
       the loop. */
    if (pos != size)
        return set_error("%s: the %s has %zu bytes after its %u entries", path, title, size - pos,
                         count);
    return 0;
}

static int check_table(const char* path, const module_file* file, const char* title,
                       uint64_t offset, uint64_t length) {
    /* `file->size` is the number of bytes read, which may stop short of the end of the file on
       disk. */
    if (inside(offset, length, file->size)) return 0;
    return set_error("%s: the %s (0x%llx bytes at 0x%llx) lies outside the file of 0x%zx bytes",
                     path, title, (unsigned long long)length, (unsigned long long)offset,
                     file->size);
}

static int check_offset(const char* path, const char* what, int32_t offset, uint32_t size) {
    /* -1 is accepted as naming no place in the section. Any other negative value becomes a large
       unsigned one and must pass the same bound. */
    if (offset == -1 || (uint32_t)offset < size) return 0;
    return set_error("%s: %s at 0x%x lies outside the section of 0x%x bytes", path, what,
                     (uint32_t)offset, size);
}

int check_module_file(const char* path, module_file* f) {
    const uint8_t* h = f->bytes;
    /* Tested here too, since this function can be given bytes that read_module_bytes did not
       supply. */
    if (f->size < header_size || memcmp(h, "PLK1", 4) != 0 ||
        load_u32(h + at_element_size) != 0xFFFFFFFFu)
        return set_error("%s: not an extended PLK module", path);
    f->section_offset = load_u32(h + at_section_offset);
    f->reloc_count = load_u32(h + at_reloc_count);
    f->reloc_table_offset = load_u32(h + at_reloc_table_offset);
    f->export_count = load_u32(h + at_export_count);
    f->export_table_offset = load_u32(h + at_export_table_offset);
    f->export_table_size = load_u32(h + at_export_table_size);
    f->unresolved_count = load_u32(h + at_unresolved_count);
    f->unresolved_table_offset = load_u32(h + at_unresolved_table_offset);
    f->unresolved_table_size = load_u32(h + at_unresolved_table_size);
    f->section_size = load_u32(h + at_section_size);
    f->section_file_size = load_u32(h + at_section_file_size);
    f->init_offset = (int32_t)load_u32(h + at_init_offset);
    f->fini_offset = (int32_t)load_u32(h + at_fini_offset);
    uint32_t dependency_count = load_u32(h + at_dependency_count);
    uint32_t dependency_offset = load_u32(h + at_dependency_table_offset);
    uint32_t dependency_size = load_u32(h + at_dependency_table_size);

    if (f->section_file_size > f->section_size)
        return set_error(
            "%s: the stored section (0x%x bytes) is larger than the section "
            "(0x%x bytes)",
            path, f->section_file_size, f->section_size);
    /* The first failure ends the chain, so its message is the one kept. The relocation count is
       widened before multiplying: 0x40000000 entries would otherwise come to 0 bytes. */
    if (check_table(path, f, "export table", f->export_table_offset, f->export_table_size) ||
        check_table(path, f, "section image", f->section_offset, f->section_file_size) ||
        check_table(path, f, "dependency table", dependency_offset, dependency_size) ||
        check_table(path, f, "unresolved table", f->unresolved_table_offset,
                    f->unresolved_table_size) ||
        check_table(path, f, "relocation list", f->reloc_table_offset,
                    4 * (uint64_t)f->reloc_count))
        return -1;
    if (check_entries(path, export_entries, h + f->export_table_offset, f->export_table_size,
                      f->export_count, f->section_size) ||
        check_entries(path, dependency_entries, h + dependency_offset, dependency_size,
                      dependency_count, f->section_size) ||
        check_entries(path, unresolved_entries, h + f->unresolved_table_offset,
                      f->unresolved_table_size, f->unresolved_count, f->section_size))
        return -1;
    for (uint32_t i = 0; i < f->reloc_count; ++i) {
        uint32_t field = load_u32(h + f->reloc_table_offset + 4 * (size_t)i);
        /* The whole 4-byte field must fit, not just its first byte. */
        if (!inside(field, 4, f->section_size))
            return set_error("%s: relocation %u at 0x%x lies outside the section of 0x%x bytes",
                             path, i + 1, field, f->section_size);
    }
    if (check_offset(path, "_init", f->init_offset, f->section_size) ||
        check_offset(path, "_fini", f->fini_offset, f->section_size))
        return -1;
    return 0;
}

int read_module_file(const char* path, module_file* file) {
    /* Zeroed first so that `bytes` is NULL if reading fails, as read_module_bytes sets it only on
       success. */
    memset(file, 0, sizeof *file);
    if (read_module_bytes(path, &file->bytes, &file->size) != 0) return -1;
    if (check_module_file(path, file) != 0) {
        free_module_file(file);
        return -1;
    }
    return 0;
}

void free_module_file(module_file* file) {
    free(file->bytes);
    /* Cleared so that a second call frees nothing; the struct itself stays the caller's, and its
       other fields keep their old values. */
    file->bytes = NULL;
}
