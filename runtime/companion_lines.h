/* What a module's debug companion (MODULE.debug, an ELF file that ruz3iva -g writes) says about
 * an offset into the module's section: the function that holds it (from the symbol table) and
 * the source line (from the DWARF line table). The companion is outside input: every read is
 * checked against its bytes, and a damaged file gives no answer rather than a wrong one. Nothing
 * here allocates, so a signal handler may ask. */
#ifndef PLK_COMPANION_LINES_H
#define PLK_COMPANION_LINES_H

#include <stddef.h>
#include <stdint.h>

typedef struct byte_range {
    const uint8_t* begin;
    size_t size;
} byte_range;

typedef struct companion {
    byte_range symbols, symbol_names; /* .symtab and its string table */
    byte_range lines;                 /* .debug_line */
    byte_range line_strings, strings; /* .debug_line_str, .debug_str */
    byte_range frames;                /* .eh_frame */
    uint32_t frames_address;          /* its offset in the module's section */
} companion;

/* Finds the sections in `size` bytes of an ELF32 i386 file. Returns 0, or -1 when it is none. */
int companion_open(const uint8_t* bytes, size_t size, companion* c);

/* The function that holds `offset` (its name, `*length` bytes), or NULL. */
const char* companion_function(const companion* c, uint32_t offset, size_t* length);

/* The source file (its name as the line table has it, `*length` bytes) and line of `offset`.
 * Returns 0, or -1 when the line table covers no such offset. */
int companion_line(const companion* c, uint32_t offset, const char** file, size_t* length,
                   uint32_t* line);

#endif
