/* plkrun [-v] [-l LIBRARY]... MODULE [SYMBOL[:INT...]]...: loads a module, calls exports with
 * integer arguments, prints each result on a line and unloads the module. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include "companion_frames.h"
#include "companion_lines.h"
#include "debugger_list.h"
#include "plk_loader.h"
#include "plk_version_notice.h"

static const char help[] =
    "Usage: plkrun [-v] [-l LIBRARY]... MODULE [SYMBOL[:INT...]]...\n"
    "Load the extended PLK module MODULE on this machine, call each SYMBOL (an export; a name\n"
    "not found is tried once more with a leading underscore) with the 32-bit integer arguments\n"
    "that follow it after colons, print each result on a line of its own and unload the module;\n"
    "a tool for trying modules on the build machine, not the target system's loader. C++ names\n"
    "never bind to the host's: a C++ module carries its own C++ library\n\n"
    "-l LIBRARY\tLoad the shared library first, so that its symbols are the host's too:\n"
    "\t\ta path, a name as dlopen finds it, or NAME for libNAME.so* (repeatable)\n"
    "-v\t\tShow the load address and where each symbol was bound\n"
    "-h, --help\tShow this help\n"
    "--version\tShow the version\n";

/* Messages on standard error, with control bytes in names shown as \ooo. */
static void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = NULL;
    if (vasprintf(&text, format, args) < 0) text = NULL;
    va_end(args);
    fputs("plkrun: ", stderr);
    for (const unsigned char* p = (const unsigned char*)(text ? text : "out of memory"); *p; ++p)
        if (*p < 0x20 || *p == 0x7F)
            fprintf(stderr, "\\%03o", *p);
        else
            fputc(*p, stderr);
    fputc('\n', stderr);
    free(text);
}

// `word` points into argv, while `name` and `arguments` are owned and freed by free_request.
// `function` stays NULL until run looks the name up.
typedef struct call {
    const char* word;
    char* name;
    int32_t* arguments;
    size_t count;
    void* function;
} call;

/* Decimal, 0x hex or 0 octal; from -2^31 to 2^32 - 1, kept as 32 bits; nothing else in the text,
 * not even blanks. */
static int parse_int32(const char* text, int32_t* value) {
    char* end = NULL;
    errno = 0;
    if (text[strcspn(text, " \t\n\v\f\r")] != '\0') return -1;
    long long parsed = strtoll(text, &end, 0);
    if (*text == '\0' || *end != '\0' || errno != 0 || parsed < -2147483648LL ||
        parsed > 4294967295LL)
        return -1;
    *value = (int32_t)(uint32_t)parsed;
    return 0;
}

/* True for text that strtoll reads as octal: a 0 followed by digits. */
static int looks_octal(const char* text) {
    if (*text == '-' || *text == '+') ++text;
    return text[0] == '0' && text[1] >= '0' && text[1] <= '9';
}

static int parse_call(const char* word, call* c) {
    c->word = word;
    size_t length = strcspn(word, ":");
    c->name = strndup(word, length);
    size_t colons = 0;
    for (const char* p = word; *p != '\0'; ++p) colons += *p == ':';
    c->arguments = calloc(colons ? colons : 1, sizeof *c->arguments);
    if (c->name == NULL || c->arguments == NULL) {
        say("out of memory");
        return -1;
    }
    if (length == 0) {
        say("`%s' names no symbol", word);
        return -1;
    }
    const char* p = word + length;
    while (*p == ':') {
        ++p;
        size_t n = strcspn(p, ":");
        char* text = strndup(p, n);
        int bad = text == NULL || parse_int32(text, &c->arguments[c->count]) != 0;
        if (bad)
            say("`%s': `%s' is not a 32-bit integer%s", word, text ? text : "",
                text && looks_octal(text) ? " (a leading 0 means octal)" : "");
        free(text);
        if (bad) return -1;
        ++c->count;
        p += n;
    }
    return 0;
}

static void* find_export(const plk_module* module, const char* name) {
    void* address = plk_export(module, name);
    // The exact name wins, and a name that already starts with an underscore gets no second try.
    if (address != NULL || name[0] == '_') return address;
    char* underscored = malloc(strlen(name) + 2);
    if (underscored == NULL) return NULL;
    underscored[0] = '_';
    strcpy(underscored + 1, name);
    address = plk_export(module, underscored);
    free(underscored);
    return address;
}

/* ---- Libraries ---- */

/* The folders of 32-bit libraries, after those of LD_LIBRARY_PATH. */
static const char* const library_folders[] = {
    "/usr/local/lib/i386-linux-gnu",
    "/lib/i386-linux-gnu",
    "/usr/lib/i386-linux-gnu",
    "/usr/local/lib32",
    "/lib32",
    "/usr/lib32",
    NULL,
};

/* An entry of a folder that may be libNAME: `lib` NAME `.so`, with a version or without. */
typedef struct candidate {
    char* path;
    size_t length;
    int versioned;
} candidate;

static int by_preference(const void* a, const void* b) {
    const candidate *x = a, *y = b;
    /* A versioned name first (the bare .so is often a linker script), the shortest first. */
    if (x->versioned != y->versioned) return y->versioned - x->versioned;
    if (x->length != y->length) return x->length < y->length ? -1 : 1;
    return strcmp(x->path, y->path);
}

/* Opens libNAME.so* from `folder`: 1 when one loads, 0 when none is there, -1 when those there
 * do not load (the first one's reason in `*reason`). */
static int open_from_folder(const char* folder, const char* name, char** reason) {
    DIR* dir = opendir(folder);
    if (dir == NULL) return 0;
    char* stem = NULL;
    if (asprintf(&stem, "lib%s.so", name) < 0) {
        closedir(dir);
        return 0;
    }
    size_t stem_length = strlen(stem), count = 0, capacity = 0;
    candidate* found = NULL;
    for (struct dirent* e; (e = readdir(dir)) != NULL;) {
        if (strncmp(e->d_name, stem, stem_length) != 0 ||
            (e->d_name[stem_length] != '\0' && e->d_name[stem_length] != '.'))
            continue;
        if (count == capacity) {
            capacity = capacity ? 2 * capacity : 4;
            candidate* grown = realloc(found, capacity * sizeof *grown);
            if (grown == NULL) break;
            found = grown;
        }
        char* path = NULL;
        if (asprintf(&path, "%s/%s", folder, e->d_name) < 0) break;
        found[count++] = (candidate){path, strlen(e->d_name), e->d_name[stem_length] == '.'};
    }
    closedir(dir);
    free(stem);
    if (count > 1) qsort(found, count, sizeof *found, by_preference);
    int status = 0;
    for (size_t i = 0; i < count && status != 1; ++i) {
        if (dlopen(found[i].path, RTLD_NOW | RTLD_GLOBAL) != NULL) {
            status = 1;
        } else if (status == 0) {
            status = -1;
            const char* why = dlerror();
            *reason = strdup(why ? why : found[i].path);
        }
    }
    for (size_t i = 0; i < count; ++i) free(found[i].path);
    free(found);
    return status;
}

/* -l NAME: a path or a name with .so as dlopen takes it, else libNAME.so* in the folders. */
static int load_library(const char* name) {
    if (strchr(name, '/') != NULL || strstr(name, ".so") != NULL) {
        if (dlopen(name, RTLD_NOW | RTLD_GLOBAL) != NULL) return 0;
        say("cannot load library `%s': %s", name, dlerror());
        return -1;
    }
    char* searched = NULL;
    size_t searched_length = 0;
    FILE* list = open_memstream(&searched, &searched_length);
    char* reason = NULL;
    int status = 0;
    const char* path_list = getenv("LD_LIBRARY_PATH");
    for (const char* p = path_list ? path_list : ""; status == 0 && *p != '\0';) {
        size_t length = strcspn(p, ":");
        char* folder = strndup(p, length);
        if (folder != NULL && length > 0) {
            if (list) fprintf(list, "%s%s", ftell(list) > 0 ? ", " : "", folder);
            status = open_from_folder(folder, name, &reason);
        }
        free(folder);
        p += length + (p[length] == ':');
    }
    for (const char* const* f = library_folders; status == 0 && *f != NULL; ++f) {
        if (list) fprintf(list, "%s%s", ftell(list) > 0 ? ", " : "", *f);
        status = open_from_folder(*f, name, &reason);
    }
    if (list) fclose(list);
    if (status == 0)
        say("cannot find library `-l%s': no lib%s.so* in %s", name, name,
            searched ? searched : "the library folders");
    else if (status < 0)
        say("cannot load library `-l%s': %s", name, reason);
    free(reason);
    free(searched);
    return status == 1 ? 0 : -1;
}

/* ---- What the command line asks for ---- */
typedef struct request {
    const char** libraries;
    size_t library_count;
    const char* path;
    call* calls;
    size_t call_count;
} request;

static void free_request(request* r) {
    // `calls` is still NULL when parsing stopped at an option. `call_count` covers only the
    // entries parse_call has worked on.
    for (size_t i = 0; r->calls != NULL && i < r->call_count; ++i) {
        free(r->calls[i].name);
        free(r->calls[i].arguments);
    }
    free(r->calls);
    free(r->libraries);
}

/* Fills `r`; returns -1 when the run goes on, else the status to end with. */
static int parse_arguments(int argc, char** argv, request* r) {
    r->libraries = calloc((size_t)argc, sizeof *r->libraries);
    if (r->libraries == NULL) {
        say("out of memory");
        return 1;
    }
    int first = 1;
    for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0'; ++first) {
        const char* option = argv[first];
        if (strcmp(option, "-h") == 0 || strcmp(option, "--help") == 0) {
            fputs(help, stdout);
            return 0;
        }
        if (strcmp(option, "--version") == 0) {
            fputs("plkrun " PLK_VERSION "\n" PLK_VERSION_NOTICE, stdout);
            return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
        }
        if (strcmp(option, "--") == 0) {
            ++first;
            break;
        }
        if (strcmp(option, "-v") == 0) {
            setenv("PLK_DEBUG", "bindings", 1);
            continue;
        }
        if (strncmp(option, "-l", 2) == 0) {
            const char* name = option[2] != '\0'  ? option + 2
                               : first + 1 < argc ? argv[++first]
                                                  : NULL;
            if (name == NULL || *name == '\0') {
                say("option `-l' requires an argument (-h for help)");
                return 2;
            }
            r->libraries[r->library_count++] = name;
            continue;
        }
        say("unknown option `%s' (-h for help)", option);
        return 2;
    }
    if (first >= argc) {
        say("no PLK module name given (-h for help)");
        return 2;
    }
    r->path = argv[first];
    size_t count = (size_t)(argc - first - 1);
    r->calls = calloc(count ? count : 1, sizeof *r->calls);
    if (r->calls == NULL) {
        say("out of memory");
        return 1;
    }
    for (; r->call_count < count; ++r->call_count)
        if (parse_call(argv[first + 1 + (int)r->call_count], &r->calls[r->call_count]) != 0) {
            ++r->call_count;  // its parts are freed with the others
            return 2;
        }
    return -1;
}

/* ---- A fatal signal in the module's code ----
 * One line: the module, the routine or call, the signal and where in the module it happened;
 * then the signal ends plkrun as it would have without the handler. Only async-signal-safe
 * calls: the line is put together by hand and written with write(2). */
static const char* volatile running_call; /* the export being called, or NULL */
static const char* volatile main_module;  /* its path */

typedef struct line {
    char text[1024];
    size_t length;
} line;

static void put_text(line* l, const char* s, int escape) {
    for (; *s && l->length + 4 < sizeof l->text; ++s) {
        unsigned char c = (unsigned char)*s;
        if (escape && (c < 0x20 || c == 0x7F)) {
            l->text[l->length++] = '\\';
            l->text[l->length++] = (char)('0' + (c >> 6));
            l->text[l->length++] = (char)('0' + ((c >> 3) & 7));
            l->text[l->length++] = (char)('0' + (c & 7));
        } else {
            l->text[l->length++] = (char)c;
        }
    }
}

static void put_decimal(line* l, uint32_t value) {
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && l->length + 1 < sizeof l->text) l->text[l->length++] = digits[--n];
}

static void put_hex(line* l, uintptr_t value) {
    char digits[2 * sizeof value + 1];
    size_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0);
    put_text(l, "0x", 0);
    while (n > 0 && l->length + 1 < sizeof l->text) l->text[l->length++] = digits[--n];
}

/* The module's debug companion, read before any call, so that the report can name the function
 * and source line of a fault. */
static const plk_module* described_module;
static companion described;

static void read_companion(const plk_module* module) {
    const char* path = module_companion(plk_base(module));
    FILE* file = path ? fopen(path, "rb") : NULL;
    if (file == NULL) return;
    struct stat info;
    uint8_t* bytes = NULL;
    if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        (uint64_t)info.st_size < SIZE_MAX) {
        size_t size = (size_t)info.st_size;
        bytes = malloc(size);
        if (bytes != NULL && fread(bytes, 1, size, file) == size &&
            companion_open(bytes, size, &described) == 0) {
            described_module = module;
            bytes = NULL; /* kept to the end of the process */
        }
    }
    free(bytes);
    fclose(file);
}

/* " NAME at FILE:LINE" for `offset` of the described module: what the companion knows of it. */
static void put_source_place(line* l, uint32_t offset) {
    size_t length = 0;
    const char* function = companion_function(&described, offset, &length);
    char name[256];
    if (function != NULL) {
        if (length >= sizeof name) length = sizeof name - 1;
        memcpy(name, function, length);
        name[length] = '\0';
        put_text(l, " ", 0);
        put_text(l, name, 1);
    }
    const char* file = NULL;
    uint32_t source_line = 0;
    if (companion_line(&described, offset, &file, &length, &source_line) == 0) {
        if (length >= sizeof name) length = sizeof name - 1;
        memcpy(name, file, length);
        name[length] = '\0';
        put_text(l, function != NULL ? " at " : " ", 0);
        put_text(l, name, 1);
        put_text(l, ":", 0);
        put_decimal(l, source_line);
    }
}

/* Reads a word of the process's own memory without faulting on a bad address. */
static int read_word(uint32_t address, uint32_t* word) {
    struct iovec local = {word, sizeof *word}, remote = {(void*)(uintptr_t)address, sizeof *word};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof *word;
}

enum { most_reported_callers = 8 };

/* The registers of the interrupted code, by their DWARF numbers. */
static frame_registers interrupted_registers(const ucontext_t* context) {
    static const int numbered[frame_register_count] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_UESP,
                                                       REG_EBP, REG_ESI, REG_EDI, REG_EIP};
    frame_registers regs;
    for (int k = 0; k < frame_register_count; ++k)
        regs.r[k] = (uint32_t)context->uc_mcontext.gregs[numbered[k]];
    return regs;
}

/* One step to the caller: by the module's frame table, else by the saved frame pointer (the
 * caller's frame pointer, then the return address, at the frame pointer). */
static int step_to_caller(frame_registers* regs, uint32_t base, int faulting) {
    if (companion_unwind(&described, base, regs, faulting, read_word) == 0) return 1;
    uint32_t frame = regs->r[frame_ebp], saved = 0, returned = 0;
    if (!read_word(frame, &saved) || !read_word(frame + 4, &returned) || saved <= frame) return 0;
    regs->r[frame_ebp] = saved;
    regs->r[frame_esp] = frame + 8;
    regs->r[frame_eip] = returned;
    return 1;
}

/* The fault's place, then its callers in the module, found through the frame table of the
 * companion (or the chain of saved frame pointers where it says nothing). */
static void put_source_places(line* l, const ucontext_t* context, const plk_module* holder,
                              uintptr_t at) {
    if (holder == NULL || holder != described_module) return;
    uint32_t base = (uint32_t)(uintptr_t)plk_base(holder), size = (uint32_t)plk_size(holder);
    size_t before = l->length;
    put_text(l, ":", 0);
    put_source_place(l, (uint32_t)(at - base));
    if (l->length == before + 1) {
        l->length = before;
        return;
    }
    frame_registers regs = interrupted_registers(context);
    for (int k = 0; k < most_reported_callers; ++k) {
        uint32_t stack = regs.r[frame_esp];
        if (!step_to_caller(&regs, base, k == 0)) break;
        uint32_t returned = regs.r[frame_eip];
        if (returned <= base || returned - base > size || regs.r[frame_esp] <= stack) break;
        put_text(l, k == 0 ? ", called from" : ", from", 0);
        put_source_place(l, returned - 1 - base);
    }
}

static const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGABRT:
            return "SIGABRT";
        case SIGSYS:
            return "SIGSYS";
        default:
            return "a signal";
    }
}

static const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS};

static void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
    (void)info;
    const char* routine = plk_running_routine();
    const char* called = running_call;
    if (routine != NULL || called != NULL) {
        uintptr_t at = (uintptr_t)((ucontext_t*)context)->uc_mcontext.gregs[REG_EIP];
        plk_module* holder = plk_module_at((const void*)at);
        line l = {.length = 0};
        put_text(&l, "plkrun: ", 0);
        put_text(&l, holder ? plk_path(holder) : main_module ? main_module : "?", 1);
        put_text(&l, ": ", 0);
        put_text(&l, signal_name(signal_number), 0);
        put_text(&l, " in ", 0);
        if (routine != NULL) {
            put_text(&l, routine, 0);
        } else {
            put_text(&l, "`", 0);
            put_text(&l, called, 1);
            put_text(&l, "'", 0);
        }
        if (holder != NULL) {
            put_text(&l, " at offset ", 0);
            put_hex(&l, at - (uintptr_t)plk_base(holder));
            put_source_places(&l, (const ucontext_t*)context, holder, at);
        } else {
            put_text(&l, ", at ", 0);
            put_hex(&l, at);
            put_text(&l, " outside the module", 0);
        }
        put_text(&l, "\n", 0);
        ssize_t ignored = write(STDERR_FILENO, l.text, l.length);
        (void)ignored;
    }
    /* The handler was reset on entry: the signal, raised again, ends the process on return. */
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

static void watch_fatal_signals(void) {
    static char alternate_stack[64 * 1024]; /* for a module that overflows the stack */
    stack_t stack = {.ss_sp = alternate_stack, .ss_size = sizeof alternate_stack, .ss_flags = 0};
    sigaltstack(&stack, NULL);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof fatal_signals / sizeof fatal_signals[0]; ++i)
        sigaction(fatal_signals[i], &action, NULL);
}

static int run(const request* r) {
    for (size_t i = 0; i < r->library_count; ++i)
        if (load_library(r->libraries[i]) != 0) return 1;
    main_module = r->path;
    /* Whole lines of the module's output reach a pipe even if its code then crashes. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    watch_fatal_signals();
    plk_module* module = plk_load(r->path, NULL);
    if (module == NULL) {
        say("%s", plk_last_error());
        return 1;
    }
    read_companion(module);
    for (size_t i = 0; i < r->call_count; ++i) {
        r->calls[i].function = find_export(module, r->calls[i].name);
        if (r->calls[i].function == NULL) {
            say("%s: no export `%s'", r->path, r->calls[i].name);
            plk_unload(module);
            return 1;
        }
    }
    for (size_t i = 0; i < r->call_count; ++i) {
        const call* c = &r->calls[i];
        fflush(stdout);
        running_call = c->name;
        int32_t result = plk_call(c->function, c->arguments, c->count);
        running_call = NULL;
        printf("%d\n", (int)result);
        fflush(stdout);
    }
    plk_unload(module);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        say("cannot write the results: %s", strerror(errno));
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    request r = {0};
    int status = parse_arguments(argc, argv, &r);
    // Only -1 leads to a run; 0 after the help text and the positive statuses go straight to the
    // exit.
    if (status < 0) status = run(&r);
    free_request(&r);
    return status;
}
