/* plkrun [-l LIBRARY]... MODULE [SYMBOL[:INT...]]...: loads a module, calls exports with
 * integer arguments, prints each result on a line and unloads the module. */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plk_loader.h"
#include "plk_version_notice.h"

static const char usage[] = "usage: plkrun [-l LIBRARY]... MODULE [SYMBOL[:INT...]]...\n";

static const char help[] =
    "usage: plkrun [-l LIBRARY]... MODULE [SYMBOL[:INT...]]...\n"
    "Loads the extended PLK module MODULE, calls each SYMBOL (an export, by its module name such\n"
    "as _add; a name not found is tried once more with a leading underscore) with the 32-bit\n"
    "integer arguments that follow it after colons, prints each result as a signed decimal on\n"
    "a line of its own, and unloads the module (running its _fini and atexit functions).\n"
    "Unresolved symbols bind to the host's symbols without their leading underscore.\n"
    "A tool for trying modules on the build machine, not the target system's loader.\n"
    "  -l LIBRARY  load the shared library first (e.g. libstdc++.so.6), so that its symbols\n"
    "              are the host's too; may be given again\n"
    "  -h, --help  show this help\n"
    "  --version   show the version\n";

typedef struct call {
    const char* word;
    char* name;
    int32_t* arguments;
    size_t count;
    void* function;
} call;

/* Decimal, 0x hex or 0 octal; from -2^31 to 2^32 - 1, kept as 32 bits. */
static int parse_int32(const char* text, int32_t* value) {
    char* end = NULL;
    errno = 0;
    long long parsed = strtoll(text, &end, 0);
    if (*text == '\0' || *end != '\0' || errno != 0 || parsed < -2147483648LL ||
        parsed > 4294967295LL)
        return -1;
    *value = (int32_t)(uint32_t)parsed;
    return 0;
}

static int parse_call(const char* word, call* c) {
    c->word = word;
    size_t length = strcspn(word, ":");
    c->name = strndup(word, length);
    size_t colons = 0;
    for (const char* p = word; *p != '\0'; ++p) colons += *p == ':';
    c->arguments = calloc(colons ? colons : 1, sizeof *c->arguments);
    if (c->name == NULL || c->arguments == NULL) {
        fprintf(stderr, "plkrun: out of memory\n");
        return -1;
    }
    if (length == 0) {
        fprintf(stderr, "plkrun: `%s' names no symbol\n", word);
        return -1;
    }
    const char* p = word + length;
    while (*p == ':') {
        ++p;
        size_t n = strcspn(p, ":");
        char* text = strndup(p, n);
        int bad = text == NULL || parse_int32(text, &c->arguments[c->count]) != 0;
        if (bad) fprintf(stderr, "plkrun: `%s': `%s' is not a 32-bit integer\n", word, text);
        free(text);
        if (bad) return -1;
        ++c->count;
        p += n;
    }
    return 0;
}

static void* find_export(const plk_module* module, const char* name) {
    void* address = plk_export(module, name);
    if (address != NULL || name[0] == '_') return address;
    char* underscored = malloc(strlen(name) + 2);
    if (underscored == NULL) return NULL;
    underscored[0] = '_';
    strcpy(underscored + 1, name);
    address = plk_export(module, underscored);
    free(underscored);
    return address;
}

/* Opens each library with its symbols global, so that modules bind to them. */
static int load_libraries(char** names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (dlopen(names[i], RTLD_NOW | RTLD_GLOBAL) == NULL) {
            fprintf(stderr, "plkrun: cannot load library `%s': %s\n", names[i], dlerror());
            return -1;
        }
    return 0;
}

/* What the command line asks for. */
typedef struct request {
    char** libraries;
    size_t library_count;
    const char* path;
    call* calls;
    size_t call_count;
} request;

static void free_request(request* r) {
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
        fprintf(stderr, "plkrun: out of memory\n");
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
        if (strncmp(option, "-l", 2) == 0 && (option[2] != '\0' || first + 1 < argc)) {
            r->libraries[r->library_count++] = option[2] != '\0' ? argv[first] + 2 : argv[++first];
            continue;
        }
        fprintf(stderr, "plkrun: unknown option `%s'\n%s", option, usage);
        return 2;
    }
    if (first >= argc) {
        fputs(usage, stderr);
        return 2;
    }
    r->path = argv[first];
    size_t count = (size_t)(argc - first - 1);
    r->calls = calloc(count ? count : 1, sizeof *r->calls);
    if (r->calls == NULL) {
        fprintf(stderr, "plkrun: out of memory\n");
        return 1;
    }
    for (; r->call_count < count; ++r->call_count)
        if (parse_call(argv[first + 1 + (int)r->call_count], &r->calls[r->call_count]) != 0) {
            ++r->call_count;  // its parts are freed with the others
            return 2;
        }
    return -1;
}

static int run(const request* r) {
    if (load_libraries(r->libraries, r->library_count) != 0) return 1;
    plk_module* module = plk_load(r->path, NULL);
    if (module == NULL) {
        fprintf(stderr, "plkrun: %s\n", plk_last_error());
        return 1;
    }
    for (size_t i = 0; i < r->call_count; ++i) {
        r->calls[i].function = find_export(module, r->calls[i].name);
        if (r->calls[i].function == NULL) {
            fprintf(stderr, "plkrun: `%s' has no export `%s'\n", r->path, r->calls[i].name);
            plk_unload(module);
            return 1;
        }
    }
    for (size_t i = 0; i < r->call_count; ++i) {
        const call* c = &r->calls[i];
        printf("%d\n", (int)plk_call(c->function, c->arguments, c->count));
        fflush(stdout);
    }
    plk_unload(module);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "plkrun: cannot write the results: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    request r = {0};
    int status = parse_arguments(argc, argv, &r);
    if (status < 0) status = run(&r);
    free_request(&r);
    return status;
}
