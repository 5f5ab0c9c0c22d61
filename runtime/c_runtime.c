/* The C run time that the i686 chain's headers make a module need, given by the host's C library.
 *
 * The chain's headers name their own routines (__mingw_vfprintf, _time32, __acrt_iob_func, ...)
 * and lay some things out in their own way: struct tm has 9 fields, clock() counts 1000 ticks a
 * second, setvbuf's modes have other values, jmp_buf holds 16 words, div_t comes back in edx:eax,
 * RAND_MAX is 0x7FFF, the locale categories have other numbers. Each routine here takes the
 * module's form, calls the host's and gives back the module's form. Names the host has with
 * another ABI and that nothing here converts are refused (c_runtime_refuses). */
#define _GNU_SOURCE
#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "loader_internal.h"

/* ---- Streams ----
 * __acrt_iob_func gives the host's own streams. __iob_func (older headers) gives the address of
 * an array of three 32-byte FILE records, which module code indexes itself; every routine here
 * that takes a stream turns a pointer into that array into the host's stream. */
enum { module_file_record = 32 };
static unsigned char iob_records[3][module_file_record];

FILE* host_stream(FILE* stream) {
    const unsigned char* p = (const unsigned char*)stream;
    if (p >= iob_records[0] && p < iob_records[0] + sizeof iob_records) {
        size_t index = (size_t)(p - iob_records[0]) / module_file_record;
        return index == 0 ? stdin : index == 1 ? stdout : stderr;
    }
    return stream;
}

static FILE* PLK_ENTRY acrt_iob_func(unsigned index) {
    return index == 0 ? stdin : index == 1 ? stdout : index == 2 ? stderr : NULL;
}
static void* PLK_ENTRY iob_func(void) {
    return iob_records;
}

/* The printf and scanf family: the chain's C99 routines and the plain names that take a stream. */
static int PLK_ENTRY m_vfprintf(FILE* f, const char* format, va_list args) {
    return vfprintf(host_stream(f), format, args);
}
static int PLK_ENTRY m_fprintf(FILE* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vfprintf(host_stream(f), format, args);
    va_end(args);
    return n;
}
static int PLK_ENTRY m_vprintf(const char* format, va_list args) {
    return vprintf(format, args);
}
static int PLK_ENTRY m_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vprintf(format, args);
    va_end(args);
    return n;
}
static int PLK_ENTRY m_vsprintf(char* buffer, const char* format, va_list args) {
    return vsprintf(buffer, format, args);
}
static int PLK_ENTRY m_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsprintf(buffer, format, args);
    va_end(args);
    return n;
}
static int PLK_ENTRY m_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return vsnprintf(buffer, size, format, args);
}
static int PLK_ENTRY m_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}
static int PLK_ENTRY m_vasprintf(char** text, const char* format, va_list args) {
    return vasprintf(text, format, args);
}
static int PLK_ENTRY m_asprintf(char** text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vasprintf(text, format, args);
    va_end(args);
    return n;
}
/* The older run time's _vsnprintf: no terminator when the text fills the buffer, and -1 when it
 * does not fit. */
static int PLK_ENTRY m_legacy_vsnprintf(char* buffer, size_t size, const char* format,
                                        va_list args) {
    char* text = NULL;
    int n = vasprintf(&text, format, args);
    if (n < 0) return -1;
    size_t length = (size_t)n;
    memcpy(buffer, text, length < size ? length + 1 : size);
    free(text);
    return length <= size ? n : -1;
}
static int PLK_ENTRY m_legacy_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = m_legacy_vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}
static int PLK_ENTRY m_vscprintf(const char* format, va_list args) {
    return vsnprintf(NULL, 0, format, args);
}
static int PLK_ENTRY m_vfscanf(FILE* f, const char* format, va_list args) {
    return vfscanf(host_stream(f), format, args);
}
static int PLK_ENTRY m_fscanf(FILE* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vfscanf(host_stream(f), format, args);
    va_end(args);
    return n;
}
static int PLK_ENTRY m_vscanf(const char* format, va_list args) {
    return vscanf(format, args);
}
static int PLK_ENTRY m_scanf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vscanf(format, args);
    va_end(args);
    return n;
}
static int PLK_ENTRY m_vsscanf(const char* text, const char* format, va_list args) {
    return vsscanf(text, format, args);
}
static int PLK_ENTRY m_sscanf(const char* text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsscanf(text, format, args);
    va_end(args);
    return n;
}

/* The other routines that take a stream. */
static int PLK_ENTRY m_fputc(int c, FILE* f) {
    return fputc(c, host_stream(f));
}
static int PLK_ENTRY m_fputs(const char* s, FILE* f) {
    return fputs(s, host_stream(f));
}
static size_t PLK_ENTRY m_fwrite(const void* p, size_t size, size_t count, FILE* f) {
    return fwrite(p, size, count, host_stream(f));
}
static int PLK_ENTRY m_fflush(FILE* f) {
    return fflush(f ? host_stream(f) : NULL);
}
static int PLK_ENTRY m_fgetc(FILE* f) {
    return fgetc(host_stream(f));
}
static int PLK_ENTRY m_ungetc(int c, FILE* f) {
    return ungetc(c, host_stream(f));
}
static char* PLK_ENTRY m_fgets(char* s, int size, FILE* f) {
    return fgets(s, size, host_stream(f));
}
static size_t PLK_ENTRY m_fread(void* p, size_t size, size_t count, FILE* f) {
    return fread(p, size, count, host_stream(f));
}
static int PLK_ENTRY m_feof(FILE* f) {
    return feof(host_stream(f));
}
static int PLK_ENTRY m_ferror(FILE* f) {
    return ferror(host_stream(f));
}
static void PLK_ENTRY m_clearerr(FILE* f) {
    clearerr(host_stream(f));
}
static int PLK_ENTRY m_fclose(FILE* f) {
    return fclose(host_stream(f));
}
static int PLK_ENTRY m_fseek(FILE* f, long offset, int whence) {
    return fseek(host_stream(f), offset, whence);
}
static long PLK_ENTRY m_ftell(FILE* f) {
    return ftell(host_stream(f));
}
static void PLK_ENTRY m_rewind(FILE* f) {
    rewind(host_stream(f));
}
static int PLK_ENTRY m_fileno(FILE* f) {
    return fileno(host_stream(f));
}
static FILE* PLK_ENTRY m_freopen(const char* path, const char* mode, FILE* f) {
    return freopen(path, mode, host_stream(f));
}
static void PLK_ENTRY m_lock_file(FILE* f) {
    flockfile(host_stream(f));
}
static void PLK_ENTRY m_unlock_file(FILE* f) {
    funlockfile(host_stream(f));
}
/* The module's fpos_t is a 64-bit offset. */
static int PLK_ENTRY m_fgetpos(FILE* f, int64_t* position) {
    off_t at = ftello(host_stream(f));
    if (at < 0) return -1;
    *position = at;
    return 0;
}
static int PLK_ENTRY m_fsetpos(FILE* f, const int64_t* position) {
    if ((off_t)*position != *position) {
        errno = EINVAL;
        return -1;
    }
    return fseeko(host_stream(f), (off_t)*position, SEEK_SET);
}
/* The module's modes: _IOFBF 0, _IOLBF 0x40, _IONBF 4. */
static int PLK_ENTRY m_setvbuf(FILE* f, char* buffer, int mode, size_t size) {
    int host_mode = mode == 0 ? _IOFBF : mode == 0x40 ? _IOLBF : mode == 4 ? _IONBF : -1;
    if (host_mode == -1) {
        errno = EINVAL;
        return -1;
    }
    return setvbuf(host_stream(f), buffer, host_mode, size);
}
static void PLK_ENTRY m_setbuf(FILE* f, char* buffer) {
    setbuf(host_stream(f), buffer);
}

/* ---- errno: the host's own cell, so that the host's routines set what the module reads ---- */
static int* PLK_ENTRY m_errno(void) {
    return &errno;
}

/* ---- ctype: the "C" locale's classification table in the module's layout ---- */
enum {
    ct_upper = 0x1,
    ct_lower = 0x2,
    ct_digit = 0x4,
    ct_space = 0x8,
    ct_punct = 0x10,
    ct_control = 0x20,
    ct_blank = 0x40,
    ct_hex = 0x80,
    ct_alpha = 0x100,
};
/* Entry 0 is EOF's: the table the module sees starts at entry 1. */
static unsigned short ctype_entries[257];
static unsigned short* pctype = ctype_entries + 1;
static int mb_cur_max = 1;

static unsigned short c_locale_class(int c) {
    unsigned short f = 0;
    if (c >= 'A' && c <= 'Z') f |= ct_upper | ct_alpha;
    if (c >= 'a' && c <= 'z') f |= ct_lower | ct_alpha;
    if (c >= '0' && c <= '9') f |= ct_digit | ct_hex;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) f |= ct_hex;
    if (c == ' ' || (c >= '\t' && c <= '\r')) f |= ct_space;
    if (c == ' ' || c == '\t') f |= ct_blank;
    if (c < 0x20 || c == 0x7F) f |= ct_control;
    if (c > 0x20 && c < 0x7F && !(f & (ct_alpha | ct_digit))) f |= ct_punct;
    return f;
}

__attribute__((constructor)) static void fill_ctype(void) {
    for (int c = 0; c < 256; ++c) pctype[c] = c < 0x80 ? c_locale_class(c) : 0;
}

static unsigned short* PLK_ENTRY m_pctype_func(void) {
    return pctype;
}
static unsigned short** PLK_ENTRY m_p_pctype(void) {
    return &pctype;
}
static int PLK_ENTRY m_mb_cur_max_func(void) {
    return mb_cur_max;
}
static int PLK_ENTRY m_isctype(int c, int mask) {
    return c >= -1 && c < 256 ? pctype[c] & mask : 0;
}
static int PLK_ENTRY m_unchecked_toupper(int c) {
    return c - 'a' + 'A';
}
static int PLK_ENTRY m_unchecked_tolower(int c) {
    return c - 'A' + 'a';
}

/* ---- setjmp/longjmp: the module's jmp_buf holds 16 words; these keep ebx, esi, edi, ebp, the
 * stack pointer after the return and the return address in its first six. ---- */
extern int plk_module_setjmp(void* buffer, ...);
extern void plk_module_longjmp(void* buffer, int value) __attribute__((noreturn));
__asm__(
    ".text\n"
    ".globl plk_module_setjmp\n"
    ".hidden plk_module_setjmp\n"
    ".type plk_module_setjmp, @function\n"
    "plk_module_setjmp:\n"
    "\tmovl 4(%esp), %edx\n"
    "\tmovl %ebx, 0(%edx)\n"
    "\tmovl %esi, 4(%edx)\n"
    "\tmovl %edi, 8(%edx)\n"
    "\tmovl %ebp, 12(%edx)\n"
    "\tleal 4(%esp), %ecx\n"
    "\tmovl %ecx, 16(%edx)\n"
    "\tmovl (%esp), %ecx\n"
    "\tmovl %ecx, 20(%edx)\n"
    "\txorl %eax, %eax\n"
    "\tret\n"
    ".size plk_module_setjmp, .-plk_module_setjmp\n"
    ".globl plk_module_longjmp\n"
    ".hidden plk_module_longjmp\n"
    ".type plk_module_longjmp, @function\n"
    "plk_module_longjmp:\n"
    "\tmovl 4(%esp), %edx\n"
    "\tmovl 8(%esp), %eax\n"
    "\ttestl %eax, %eax\n"
    "\tjnz 1f\n"
    "\tincl %eax\n"
    "1:\n"
    "\tmovl 0(%edx), %ebx\n"
    "\tmovl 4(%edx), %esi\n"
    "\tmovl 8(%edx), %edi\n"
    "\tmovl 12(%edx), %ebp\n"
    "\tmovl 16(%edx), %esp\n"
    "\tjmp *20(%edx)\n"
    ".size plk_module_longjmp, .-plk_module_longjmp\n");

/* ---- Time: 32-bit time values (and the 64-bit ones), the module's 36-byte struct tm
 * (module_tm), clock() in thousandths of a second ---- */
static module_tm broken_down; /* what localtime and gmtime return */

static void to_module_tm(const struct tm* h, module_tm* m) {
    *m = (module_tm){h->tm_sec,  h->tm_min,  h->tm_hour, h->tm_mday, h->tm_mon,
                     h->tm_year, h->tm_wday, h->tm_yday, h->tm_isdst};
}

struct tm to_host_tm(const module_tm* m) {
    struct tm h;
    memset(&h, 0, sizeof h);
    h.tm_sec = m->sec;
    h.tm_min = m->min;
    h.tm_hour = m->hour;
    h.tm_mday = m->mday;
    h.tm_mon = m->mon;
    h.tm_year = m->year;
    h.tm_wday = m->wday;
    h.tm_yday = m->yday;
    h.tm_isdst = m->isdst;
    /* The zone's name and offset, for %z and %Z: those of local time at that moment. */
    struct tm probe = h;
    if (mktime(&probe) != (time_t)-1) {
        h.tm_gmtoff = probe.tm_gmtoff;
        h.tm_zone = probe.tm_zone;
    } else {
        h.tm_zone = "";
    }
    return h;
}

/* A 64-bit time value the host's time_t holds, or -1 with errno set. */
static int host_time(int64_t value, time_t* t) {
    *t = (time_t)value;
    if ((int64_t)*t == value) return 0;
    errno = EOVERFLOW;
    return -1;
}

static module_tm* broken_down_time(int64_t value, int local, module_tm* out) {
    time_t t;
    struct tm h;
    if (host_time(value, &t) != 0 || (local ? localtime_r(&t, &h) : gmtime_r(&t, &h)) == NULL)
        return NULL;
    to_module_tm(&h, out);
    return out;
}

static int32_t PLK_ENTRY m_time32(int32_t* out) {
    int32_t t = (int32_t)time(NULL);
    if (out) *out = t;
    return t;
}
static int64_t PLK_ENTRY m_time64(int64_t* out) {
    int64_t t = (int64_t)time(NULL);
    if (out) *out = t;
    return t;
}
static module_tm* PLK_ENTRY m_localtime32(const int32_t* t) {
    return broken_down_time(*t, 1, &broken_down);
}
static module_tm* PLK_ENTRY m_localtime64(const int64_t* t) {
    return broken_down_time(*t, 1, &broken_down);
}
static module_tm* PLK_ENTRY m_gmtime32(const int32_t* t) {
    return broken_down_time(*t, 0, &broken_down);
}
static module_tm* PLK_ENTRY m_gmtime64(const int64_t* t) {
    return broken_down_time(*t, 0, &broken_down);
}
static int PLK_ENTRY m_localtime32_s(module_tm* out, const int32_t* t) {
    return out && t && broken_down_time(*t, 1, out) ? 0 : EINVAL;
}
static int PLK_ENTRY m_localtime64_s(module_tm* out, const int64_t* t) {
    return out && t && broken_down_time(*t, 1, out) ? 0 : EINVAL;
}
static int PLK_ENTRY m_gmtime32_s(module_tm* out, const int32_t* t) {
    return out && t && broken_down_time(*t, 0, out) ? 0 : EINVAL;
}
static int PLK_ENTRY m_gmtime64_s(module_tm* out, const int64_t* t) {
    return out && t && broken_down_time(*t, 0, out) ? 0 : EINVAL;
}
/* mktime and timegm normalise the fields they are given, as the host's do. */
static int64_t module_mktime(module_tm* m, int local) {
    struct tm h = to_host_tm(m);
    time_t t = local ? mktime(&h) : timegm(&h);
    if (t != (time_t)-1) to_module_tm(&h, m);
    return (int64_t)t;
}
static int32_t PLK_ENTRY m_mktime32(module_tm* m) {
    int64_t t = module_mktime(m, 1);
    return t == (int32_t)t ? (int32_t)t : -1;
}
static int64_t PLK_ENTRY m_mktime64(module_tm* m) {
    return module_mktime(m, 1);
}
static int32_t PLK_ENTRY m_mkgmtime32(module_tm* m) {
    int64_t t = module_mktime(m, 0);
    return t == (int32_t)t ? (int32_t)t : -1;
}
static int64_t PLK_ENTRY m_mkgmtime64(module_tm* m) {
    return module_mktime(m, 0);
}
static double PLK_ENTRY m_difftime32(int32_t end, int32_t start) {
    return (double)end - (double)start;
}
static double PLK_ENTRY m_difftime64(int64_t end, int64_t start) {
    return (double)(end - start);
}
static char* PLK_ENTRY m_asctime(const module_tm* m) {
    struct tm h = to_host_tm(m);
    return asctime(&h);
}
static char* PLK_ENTRY m_ctime32(const int32_t* t) {
    time_t host = *t;
    return ctime(&host);
}
static char* PLK_ENTRY m_ctime64(const int64_t* t) {
    time_t host;
    return host_time(*t, &host) == 0 ? ctime(&host) : NULL;
}
static size_t PLK_ENTRY m_strftime(char* buffer, size_t size, const char* format,
                                   const module_tm* m) {
    struct tm h = to_host_tm(m);
    return strftime(buffer, size, format, &h);
}
/* CLOCKS_PER_SEC is 1000 for the module. */
static int32_t PLK_ENTRY m_clock(void) {
    clock_t c = clock();
    return c == (clock_t)-1 ? -1 : (int32_t)(c / (CLOCKS_PER_SEC / 1000));
}

/* ---- stdlib ---- */
/* div_t and ldiv_t come back in eax (quotient) and edx (remainder). */
static int64_t PLK_ENTRY m_div(int32_t a, int32_t b) {
    div_t d = div(a, b);
    return (int64_t)((uint64_t)(uint32_t)d.rem << 32 | (uint32_t)d.quot);
}
/* lldiv_t through the pointer the caller passes first, which the caller removes. */
static void* PLK_ENTRY m_lldiv(lldiv_t* out, long long a, long long b) {
    *out = lldiv(a, b);
    return out;
}
/* RAND_MAX is 0x7FFF for the module. */
static int PLK_ENTRY m_rand(void) {
    return rand() >> 16;
}
/* The module's signal numbers: those of SIGINT, SIGILL, SIGFPE, SIGSEGV and SIGTERM are the
 * host's; SIGABRT is 22 (and 6). */
static int PLK_ENTRY m_raise(int signal_number) {
    switch (signal_number) {
        case 2:
        case 4:
        case 8:
        case 11:
        case 15:
            return raise(signal_number);
        case 6:
        case 22:
            return raise(SIGABRT);
        default:
            errno = EINVAL;
            return -1;
    }
}
/* The module's categories: LC_ALL 0, LC_COLLATE 1, LC_CTYPE 2, LC_MONETARY 3, LC_NUMERIC 4,
 * LC_TIME 5. */
static char* PLK_ENTRY m_setlocale(int category, const char* locale) {
    static const int host[] = {LC_ALL, LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_NUMERIC, LC_TIME};
    if (category < 0 || category > 5) return NULL;
    return setlocale(host[category], locale);
}

/* ---- struct _stat64: 56 bytes, 16-bit inode, link count and ids, 64-bit size and times;
 * the mode's file types those of the host, its permissions the owner's, repeated ---- */
enum {
    stat_dev = 0,
    stat_ino = 4,
    stat_mode = 6,
    stat_nlink = 8,
    stat_uid = 10,
    stat_gid = 12,
    stat_rdev = 16,
    stat_size = 24,
    stat_atime = 32,
    stat_mtime = 40,
    stat_ctime = 48,
    module_stat_size = 56,
};

static void store_u16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void store_u64(uint8_t* p, uint64_t v) {
    store_u32(p, (uint32_t)v);
    store_u32(p + 4, (uint32_t)(v >> 32));
}

static int module_stat(int status, const struct stat* h, uint8_t* out) {
    if (status != 0) return -1;
    memset(out, 0, module_stat_size);
    mode_t type = h->st_mode & S_IFMT;
    uint16_t mode = type == S_IFDIR || type == S_IFCHR || type == S_IFIFO || type == S_IFREG
                        ? (uint16_t)type
                        : 0;
    uint16_t owner = (uint16_t)(h->st_mode & 0700);
    mode |= owner | owner >> 3 | owner >> 6;
    store_u32(out + stat_dev, (uint32_t)h->st_dev);
    store_u16(out + stat_ino, (uint16_t)h->st_ino);
    store_u16(out + stat_mode, mode);
    store_u16(out + stat_nlink, (uint16_t)h->st_nlink);
    store_u16(out + stat_uid, (uint16_t)h->st_uid);
    store_u16(out + stat_gid, (uint16_t)h->st_gid);
    store_u32(out + stat_rdev, (uint32_t)h->st_rdev);
    store_u64(out + stat_size, (uint64_t)h->st_size);
    store_u64(out + stat_atime, (uint64_t)(int64_t)h->st_atime);
    store_u64(out + stat_mtime, (uint64_t)(int64_t)h->st_mtime);
    store_u64(out + stat_ctime, (uint64_t)(int64_t)h->st_ctime);
    return 0;
}
static int PLK_ENTRY m_fstat64(int fd, uint8_t* out) {
    struct stat h;
    return module_stat(fstat(fd, &h), &h, out);
}
static int PLK_ENTRY m_stat64(const char* path, uint8_t* out) {
    struct stat h;
    return module_stat(stat(path, &h), &h, out);
}

/* rand_s: 32 random bits from the host's generator; 0 or the error number. */
static int PLK_ENTRY m_rand_s(unsigned* out) {
    if (out == NULL) return EINVAL;
    return getrandom(out, sizeof *out, 0) == (ssize_t)sizeof *out ? 0 : errno;
}

static const plk_symbol c_runtime[] = {
    {"___acrt_iob_func", (void*)acrt_iob_func},
    {"___iob_func", (void*)iob_func},
    {"__iob", iob_records},
    {"___mingw_vfprintf", (void*)m_vfprintf},
    {"___mingw_fprintf", (void*)m_fprintf},
    {"___mingw_vprintf", (void*)m_vprintf},
    {"___mingw_printf", (void*)m_printf},
    {"___mingw_vsprintf", (void*)m_vsprintf},
    {"___mingw_sprintf", (void*)m_sprintf},
    {"___mingw_vsnprintf", (void*)m_vsnprintf},
    {"___mingw_snprintf", (void*)m_snprintf},
    {"___mingw_vasprintf", (void*)m_vasprintf},
    {"___mingw_asprintf", (void*)m_asprintf},
    {"___mingw_vfscanf", (void*)m_vfscanf},
    {"___mingw_fscanf", (void*)m_fscanf},
    {"___mingw_vscanf", (void*)m_vscanf},
    {"___mingw_scanf", (void*)m_scanf},
    {"___mingw_vsscanf", (void*)m_vsscanf},
    {"___mingw_sscanf", (void*)m_sscanf},
    {"___mingw_strtod", (void*)strtod},
    {"___mingw_strtof", (void*)strtof},
    {"___mingw_strtold", (void*)strtold},
    {"___strtod", (void*)strtod},
    {"_vfprintf", (void*)m_vfprintf},
    {"_fprintf", (void*)m_fprintf},
    {"_vfscanf", (void*)m_vfscanf},
    {"_fscanf", (void*)m_fscanf},
    {"__vsnprintf", (void*)m_legacy_vsnprintf},
    {"__snprintf", (void*)m_legacy_snprintf},
    {"__vscprintf", (void*)m_vscprintf},
    {"_fputc", (void*)m_fputc},
    {"_putc", (void*)m_fputc},
    {"_fputs", (void*)m_fputs},
    {"_fwrite", (void*)m_fwrite},
    {"_fflush", (void*)m_fflush},
    {"_fgetc", (void*)m_fgetc},
    {"_getc", (void*)m_fgetc},
    {"_ungetc", (void*)m_ungetc},
    {"_fgets", (void*)m_fgets},
    {"_fread", (void*)m_fread},
    {"_feof", (void*)m_feof},
    {"_ferror", (void*)m_ferror},
    {"_clearerr", (void*)m_clearerr},
    {"_fclose", (void*)m_fclose},
    {"_fseek", (void*)m_fseek},
    {"_ftell", (void*)m_ftell},
    {"_rewind", (void*)m_rewind},
    {"_fileno", (void*)m_fileno},
    {"__fileno", (void*)m_fileno},
    {"_freopen", (void*)m_freopen},
    {"__lock_file", (void*)m_lock_file},
    {"__unlock_file", (void*)m_unlock_file},
    {"_fgetpos", (void*)m_fgetpos},
    {"_fsetpos", (void*)m_fsetpos},
    {"_setvbuf", (void*)m_setvbuf},
    {"_setbuf", (void*)m_setbuf},
    {"__errno", (void*)m_errno},
    {"___pctype_func", (void*)m_pctype_func},
    {"___p__pctype", (void*)m_p_pctype},
    {"__pctype", &pctype},
    {"___mb_cur_max_func", (void*)m_mb_cur_max_func},
    {"____mb_cur_max_func", (void*)m_mb_cur_max_func},
    {"___mb_cur_max", &mb_cur_max},
    {"__isctype", (void*)m_isctype},
    {"__toupper", (void*)m_unchecked_toupper},
    {"__tolower", (void*)m_unchecked_tolower},
    {"__fstat64", (void*)m_fstat64},
    {"__stat64", (void*)m_stat64},
    {"_rand_s", (void*)m_rand_s},
    {"__setjmp3", (void*)plk_module_setjmp},
    {"__setjmp", (void*)plk_module_setjmp},
    {"_setjmp", (void*)plk_module_setjmp},
    {"___mingw_setjmp", (void*)plk_module_setjmp},
    {"_longjmp", (void*)plk_module_longjmp},
    {"__longjmp", (void*)plk_module_longjmp},
    {"___mingw_longjmp", (void*)plk_module_longjmp},
    {"__time32", (void*)m_time32},
    {"_time", (void*)m_time32},
    {"__time64", (void*)m_time64},
    {"__localtime32", (void*)m_localtime32},
    {"_localtime", (void*)m_localtime32},
    {"__localtime64", (void*)m_localtime64},
    {"__gmtime32", (void*)m_gmtime32},
    {"_gmtime", (void*)m_gmtime32},
    {"__gmtime64", (void*)m_gmtime64},
    {"__localtime32_s", (void*)m_localtime32_s},
    {"__localtime64_s", (void*)m_localtime64_s},
    {"__gmtime32_s", (void*)m_gmtime32_s},
    {"__gmtime64_s", (void*)m_gmtime64_s},
    {"__mktime32", (void*)m_mktime32},
    {"_mktime", (void*)m_mktime32},
    {"__mktime64", (void*)m_mktime64},
    {"__mkgmtime32", (void*)m_mkgmtime32},
    {"__mkgmtime", (void*)m_mkgmtime32},
    {"__mkgmtime64", (void*)m_mkgmtime64},
    {"__difftime32", (void*)m_difftime32},
    {"_difftime", (void*)m_difftime32},
    {"__difftime64", (void*)m_difftime64},
    {"_asctime", (void*)m_asctime},
    {"__ctime32", (void*)m_ctime32},
    {"_ctime", (void*)m_ctime32},
    {"__ctime64", (void*)m_ctime64},
    {"_strftime", (void*)m_strftime},
    {"_clock", (void*)m_clock},
    {"_div", (void*)m_div},
    {"_ldiv", (void*)m_div},
    {"_lldiv", (void*)m_lldiv},
    {"_imaxdiv", (void*)m_lldiv},
    {"_rand", (void*)m_rand},
    {"_raise", (void*)m_raise},
    {"_setlocale", (void*)m_setlocale},
    /* The older run time's names of POSIX routines. */
    {"__strdup", (void*)strdup},
    {"__stricmp", (void*)strcasecmp},
    {"__strnicmp", (void*)strncasecmp},
    {"__isatty", (void*)isatty},
    {"__unlink", (void*)unlink},
    {"__getpid", (void*)getpid},
    {NULL, NULL},
};

void* c_runtime_symbol(const char* name) {
    return symbol_in_table(c_runtime, name);
}

/* Names the host has, by name, with another ABI, and nothing above converts. */
static const char* const refused[] = {
    "__filbuf",    "__flsbuf", /* the older run time's stream buffers */
    "_signal",                 /* other signal numbers, handed to the handler as well */
    "_localeconv",             /* struct lconv */
    "_stat",       "_fstat",       "__stat",      "__fstat",      "__stat32", "__fstat32",
    "__stat32i64", "__fstat32i64", "__stat64i32", "__fstat64i32", /* struct stat: _stat64 and
                                                                     _fstat64 are converted */
    NULL,
};

/* Routines of wchar_t (2 bytes for the module, 4 on the host) and mbstate_t, by the beginning
 * of their names behind one underscore. */
static const char* const wide_prefixes[] = {
    "wcs",      "wmem",      "isw",       "tow",        "mbs",       "mbr",        "mbtowc",
    "wctomb",   "wcrtomb",   "btowc",     "wctob",      "fgetw",     "fputw",      "getwc",
    "putwc",    "ungetwc",   "wprintf",   "wscanf",     "fwprintf",  "fwscanf",    "swprintf",
    "swscanf",  "vwprintf",  "vwscanf",   "vfwprintf",  "vfwscanf",  "vswprintf",  "vswscanf",
    "_mingw_w", "_mingw_vw", "_mingw_fw", "_mingw_vfw", "_mingw_sw", "_mingw_vsw", NULL,
};

int c_runtime_refuses(const char* name) {
    for (const char* const* r = refused; *r != NULL; ++r)
        if (strcmp(*r, name) == 0) return 1;
    if (name[0] != '_') return 0;
    for (const char* const* p = wide_prefixes; *p != NULL; ++p)
        if (strncmp(name + 1, *p, strlen(*p)) == 0) return 1;
    return 0;
}
