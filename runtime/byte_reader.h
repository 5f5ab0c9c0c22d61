/* A bounded cursor over bytes of a file that is outside input (a debug companion): every read is
 * checked against the end, and a read past it fails the cursor for good. */
#ifndef PLK_BYTE_READER_H
#define PLK_BYTE_READER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "loader_internal.h"

/* A cursor over a range: reading past the end sets `failed` and gives zeros. */
typedef struct reader {
    const uint8_t* at;
    const uint8_t* end;
    int failed;
} reader;

static inline int has(reader* r, size_t count) {
    if (r->failed || r->at > r->end || (size_t)(r->end - r->at) < count) {
        r->failed = 1;
        r->at = r->end;
        return 0;
    }
    return 1;
}

static inline uint32_t read_u8(reader* r) {
    return has(r, 1) ? *r->at++ : 0;
}

static inline uint32_t read_u16(reader* r) {
    if (!has(r, 2)) return 0;
    uint32_t v = load_u16(r->at);
    r->at += 2;
    return v;
}

static inline uint32_t read_u32(reader* r) {
    if (!has(r, 4)) return 0;
    uint32_t v = load_u32(r->at);
    r->at += 4;
    return v;
}

static inline void skip(reader* r, uint64_t count) {
    if (has(r, count > SIZE_MAX ? SIZE_MAX : (size_t)count)) r->at += count;
}

static inline uint32_t read_uleb(reader* r) {
    uint32_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        uint32_t byte = read_u8(r);
        if (shift < 32) value |= (byte & 0x7F) << shift;
        if (!(byte & 0x80) || r->failed) return value;
    }
}

static inline int32_t read_sleb(reader* r) {
    uint32_t value = 0;
    unsigned shift = 0;
    uint32_t byte;
    do {
        byte = read_u8(r);
        if (shift < 32) value |= (byte & 0x7F) << shift;
        shift += 7;
    } while ((byte & 0x80) && !r->failed);
    if (shift < 32 && (byte & 0x40)) value |= ~0u << shift;
    return (int32_t)value;
}

/* A string that ends inside the reader's range. */
static inline const char* read_string(reader* r, size_t* length) {
    if (r->failed || r->at >= r->end) {
        r->failed = 1;
        return NULL;
    }
    const uint8_t* end = memchr(r->at, 0, (size_t)(r->end - r->at));
    if (end == NULL) {
        r->failed = 1;
        return NULL;
    }
    const char* text = (const char*)r->at;
    *length = (size_t)(end - r->at);
    r->at = end + 1;
    return text;
}

#endif
