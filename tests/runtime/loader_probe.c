/* A 32-bit host for the loader's tests: loads a module in the way its options ask, calls
 * exports with integer arguments and prints what happens, one line at a time.
 *
 *   loader_probe [--table] [--register] [--unregister] [--twice [--keep-first]] [--watch STUB]
 *                [--library LIB]... [--parallel] [--cycles N] MODULE [SYMBOL[:INT...]]...
 *
 * With --twice the first copy is made inaccessible while the second runs, unless --keep-first
 * (the host's unwinder walks the frame tables of every copy that registered them). With
 * --parallel two host threads make each call at once, and one line gets both results. With
 * --cycles N the module is loaded, called and unloaded N times over.
 *
 * Modules reach the host's functions below by their names with an underscore in front. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "plk_loader.h"

#define HOST __attribute__((visibility("default"), force_align_arg_pointer))

HOST int triple(int x) {
    return 3 * x;
}
__attribute__((visibility("default"))) int data[4] = {1, 2, 3, 4};
HOST void record(int event) {
    printf("record %d\n", event);
    fflush(stdout);
}

static __attribute__((force_align_arg_pointer)) int table_triple(int x) {
    return 5 * x;
}
static int table_data[4] = {10, 20, 30, 40};
static __attribute__((force_align_arg_pointer)) int registered_triple(int x) {
    return 7 * x;
}

static const plk_symbol caller_table[] = {
    {"_triple", (void*)table_triple}, {"_data", table_data}, {NULL, NULL}};
static const plk_symbol registered_table[] = {{"_triple", (void*)registered_triple}, {NULL, NULL}};

static const void* last_jump_target; /* where a watched stub last led */

/* Prints where the stub's branch leads: a call within its module (the load entry), or a jump to
 * another module's export of the same name. */
static void watch(const plk_module* module, const char* stub_name) {
    const unsigned char* stub = plk_export(module, stub_name);
    if (stub == NULL || (stub[0] != 0xE8 && stub[0] != 0xE9)) {
        printf("watch: no branch\n");
        fflush(stdout);
        return;
    }
    int32_t displacement;
    memcpy(&displacement, stub + 1, 4);
    const unsigned char* target = stub + 5 + displacement;
    if (stub[0] == 0xE8) {
        printf("watch: call +0x%x\n", (unsigned)(target - (const unsigned char*)plk_base(module)));
    } else {
        last_jump_target = target;
        const plk_module* owner = plk_module_at(target);
        const char* path = owner ? plk_path(owner) : "(none)";
        const char* base = strrchr(path, '/');
        printf("watch: jump %s%s\n", base ? base + 1 : path,
               owner && plk_export(owner, stub_name) == target ? " export" : "");
    }
    fflush(stdout);
}

/* Two threads call `function`, released together; each result goes to its own slot. */
typedef struct parallel_call {
    const void* function;
    const int32_t* arguments;
    size_t count;
    pthread_barrier_t* start;
    int32_t result;
} parallel_call;

static void* run_parallel_call(void* data) {
    parallel_call* c = data;
    pthread_barrier_wait(c->start);
    c->result = plk_call(c->function, c->arguments, c->count);
    return NULL;
}

static int parallel;

static void call_twice_at_once(const void* function, const int32_t* arguments, size_t count) {
    pthread_barrier_t start;
    pthread_barrier_init(&start, NULL, 2);
    parallel_call calls[2] = {{function, arguments, count, &start, 0},
                              {function, arguments, count, &start, 0}};
    pthread_t threads[2];
    for (int t = 0; t < 2; ++t) pthread_create(&threads[t], NULL, run_parallel_call, &calls[t]);
    for (int t = 0; t < 2; ++t) pthread_join(threads[t], NULL);
    pthread_barrier_destroy(&start);
    printf("%d %d\n", (int)calls[0].result, (int)calls[1].result);
}

static int call(const plk_module* module, char* request) {
    char* name = strtok(request, ":");
    int32_t arguments[16];
    size_t count = 0;
    for (char* word; count < 16 && (word = strtok(NULL, ":")) != NULL;)
        arguments[count++] = (int32_t)strtoll(word, NULL, 0);
    void* function = plk_export(module, name);
    if (function == NULL) {
        fprintf(stderr, "loader_probe: no export `%s'\n", name);
        return -1;
    }
    if (parallel)
        call_twice_at_once(function, arguments, count);
    else
        printf("%d\n", (int)plk_call(function, arguments, count));
    fflush(stdout);
    return 0;
}

static int run_calls(const plk_module* module, const char* stub, char** requests, int count) {
    if (stub) watch(module, stub);
    for (int k = 0; k < count; ++k) {
        char* request = strdup(requests[k]);
        int status = call(module, request);
        free(request);
        if (status != 0) return -1;
        if (stub) watch(module, stub);
    }
    return 0;
}

int main(int argc, char** argv) {
    int with_table = 0, twice = 0, keep_first = 0, cycles = 1, i = 1;
    const char* stub = NULL;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        if (strcmp(argv[i], "--table") == 0) with_table = 1;
        if (strcmp(argv[i], "--register") == 0) plk_register_symbols(registered_table);
        if (strcmp(argv[i], "--unregister") == 0 && plk_unregister_symbols(registered_table))
            printf("unregister: %s\n", plk_last_error());
        if (strcmp(argv[i], "--twice") == 0) twice = 1;
        if (strcmp(argv[i], "--keep-first") == 0) keep_first = 1;
        if (strcmp(argv[i], "--parallel") == 0) parallel = 1;
        if (strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) cycles = atoi(argv[++i]);
        if (strcmp(argv[i], "--watch") == 0 && i + 1 < argc) stub = argv[++i];
        /* A shared library whose symbols modules may bind to, e.g. the C++ run time. */
        if (strcmp(argv[i], "--library") == 0 && i + 1 < argc &&
            dlopen(argv[++i], RTLD_NOW | RTLD_GLOBAL) == NULL) {
            fprintf(stderr, "loader_probe: %s\n", dlerror());
            return 1;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "usage: loader_probe [options] MODULE [SYMBOL[:INT...]]...\n");
        return 2;
    }
    const plk_symbol* table = with_table ? caller_table : NULL;
    for (int cycle = 1; cycle < cycles; ++cycle) {
        plk_module* module = plk_load(argv[i], table);
        if (module == NULL) {
            fprintf(stderr, "loader_probe: cycle %d: %s\n", cycle, plk_last_error());
            return 1;
        }
        if (run_calls(module, stub, argv + i + 1, argc - i - 1) != 0) return 1;
        plk_unload(module);
    }
    plk_module* first = plk_load(argv[i], table);
    plk_module* second = twice && first ? plk_load(argv[i], table) : NULL;
    if (first == NULL || (twice && second == NULL)) {
        fprintf(stderr, "loader_probe: %s\n", plk_last_error());
        return 1;
    }
    plk_module* used = first;
    if (twice) {
        /* The first copy becomes inaccessible: the second must not reach into it. */
        uintptr_t a = (uintptr_t)plk_base(first), b = (uintptr_t)plk_base(second);
        int apart = a + plk_size(first) <= b || b + plk_size(second) <= a;
        printf("copies: %s\n", apart && a != b ? "apart" : "overlapping");
        if (!keep_first &&
            mprotect(plk_base(first), plk_size(first) ? plk_size(first) : 1, PROT_NONE) != 0)
            perror("mprotect");
        used = second;
    }
    int calls = i + 1;
    if (run_calls(used, stub, argv + calls, argc - calls) != 0) return 1;
    if (twice) {
        plk_unload(second);
        mprotect(plk_base(first), plk_size(first) ? plk_size(first) : 1,
                 PROT_READ | PROT_WRITE | PROT_EXEC);
        printf("first copy\n");
        fflush(stdout);
        if (run_calls(first, stub, argv + calls, argc - calls) != 0) return 1;
    }
    plk_unload(first);
    if (last_jump_target != NULL)
        printf("bound module: %s\n", plk_module_at(last_jump_target) ? "loaded" : "unloaded");
    return 0;
}
