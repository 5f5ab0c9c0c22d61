/* A bounded reader of the debug companion's symbol table and DWARF line table (versions 2 to 5,
 * 32-bit units). */
#include "companion_lines.h"

#include <string.h>

#include "byte_reader.h"
#include "loader_internal.h"

enum {
    elf_header_size = 52,
    elf_section_header_size = 40,
    elf_symbol_size = 16,
    elf_section_symtab = 2,
    elf_type_func = 2,
};

/* The string at `offset` of a string section. */
static const char* string_at(byte_range strings, uint32_t offset, size_t* length) {
    if (offset >= strings.size) return NULL;
    reader r = {strings.begin + offset, strings.begin + strings.size, 0};
    return read_string(&r, length);
}

static byte_range section_range(const uint8_t* bytes, size_t size, const uint8_t* header) {
    byte_range range = {NULL, 0};
    uint32_t offset = load_u32(header + 16), length = load_u32(header + 20);
    if (offset <= size && length <= size - offset) {
        range.begin = bytes + offset;
        range.size = length;
    }
    return range;
}

int companion_open(const uint8_t* bytes, size_t size, companion* c) {
    memset(c, 0, sizeof *c);
    static const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1};
    if (size < elf_header_size || memcmp(bytes, ident, sizeof ident) != 0 ||
        load_u16(bytes + 18) != 3 || load_u16(bytes + 46) != elf_section_header_size)
        return -1;
    uint32_t table = load_u32(bytes + 32), count = load_u16(bytes + 48),
             names_index = load_u16(bytes + 50);
    if (table > size || count > (size - table) / elf_section_header_size || names_index >= count)
        return -1;
    const uint8_t* headers = bytes + table;
    byte_range names = section_range(bytes, size, headers + names_index * elf_section_header_size);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* header = headers + i * elf_section_header_size;
        size_t length = 0;
        const char* name = string_at(names, load_u32(header), &length);
        if (name == NULL) continue;
        byte_range range = section_range(bytes, size, header);
        if (load_u32(header + 4) == elf_section_symtab) {
            uint32_t link = load_u32(header + 24);
            if (link >= count) continue;
            c->symbols = range;
            c->symbol_names = section_range(bytes, size, headers + link * elf_section_header_size);
        } else if (strcmp(name, ".debug_line") == 0) {
            c->lines = range;
        } else if (strcmp(name, ".debug_line_str") == 0) {
            c->line_strings = range;
        } else if (strcmp(name, ".debug_str") == 0) {
            c->strings = range;
        } else if (strcmp(name, ".eh_frame") == 0) {
            c->frames = range;
            c->frames_address = load_u32(header + 12);
        }
    }
    return 0;
}

const char* companion_function(const companion* c, uint32_t offset, size_t* length) {
    const char* best = NULL;
    uint32_t best_start = 0;
    for (size_t at = elf_symbol_size; at + elf_symbol_size <= c->symbols.size;
         at += elf_symbol_size) {
        const uint8_t* symbol = c->symbols.begin + at;
        uint32_t value = load_u32(symbol + 4), size = load_u32(symbol + 8);
        if ((symbol[12] & 0xF) != elf_type_func || value > offset) continue;
        if (size != 0 && offset - value >= size) continue;
        if (best != NULL && value < best_start) continue;
        size_t name_length = 0;
        const char* name = string_at(c->symbol_names, load_u32(symbol), &name_length);
        if (name == NULL || name_length == 0) continue;
        best = name;
        best_start = value;
        *length = name_length;
    }
    return best;
}

/* The line program header's facts that the rows need. */
typedef struct line_header {
    uint32_t version;
    uint32_t min_length, line_range, opcode_base;
    int32_t line_base;
    const uint8_t* opcode_lengths;
    reader files; /* the file table: from its first entry (v2-4) or its format (v5) */
} line_header;

/* DW_FORM values a v5 file table uses. */
enum {
    form_block = 0x09,
    form_data1 = 0x0b,
    form_data2 = 0x05,
    form_data4 = 0x06,
    form_data8 = 0x07,
    form_data16 = 0x1e,
    form_string = 0x08,
    form_strp = 0x0e,
    form_udata = 0x0f,
    form_line_strp = 0x1f,
    content_path = 1,
};

/* Reads one v5 entry attribute; a path is returned through `text`. */
static void read_form(const companion* c, reader* r, uint32_t form, const char** text,
                      size_t* length) {
    switch (form) {
        case form_string:
            *text = read_string(r, length);
            break;
        case form_line_strp:
            *text = string_at(c->line_strings, read_u32(r), length);
            break;
        case form_strp:
            *text = string_at(c->strings, read_u32(r), length);
            break;
        case form_udata:
            read_uleb(r);
            break;
        case form_data1:
            skip(r, 1);
            break;
        case form_data2:
            skip(r, 2);
            break;
        case form_data4:
            skip(r, 4);
            break;
        case form_data8:
            skip(r, 8);
            break;
        case form_data16:
            skip(r, 16);
            break;
        case form_block:
            skip(r, read_uleb(r));
            break;
        default:
            r->failed = 1;
    }
}

/* Steps over a v5 entry table (its format, count and entries), or finds entry `wanted`'s path. */
static const char* v5_entries(const companion* c, reader* r, uint32_t wanted, size_t* length) {
    uint32_t format_count = read_u8(r);
    reader format = *r;
    for (uint32_t k = 0; k < format_count; ++k) {
        read_uleb(r);
        read_uleb(r);
    }
    uint32_t count = read_uleb(r);
    /* Entries of no attribute take no bytes, and name nothing: a count is no reason to loop. */
    if (format_count == 0) return NULL;
    const char* found = NULL;
    for (uint32_t i = 0; i < count && !r->failed; ++i) {
        reader f = format;
        for (uint32_t k = 0; k < format_count && !r->failed; ++k) {
            uint32_t content = read_uleb(&f), form = read_uleb(&f);
            const char* text = NULL;
            size_t text_length = 0;
            read_form(c, r, form, &text, &text_length);
            if (i == wanted && content == content_path && text != NULL) {
                found = text;
                *length = text_length;
            }
        }
    }
    return r->failed ? NULL : found;
}

static const char* file_name(const companion* c, const line_header* h, uint32_t index,
                             size_t* length) {
    reader r = h->files;
    if (h->version >= 5) {
        v5_entries(c, &r, UINT32_MAX, length); /* the directories */
        return v5_entries(c, &r, index, length);
    }
    /* Numbered from 1; each entry: name, directory, time, length. */
    for (uint32_t i = 1; !r.failed; ++i) {
        size_t name_length = 0;
        const char* name = read_string(&r, &name_length);
        if (name == NULL || name_length == 0) return NULL;
        read_uleb(&r);
        read_uleb(&r);
        read_uleb(&r);
        if (i == index) {
            *length = name_length;
            return name;
        }
    }
    return NULL;
}

/* Reads a unit's header up to its program; 0, or -1 when the unit cannot be read. */
static int read_line_header(reader* r, line_header* h) {
    h->version = read_u16(r);
    if (h->version < 2 || h->version > 5) return -1;
    if (h->version >= 5) skip(r, 2); /* address and segment selector sizes */
    uint32_t header_length = read_u32(r);
    if (r->failed || header_length > (size_t)(r->end - r->at)) return -1;
    const uint8_t* program = r->at + header_length;
    h->min_length = read_u8(r);
    if (h->version >= 4) read_u8(r); /* operations per instruction: 1 on i386 */
    read_u8(r);                      /* default_is_stmt */
    h->line_base = (int8_t)read_u8(r);
    h->line_range = read_u8(r);
    h->opcode_base = read_u8(r);
    if (r->failed || h->line_range == 0 || h->opcode_base == 0) return -1;
    h->opcode_lengths = r->at;
    skip(r, h->opcode_base - 1);
    if (h->version < 5) {
        /* The include directories, each a string, ended by an empty one. */
        size_t length = 0;
        for (const char* name; (name = read_string(r, &length)) != NULL && length > 0;) {
        }
    }
    /* The tables end where the program begins: a header too short for them is damaged. */
    if (r->failed || r->at > program) return -1;
    h->files = *r;
    h->files.end = program;
    r->at = program;
    return r->failed ? -1 : 0;
}

typedef struct row {
    uint32_t address, file, line;
} row;

/* Runs one unit's program; 1 when a row covering `offset` was found (in `*found`). */
static int run_line_program(reader* r, const line_header* h, uint32_t offset, row* found) {
    row state = {0, 1, 1}, previous = {0, 0, 0};
    int have_previous = 0;
#define EMIT()                                                                       \
    do {                                                                             \
        if (have_previous && previous.address <= offset && offset < state.address) { \
            *found = previous;                                                       \
            return 1;                                                                \
        }                                                                            \
        previous = state;                                                            \
        have_previous = 1;                                                           \
    } while (0)
    while (r->at < r->end && !r->failed) {
        uint32_t opcode = read_u8(r);
        if (opcode >= h->opcode_base) {
            uint32_t adjusted = opcode - h->opcode_base;
            state.address += adjusted / h->line_range * h->min_length;
            state.line += (uint32_t)(h->line_base + (int32_t)(adjusted % h->line_range));
            EMIT();
            continue;
        }
        switch (opcode) {
            case 0: {
                uint32_t length = read_uleb(r);
                if (length == 0 || length > (size_t)(r->end - r->at)) return 0;
                const uint8_t* next = r->at + length;
                uint32_t sub = read_u8(r);
                if (sub == 1) { /* end of a sequence: its last row ends the covered range */
                    EMIT();
                    state = (row){0, 1, 1};
                    have_previous = 0;
                } else if (sub == 2 && length == 5) {
                    state.address = read_u32(r);
                }
                r->at = next;
                break;
            }
            case 1:
                EMIT();
                break;
            case 2:
                state.address += read_uleb(r) * h->min_length;
                break;
            case 3:
                state.line += (uint32_t)read_sleb(r);
                break;
            case 4:
                state.file = read_uleb(r);
                break;
            case 8:
                state.address += (255 - h->opcode_base) / h->line_range * h->min_length;
                break;
            case 9:
                state.address += read_u16(r);
                break;
            default:
                /* Others take as many unsigned operands as the header says. */
                for (uint32_t k = 0; k < h->opcode_lengths[opcode - 1]; ++k) read_uleb(r);
        }
    }
#undef EMIT
    return 0;
}

int companion_line(const companion* c, uint32_t offset, const char** file, size_t* length,
                   uint32_t* line) {
    if (c->lines.begin == NULL) return -1; /* no line table */
    reader all = {c->lines.begin, c->lines.begin + c->lines.size, 0};
    while (all.at < all.end && !all.failed) {
        uint32_t unit_length = read_u32(&all);
        /* 64-bit units (0xffffffff) are not written for i386. */
        if (all.failed || unit_length > (size_t)(all.end - all.at)) return -1;
        reader unit = {all.at, all.at + unit_length, 0};
        all.at = unit.end;
        line_header h;
        row found;
        if (read_line_header(&unit, &h) != 0 || !run_line_program(&unit, &h, offset, &found))
            continue;
        *file = file_name(c, &h, found.file, length);
        if (*file == NULL) return -1;
        *line = found.line;
        return 0;
    }
    return -1;
}
