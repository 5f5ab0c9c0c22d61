/* The chain's wide characters, given by the host's: a module's wchar_t and wint_t are 16-bit
 * UTF-16 units (WEOF is 0xFFFF), its mbstate_t is 4 bytes and its character classes are the
 * chain's mask bits. The host's wchar_t is 32-bit: strings are converted on the way in and out,
 * a character beyond 16 bits travels as a surrogate pair where a string holds it, and the
 * routines on streams read and write bytes, so a host stream never turns wide. */
#define _GNU_SOURCE
#include <errno.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "loader_internal.h"

typedef uint16_t mwchar;
enum { module_weof = 0xFFFF };

static int is_high_surrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
static int is_low_surrogate(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

/* ---- Strings: the same routines on 16-bit units ---- */
static size_t PLK_ENTRY m_wcslen(const mwchar* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}
static size_t PLK_ENTRY m_wcsnlen(const mwchar* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != 0) ++n;
    return n;
}
static int PLK_ENTRY m_wcsncmp(const mwchar* a, const mwchar* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) return 0;
    }
    return 0;
}
static int PLK_ENTRY m_wcscmp(const mwchar* a, const mwchar* b) {
    return m_wcsncmp(a, b, SIZE_MAX);
}
static mwchar* PLK_ENTRY m_wcscpy(mwchar* out, const mwchar* s) {
    size_t i = 0;
    do out[i] = s[i];
    while (s[i++] != 0);
    return out;
}
static mwchar* PLK_ENTRY m_wcsncpy(mwchar* out, const mwchar* s, size_t n) {
    size_t i = 0;
    for (; i < n && s[i] != 0; ++i) out[i] = s[i];
    for (; i < n; ++i) out[i] = 0;
    return out;
}
static mwchar* PLK_ENTRY m_wcscat(mwchar* out, const mwchar* s) {
    m_wcscpy(out + m_wcslen(out), s);
    return out;
}
static mwchar* PLK_ENTRY m_wcschr(const mwchar* s, uint32_t c) {
    for (;; ++s) {
        if (*s == (mwchar)c) return (mwchar*)s;
        if (*s == 0) return NULL;
    }
}
static mwchar* PLK_ENTRY m_wcsrchr(const mwchar* s, uint32_t c) {
    const mwchar* found = NULL;
    for (;; ++s) {
        if (*s == (mwchar)c) found = s;
        if (*s == 0) return (mwchar*)found;
    }
}
static mwchar* PLK_ENTRY m_wcsstr(const mwchar* s, const mwchar* part) {
    size_t n = m_wcslen(part);
    for (; *s != 0 || n == 0; ++s)
        if (m_wcsncmp(s, part, n) == 0) return (mwchar*)s;
    return NULL;
}
static mwchar* PLK_ENTRY m_wmemcpy(mwchar* out, const mwchar* s, size_t n) {
    return memcpy(out, s, n * sizeof *s);
}
static mwchar* PLK_ENTRY m_wmemmove(mwchar* out, const mwchar* s, size_t n) {
    return memmove(out, s, n * sizeof *s);
}
static mwchar* PLK_ENTRY m_wmemset(mwchar* out, uint32_t c, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = (mwchar)c;
    return out;
}
static mwchar* PLK_ENTRY m_wmemchr(const mwchar* s, uint32_t c, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s[i] == (mwchar)c) return (mwchar*)s + i;
    return NULL;
}
static int PLK_ENTRY m_wmemcmp(const mwchar* a, const mwchar* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

/* A module string as the host's wide string (surrogate pairs joined); NULL without memory. */
static wchar_t* host_wide(const mwchar* s) {
    size_t n = m_wcslen(s);
    wchar_t* out = malloc((n + 1) * sizeof *out);
    if (out == NULL) return NULL;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = s[i];
        if (is_high_surrogate(u) && is_low_surrogate(s[i + 1])) {
            u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        out[k++] = (wchar_t)u;
    }
    out[k] = 0;
    return out;
}

/* The host's wide string as module units into `out` (room for `size`, the terminator
 * included): the number of units, or (size_t)-1 when they do not fit. */
static size_t module_wide(const wchar_t* s, mwchar* out, size_t size) {
    size_t k = 0;
    for (; *s != 0; ++s) {
        uint32_t u = (uint32_t)*s;
        size_t need = u > 0xFFFF ? 2 : 1;
        if (k + need >= size) return (size_t)-1;
        if (u > 0xFFFF) {
            out[k++] = (mwchar)(0xD800 + ((u - 0x10000) >> 10));
            out[k++] = (mwchar)(0xDC00 + ((u - 0x10000) & 0x3FF));
        } else {
            out[k++] = (mwchar)u;
        }
    }
    if (size > 0) out[k] = 0;
    return k;
}

char* narrow_from_module_wide(const mwchar* s) {
    wchar_t* wide = host_wide(s);
    if (wide == NULL) return NULL;
    size_t n = 0;
    char* text = NULL;
    FILE* out = open_memstream(&text, &n);
    if (out != NULL) {
        for (const wchar_t* w = wide; *w != 0; ++w) {
            char bytes[MB_LEN_MAX];
            mbstate_t state;
            memset(&state, 0, sizeof state);
            size_t length = wcrtomb(bytes, *w, &state);
            if (length == (size_t)-1)
                fputc('?', out);
            else
                fwrite(bytes, 1, length, out);
        }
        fclose(out);
    }
    free(wide);
    return text;
}

/* ---- Conversion state: the module's 4-byte mbstate_t holds up to three bytes of an incomplete
 * character (mbrtowc) or a high surrogate waiting for its low half (wcrtomb). ---- */
typedef struct module_state {
    uint8_t count; /* pending bytes, or surrogate_pending */
    uint8_t bytes[3];
} module_state;
_Static_assert(sizeof(module_state) == 4, "the module's mbstate_t is 4 bytes");
enum { surrogate_pending = 0x80 };

static module_state internal_state; /* for a NULL state argument, as the C library keeps one */

static size_t PLK_ENTRY m_mbrtowc(mwchar* out, const char* s, size_t n, module_state* ps) {
    if (ps == NULL) ps = &internal_state;
    if (s == NULL) {
        *ps = (module_state){0, {0}};
        return 0;
    }
    unsigned pending = ps->count < surrogate_pending ? ps->count : 0;
    char buffer[3 + 2 * MB_LEN_MAX];
    memcpy(buffer, ps->bytes, pending);
    size_t taken = n < sizeof buffer - pending ? n : sizeof buffer - pending;
    memcpy(buffer + pending, s, taken);
    mbstate_t host;
    memset(&host, 0, sizeof host);
    wchar_t w = 0;
    size_t r = mbrtowc(&w, buffer, pending + taken, &host);
    if (r == (size_t)-2) {
        if (pending + taken > sizeof ps->bytes || taken < n) {
            *ps = (module_state){0, {0}};
            errno = EILSEQ;
            return (size_t)-1;
        }
        ps->count = (uint8_t)(pending + taken);
        memcpy(ps->bytes, buffer, pending + taken);
        return (size_t)-2;
    }
    *ps = (module_state){0, {0}};
    if (r == (size_t)-1) return r;
    if ((uint32_t)w > 0xFFFF) { /* a 16-bit character cannot hold it */
        errno = EILSEQ;
        return (size_t)-1;
    }
    if (out != NULL) *out = (mwchar)w;
    return w == 0 ? 0 : r - pending;
}

static size_t PLK_ENTRY m_mbrlen(const char* s, size_t n, module_state* ps) {
    static module_state own;
    return m_mbrtowc(NULL, s, n, ps ? ps : &own);
}

static size_t PLK_ENTRY m_wcrtomb(char* out, uint32_t unit, module_state* ps) {
    if (ps == NULL) ps = &internal_state;
    char ignored[MB_LEN_MAX];
    if (out == NULL) {
        out = ignored;
        unit = 0;
    }
    unit &= 0xFFFF;
    uint32_t code = unit;
    if (ps->count == surrogate_pending) {
        uint32_t high = (uint32_t)ps->bytes[0] | (uint32_t)ps->bytes[1] << 8;
        *ps = (module_state){0, {0}};
        if (!is_low_surrogate(unit)) {
            errno = EILSEQ;
            return (size_t)-1;
        }
        code = 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00);
    } else if (is_high_surrogate(unit)) {
        *ps = (module_state){surrogate_pending, {(uint8_t)unit, (uint8_t)(unit >> 8), 0}};
        return 0;
    } else if (is_low_surrogate(unit)) {
        errno = EILSEQ;
        return (size_t)-1;
    }
    mbstate_t host;
    memset(&host, 0, sizeof host);
    return wcrtomb(out, (wchar_t)code, &host);
}

/* mbsrtowcs and wcsrtombs, one character at a time through the two above. */
static size_t PLK_ENTRY m_mbsrtowcs(mwchar* out, const char** source, size_t size,
                                    module_state* ps) {
    static module_state own;
    if (ps == NULL) ps = &own;
    size_t k = 0;
    const char* s = *source;
    while (out == NULL || k < size) {
        mwchar unit = 0;
        size_t r = m_mbrtowc(&unit, s, MB_LEN_MAX, ps);
        if (r == (size_t)-1 || r == (size_t)-2) {
            errno = EILSEQ;
            if (out != NULL) *source = s;
            return (size_t)-1;
        }
        if (out != NULL) out[k] = unit;
        if (unit == 0) {
            if (out != NULL) *source = NULL;
            return k;
        }
        s += r;
        ++k;
    }
    *source = s;
    return k;
}

static size_t PLK_ENTRY m_wcsrtombs(char* out, const mwchar** source, size_t size,
                                    module_state* ps) {
    static module_state own;
    if (ps == NULL) ps = &own;
    size_t k = 0;
    const mwchar* s = *source;
    for (;; ++s) {
        char bytes[MB_LEN_MAX];
        size_t r = m_wcrtomb(bytes, *s, ps);
        if (r == (size_t)-1) {
            if (out != NULL) *source = s;
            return r;
        }
        if (out != NULL && k + r > size) break;
        if (out != NULL) memcpy(out + k, bytes, r);
        if (*s == 0) {
            if (out != NULL) *source = NULL;
            return k;
        }
        k += r;
    }
    *source = s;
    return k;
}

static uint32_t PLK_ENTRY m_btowc(int c) {
    wint_t w = btowc(c);
    return w == WEOF || w > 0xFFFF ? module_weof : (uint32_t)w;
}
static int PLK_ENTRY m_wctob(uint32_t c) {
    c &= 0xFFFF;
    return c == module_weof || is_high_surrogate(c) || is_low_surrogate(c) ? EOF : wctob((wint_t)c);
}

/* ---- Classes: the chain's mask bits; its _ALPHA holds the two case bits as well ---- */
enum {
    class_upper = 0x1,
    class_lower = 0x2,
    class_digit = 0x4,
    class_space = 0x8,
    class_punct = 0x10,
    class_control = 0x20,
    class_blank = 0x40,
    class_hex = 0x80,
    class_letter = 0x100,
    class_alpha = class_letter | class_upper | class_lower,
};

static uint32_t module_class(uint32_t c) {
    c &= 0xFFFF;
    if (c == module_weof || is_high_surrogate(c) || is_low_surrogate(c)) return 0;
    wint_t w = (wint_t)c;
    return (iswupper(w) ? class_upper : 0) | (iswlower(w) ? class_lower : 0) |
           (iswdigit(w) ? class_digit : 0) | (iswspace(w) ? class_space : 0) |
           (iswpunct(w) ? class_punct : 0) | (iswcntrl(w) ? class_control : 0) |
           (iswblank(w) ? class_blank : 0) | (iswxdigit(w) ? class_hex : 0) |
           (iswalpha(w) ? class_letter : 0);
}

static const struct {
    const char* name;
    uint32_t mask;
} class_names[] = {
    {"alnum", class_alpha | class_digit},
    {"alpha", class_alpha},
    {"blank", class_blank},
    {"cntrl", class_control},
    {"digit", class_digit},
    {"graph", class_punct | class_alpha | class_digit},
    {"lower", class_lower},
    {"print", class_blank | class_punct | class_alpha | class_digit},
    {"punct", class_punct},
    {"space", class_space},
    {"upper", class_upper},
    {"xdigit", class_hex},
};

static uint32_t PLK_ENTRY m_wctype(const char* name) {
    for (size_t i = 0; i < sizeof class_names / sizeof class_names[0]; ++i)
        if (strcmp(class_names[i].name, name) == 0) return class_names[i].mask;
    return 0;
}
static int PLK_ENTRY m_iswctype(uint32_t c, uint32_t mask) {
    return (int)(module_class(c) & (mask & 0xFFFF));
}
#define CLASS_TEST(name, mask)                  \
    static int PLK_ENTRY m_##name(uint32_t c) { \
        return (int)(module_class(c) & (mask)); \
    }
CLASS_TEST(iswalpha, class_alpha)
CLASS_TEST(iswalnum, class_alpha | class_digit)
CLASS_TEST(iswblank, class_blank)
CLASS_TEST(iswcntrl, class_control)
CLASS_TEST(iswdigit, class_digit)
CLASS_TEST(iswgraph, class_punct | class_alpha | class_digit)
CLASS_TEST(iswlower, class_lower)
CLASS_TEST(iswprint, class_blank | class_punct | class_alpha | class_digit)
CLASS_TEST(iswpunct, class_punct)
CLASS_TEST(iswspace, class_space)
CLASS_TEST(iswupper, class_upper)
CLASS_TEST(iswxdigit, class_hex)

static uint32_t PLK_ENTRY m_towupper(uint32_t c) {
    c &= 0xFFFF;
    if (c == module_weof || is_high_surrogate(c) || is_low_surrogate(c)) return c;
    wint_t u = towupper((wint_t)c);
    return u > 0xFFFF ? c : (uint32_t)u;
}
static uint32_t PLK_ENTRY m_towlower(uint32_t c) {
    c &= 0xFFFF;
    if (c == module_weof || is_high_surrogate(c) || is_low_surrogate(c)) return c;
    wint_t l = towlower((wint_t)c);
    return l > 0xFFFF ? c : (uint32_t)l;
}

/* ---- Collation ---- */
static int PLK_ENTRY m_wcscoll(const mwchar* a, const mwchar* b) {
    wchar_t *x = host_wide(a), *y = host_wide(b);
    int order = x && y ? wcscoll(x, y) : m_wcscmp(a, b);
    free(x);
    free(y);
    return order;
}

/* The host's collation keys may exceed 16 bits: outside the "C" locale each key element becomes
 * two nonzero units, high part first, which keeps the order wcscmp sees. */
static size_t PLK_ENTRY m_wcsxfrm(mwchar* out, const mwchar* s, size_t size) {
    const char* collate = setlocale(LC_COLLATE, NULL);
    if (collate == NULL || strcmp(collate, "C") == 0 || strcmp(collate, "POSIX") == 0) {
        size_t n = m_wcslen(s);
        if (n < size) m_wcscpy(out, s);
        return n;
    }
    wchar_t* wide = host_wide(s);
    if (wide == NULL) return (size_t)-1;
    size_t n = wcsxfrm(NULL, wide, 0);
    wchar_t* key = malloc((n + 1) * sizeof *key);
    if (key != NULL) wcsxfrm(key, wide, n + 1);
    free(wide);
    if (key == NULL) return (size_t)-1;
    if (2 * n < size) {
        for (size_t i = 0; i < n; ++i) {
            uint32_t v = (uint32_t)key[i];
            out[2 * i] = (mwchar)((v >> 15) + 1);
            out[2 * i + 1] = (mwchar)((v & 0x7FFF) + 1);
        }
        out[2 * n] = 0;
    }
    free(key);
    return 2 * n;
}

static size_t PLK_ENTRY m_wcsftime(mwchar* out, size_t size, const mwchar* format,
                                   const module_tm* m) {
    wchar_t* wide = host_wide(format);
    wchar_t* text = size ? malloc(size * sizeof *text) : NULL;
    size_t n = 0;
    if (wide != NULL && text != NULL) {
        struct tm h = to_host_tm(m);
        n = wcsftime(text, size, wide, &h);
        if (n > 0 || wide[0] == 0) {
            size_t units = module_wide(text, out, size);
            n = units == (size_t)-1 ? 0 : units;
        }
    }
    free(wide);
    free(text);
    return n;
}

/* ---- Streams: bytes in the host's multibyte encoding, the stream left byte-oriented ---- */
static uint32_t PLK_ENTRY m_getwc(FILE* f) {
    FILE* stream = host_stream(f);
    mbstate_t state;
    memset(&state, 0, sizeof state);
    for (;;) {
        int c = fgetc(stream);
        if (c == EOF) return module_weof;
        char byte = (char)c;
        wchar_t w = 0;
        size_t r = mbrtowc(&w, &byte, 1, &state);
        if (r == (size_t)-2) continue;
        if (r == (size_t)-1 || (uint32_t)w > 0xFFFF) {
            errno = EILSEQ;
            return module_weof;
        }
        return (uint32_t)w;
    }
}
static uint32_t PLK_ENTRY m_putwc(uint32_t unit, FILE* f) {
    static _Thread_local module_state pending; /* a high surrogate on its way */
    char bytes[MB_LEN_MAX];
    size_t n = m_wcrtomb(bytes, unit, &pending);
    if (n == (size_t)-1) return module_weof;
    return fwrite(bytes, 1, n, host_stream(f)) == n ? (unit & 0xFFFF) : module_weof;
}
static uint32_t PLK_ENTRY m_ungetwc(uint32_t unit, FILE* f) {
    unit &= 0xFFFF;
    if (unit == module_weof) return module_weof;
    char bytes[MB_LEN_MAX];
    module_state state = {0, {0}};
    size_t n = m_wcrtomb(bytes, unit, &state);
    if (n == (size_t)-1 || n == 0) return module_weof;
    FILE* stream = host_stream(f);
    while (n > 0)
        if (ungetc((unsigned char)bytes[--n], stream) == EOF) return module_weof;
    return unit;
}
static mwchar* PLK_ENTRY m_fgetws(mwchar* out, int size, FILE* f) {
    int k = 0;
    while (k + 1 < size) {
        uint32_t unit = m_getwc(f);
        if (unit == module_weof) break;
        out[k++] = (mwchar)unit;
        if (unit == '\n') break;
    }
    if (k == 0 || size <= 0) return NULL;
    out[k] = 0;
    return out;
}
static int PLK_ENTRY m_fputws(const mwchar* s, FILE* f) {
    for (; *s != 0; ++s)
        if (m_putwc(*s, f) == module_weof) return EOF;
    return 1;
}

/* One character of a path in UTF-8 into `out` (room for 4): the number of bytes, or 0 for a
 * lone surrogate, which no file name holds. */
static size_t utf8_bytes(uint32_t u, char* out) {
    if (u < 0x80) {
        out[0] = (char)u;
        return 1;
    }
    if (u < 0x800) {
        out[0] = (char)(0xC0 | u >> 6);
        out[1] = (char)(0x80 | (u & 0x3F));
        return 2;
    }
    if (is_high_surrogate(u) || is_low_surrogate(u)) return 0;
    size_t n = u < 0x10000 ? 3 : 4;
    out[0] = (char)(n == 3 ? 0xE0 | u >> 12 : 0xF0 | u >> 18);
    for (size_t i = 1; i < n; ++i) out[i] = (char)(0x80 | ((u >> (6 * (n - 1 - i))) & 0x3F));
    return n;
}

/* A module's wide path as the host's file name: in the locale's multibyte encoding, or in UTF-8
 * (the host's file names by convention) under the C locale, whose ASCII names almost no file
 * that is not ASCII already. A character the encoding cannot write makes it fail with EILSEQ:
 * never a name with a stand-in character, which may be another file's. NULL with errno set. */
static char* host_path(const mwchar* path) {
    wchar_t* wide = host_wide(path);
    if (wide == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    int utf8 = strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0;
    size_t n = 0;
    char* text = NULL;
    FILE* out = open_memstream(&text, &n);
    int failed = out == NULL ? ENOMEM : 0;
    for (const wchar_t* w = wide; !failed && *w != 0; ++w) {
        char bytes[MB_LEN_MAX > 4 ? MB_LEN_MAX : 4];
        mbstate_t state;
        memset(&state, 0, sizeof state);
        size_t length = utf8 ? utf8_bytes((uint32_t)*w, bytes) : wcrtomb(bytes, *w, &state);
        if (length == 0 || length == (size_t)-1)
            failed = EILSEQ;
        else
            fwrite(bytes, 1, length, out);
    }
    if (out != NULL && fclose(out) != 0 && !failed) failed = ENOMEM;
    free(wide);
    if (failed) {
        free(text);
        errno = failed;
        return NULL;
    }
    return text;
}

/* _wfopen: the path as host_path gives it, the mode in ASCII. */
static FILE* PLK_ENTRY m_wfopen(const mwchar* path, const mwchar* mode) {
    char* narrow_path = host_path(path);
    char* narrow_mode = narrow_path != NULL ? narrow_from_module_wide(mode) : NULL;
    FILE* f = NULL;
    if (narrow_mode != NULL) {
        /* The chain's text mode 't' and encoding flags (",ccs=...") have no host meaning. */
        narrow_mode[strcspn(narrow_mode, ",")] = '\0';
        char* to = narrow_mode;
        for (const char* from = narrow_mode; *from != '\0'; ++from)
            if (*from != 't') *to++ = *from;
        *to = '\0';
        f = fopen(narrow_path, narrow_mode);
    } else if (narrow_path != NULL) {
        errno = ENOMEM;
    }
    free(narrow_path);
    free(narrow_mode);
    return f;
}

const plk_symbol wide_char_routines[] = {
    {"_wcslen", (void*)m_wcslen},       {"_wcsnlen", (void*)m_wcsnlen},
    {"_wcscmp", (void*)m_wcscmp},       {"_wcsncmp", (void*)m_wcsncmp},
    {"_wcscpy", (void*)m_wcscpy},       {"_wcsncpy", (void*)m_wcsncpy},
    {"_wcscat", (void*)m_wcscat},       {"_wcschr", (void*)m_wcschr},
    {"_wcsrchr", (void*)m_wcsrchr},     {"_wcsstr", (void*)m_wcsstr},
    {"_wmemcpy", (void*)m_wmemcpy},     {"_wmemmove", (void*)m_wmemmove},
    {"_wmemset", (void*)m_wmemset},     {"_wmemchr", (void*)m_wmemchr},
    {"_wmemcmp", (void*)m_wmemcmp},     {"_mbrtowc", (void*)m_mbrtowc},
    {"_mbrlen", (void*)m_mbrlen},       {"_wcrtomb", (void*)m_wcrtomb},
    {"_mbsrtowcs", (void*)m_mbsrtowcs}, {"_wcsrtombs", (void*)m_wcsrtombs},
    {"_btowc", (void*)m_btowc},         {"_wctob", (void*)m_wctob},
    {"_wctype", (void*)m_wctype},       {"_iswctype", (void*)m_iswctype},
    {"_iswalpha", (void*)m_iswalpha},   {"_iswalnum", (void*)m_iswalnum},
    {"_iswblank", (void*)m_iswblank},   {"_iswcntrl", (void*)m_iswcntrl},
    {"_iswdigit", (void*)m_iswdigit},   {"_iswgraph", (void*)m_iswgraph},
    {"_iswlower", (void*)m_iswlower},   {"_iswprint", (void*)m_iswprint},
    {"_iswpunct", (void*)m_iswpunct},   {"_iswspace", (void*)m_iswspace},
    {"_iswupper", (void*)m_iswupper},   {"_iswxdigit", (void*)m_iswxdigit},
    {"_towupper", (void*)m_towupper},   {"_towlower", (void*)m_towlower},
    {"_wcscoll", (void*)m_wcscoll},     {"_wcsxfrm", (void*)m_wcsxfrm},
    {"_wcsftime", (void*)m_wcsftime},   {"_getwc", (void*)m_getwc},
    {"_fgetwc", (void*)m_getwc},        {"_putwc", (void*)m_putwc},
    {"_fputwc", (void*)m_putwc},        {"_ungetwc", (void*)m_ungetwc},
    {"_fgetws", (void*)m_fgetws},       {"_fputws", (void*)m_fputws},
    {"__wfopen", (void*)m_wfopen},      {NULL, NULL},
};
