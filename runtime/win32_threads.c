/* The system routines the win32 thread model of the chain's C++ library and its unwinder call
 * (stdcall, through import cells), over host threads: TLS slots are host keys, semaphores live
 * in a handle table, the last error is per thread, and the destructors registered for TLS slots
 * run when a host thread ends. Every key, handle and destructor record belongs to the module
 * that made it and goes when that module is unloaded. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "loader_internal.h"

#define WINAPI __attribute__((stdcall)) PLK_ENTRY
#define CALLER __builtin_return_address(0)

typedef uint32_t DWORD;
typedef int BOOL;
typedef void* HANDLE;

/* The error numbers these routines set. */
enum {
    error_success = 0,
    error_invalid_handle = 6,
    error_not_enough_memory = 8,
    error_invalid_parameter = 87,
    error_call_not_implemented = 120,
    error_too_many_posts = 298,
    error_message_not_found = 317,
};

enum {
    tls_out_of_indexes = 0xFFFFFFFFu,
    infinite = 0xFFFFFFFFu,
    wait_object_0 = 0,
    wait_timeout = 0x102,
    wait_failed = 0xFFFFFFFFu,
};

/* The value a multithreaded process's run time gives _CRT_MT: the C++ library's locks lock. */
static int crt_mt = 2;

static _Thread_local DWORD last_error;

static DWORD WINAPI m_GetLastError(void) {
    return last_error;
}
static void WINAPI m_SetLastError(DWORD error) {
    last_error = error;
}

void set_system_error(uint32_t error) {
    last_error = error;
}

static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;

/* ---- TLS slots: host keys owned by the module that allocates them ---- */
static int known_slot(DWORD index) {
    int known = host_key_owned(index);
    if (!known) last_error = error_invalid_parameter;
    return known;
}

static DWORD WINAPI m_TlsAlloc(void) {
    pthread_key_t key;
    if (own_host_key(CALLER, NULL, &key) != 0) {
        last_error = error_not_enough_memory;
        return tls_out_of_indexes;
    }
    return key;
}

static BOOL WINAPI m_TlsFree(DWORD index) {
    if (delete_owned_host_key(index) == 0) return 1;
    last_error = error_invalid_parameter;
    return 0;
}

static void* WINAPI m_TlsGetValue(DWORD index) {
    if (!known_slot(index)) return NULL;
    last_error = error_success;
    return pthread_getspecific(index);
}

/* ---- Destructors of TLS slots, run when a host thread ends (newest first, as the chain's run
 * time does) and, for the unloading thread, when their module goes ---- */
typedef struct key_destructor {
    DWORD key;
    void (*destructor)(void*);
    struct key_destructor *previous, *next;
} key_destructor;

static key_destructor* destructors; /* newest first */
/* Its value is set in a thread that may need them run. A thread's end clears every key's value
 * in the order of the keys, those without a destructor too: this key is made before any module's
 * slot, at the loader's start, so that the slots still hold their values when it runs. */
static pthread_key_t thread_end = (pthread_key_t)-1;

/* Takes the value of the first slot with a destructor that holds one in this thread. */
static key_destructor* next_to_destroy(void** value) {
    pthread_mutex_lock(&table_lock);
    key_destructor* d = destructors;
    for (; d != NULL; d = d->next) {
        *value = pthread_getspecific(d->key);
        if (*value != NULL) break;
    }
    if (d != NULL) pthread_setspecific(d->key, NULL);
    pthread_mutex_unlock(&table_lock);
    return d;
}

static void run_thread_destructors(void* unused) {
    (void)unused;
    /* A destructor may set a slot again; the host's own keys are given as many rounds. */
    for (int round = 0; round < PTHREAD_DESTRUCTOR_ITERATIONS; ++round) {
        void* value = NULL;
        void (*destructor)(void*) = NULL;
        int ran = 0;
        for (key_destructor* d; (d = next_to_destroy(&value)) != NULL; ran = 1) {
            destructor = d->destructor;
            destructor(value);
        }
        if (!ran) return;
    }
}

__attribute__((constructor)) static void create_thread_end_key(void) {
    if (pthread_key_create(&thread_end, run_thread_destructors) != 0)
        thread_end = (pthread_key_t)-1;
}

static void release_destructor(void* object) {
    key_destructor* d = object;
    pthread_mutex_lock(&table_lock);
    if (d->previous != NULL)
        d->previous->next = d->next;
    else
        destructors = d->next;
    if (d->next != NULL) d->next->previous = d->previous;
    void* value = pthread_getspecific(d->key);
    if (value != NULL) pthread_setspecific(d->key, NULL);
    pthread_mutex_unlock(&table_lock);
    if (value != NULL) d->destructor(value);
}

static int PLK_ENTRY m_mingwthr_key_dtor(DWORD key, void (*destructor)(void*)) {
    if (destructor == NULL) return 0;
    key_destructor* d = own_object(CALLER, sizeof *d, release_destructor);
    if (d == NULL || thread_end == (pthread_key_t)-1) {
        free_owned(d);
        return -1;
    }
    d->key = key;
    d->destructor = destructor;
    pthread_mutex_lock(&table_lock);
    d->next = destructors;
    if (destructors != NULL) destructors->previous = d;
    destructors = d;
    pthread_mutex_unlock(&table_lock);
    return 0;
}

static BOOL WINAPI m_TlsSetValue(DWORD index, void* value) {
    if (!known_slot(index)) return 0;
    if (pthread_setspecific(index, value) != 0) {
        last_error = error_not_enough_memory;
        return 0;
    }
    pthread_mutex_lock(&table_lock);
    int destroyed = destructors != NULL;
    pthread_mutex_unlock(&table_lock);
    if (value != NULL && destroyed) pthread_setspecific(thread_end, (void*)1);
    last_error = error_success;
    return 1;
}

/* ---- Handles: semaphores in a table; a handle is a multiple of 4 from 4 on ---- */
typedef struct semaphore {
    size_t index;
    pthread_mutex_t lock;
    pthread_cond_t available;
    long count, maximum;
} semaphore;

static semaphore** handles;
static size_t handle_count, handle_capacity;

static HANDLE handle_of(size_t index) {
    return (HANDLE)(uintptr_t)(4 * (index + 1));
}

static semaphore* semaphore_of(HANDLE handle) {
    uintptr_t value = (uintptr_t)handle;
    size_t index = value / 4 - 1;
    pthread_mutex_lock(&table_lock);
    semaphore* s = value % 4 == 0 && value != 0 && index < handle_count ? handles[index] : NULL;
    pthread_mutex_unlock(&table_lock);
    if (s == NULL) last_error = error_invalid_handle;
    return s;
}

static void release_semaphore_object(void* object) {
    semaphore* s = object;
    pthread_mutex_lock(&table_lock);
    handles[s->index] = NULL;
    pthread_mutex_unlock(&table_lock);
    pthread_cond_destroy(&s->available);
    pthread_mutex_destroy(&s->lock);
}

static HANDLE WINAPI m_CreateSemaphoreW(void* attributes, long initial, long maximum,
                                        const uint16_t* name) {
    (void)attributes;
    if (name != NULL) { /* a semaphore shared between processes by name */
        last_error = error_call_not_implemented;
        return NULL;
    }
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        last_error = error_invalid_parameter;
        return NULL;
    }
    semaphore* s = own_object(CALLER, sizeof *s, release_semaphore_object);
    if (s == NULL) {
        last_error = error_not_enough_memory;
        return NULL;
    }
    pthread_mutex_init(&s->lock, NULL);
    pthread_cond_init(&s->available, NULL);
    s->count = initial;
    s->maximum = maximum;
    pthread_mutex_lock(&table_lock);
    size_t index = 0;
    while (index < handle_count && handles[index] != NULL) ++index;
    if (index == handle_capacity) {
        size_t capacity = handle_capacity ? 2 * handle_capacity : 16;
        semaphore** grown = realloc(handles, capacity * sizeof *grown);
        if (grown != NULL) {
            handles = grown;
            handle_capacity = capacity;
        }
    }
    int stored = index < handle_capacity;
    if (stored) {
        handles[index] = s;
        if (index == handle_count) ++handle_count;
        s->index = index;
    }
    pthread_mutex_unlock(&table_lock);
    if (!stored) {
        pthread_cond_destroy(&s->available);
        pthread_mutex_destroy(&s->lock);
        free_owned(s);
        last_error = error_not_enough_memory;
        return NULL;
    }
    return handle_of(index);
}

static BOOL WINAPI m_ReleaseSemaphore(HANDLE handle, long count, long* previous) {
    semaphore* s = semaphore_of(handle);
    if (s == NULL) return 0;
    pthread_mutex_lock(&s->lock);
    int fits = count > 0 && count <= s->maximum - s->count;
    if (fits) {
        if (previous != NULL) *previous = s->count;
        s->count += count;
        pthread_cond_broadcast(&s->available);
    }
    pthread_mutex_unlock(&s->lock);
    if (!fits) last_error = count > 0 ? error_too_many_posts : error_invalid_parameter;
    return fits;
}

static DWORD WINAPI m_WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    semaphore* s = semaphore_of(handle);
    if (s == NULL) return wait_failed;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    DWORD result = wait_object_0;
    pthread_mutex_lock(&s->lock);
    while (s->count == 0 && result == wait_object_0) {
        if (milliseconds == 0)
            result = wait_timeout;
        else if (milliseconds == infinite)
            pthread_cond_wait(&s->available, &s->lock);
        else if (pthread_cond_timedwait(&s->available, &s->lock, &deadline) == ETIMEDOUT)
            result = s->count == 0 ? wait_timeout : wait_object_0;
    }
    if (result == wait_object_0) --s->count;
    pthread_mutex_unlock(&s->lock);
    return result;
}

static BOOL WINAPI m_CloseHandle(HANDLE handle) {
    semaphore* s = semaphore_of(handle);
    if (s == NULL) return 0;
    release_semaphore_object(s);
    free_owned(s);
    return 1;
}

/* ---- The rest ---- */
static void WINAPI m_Sleep(DWORD milliseconds) {
    struct timespec t = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* The process's error mode: which failures the system reports in a window of its own. No window
 * ever opens on this host, so the mode is only kept and given back, as a test program that sets
 * it before it starts expects. */
static DWORD error_mode;

static DWORD WINAPI m_SetErrorMode(DWORD mode) {
    return __atomic_exchange_n(&error_mode, mode, __ATOMIC_SEQ_CST);
}

static DWORD WINAPI m_GetErrorMode(void) {
    return __atomic_load_n(&error_mode, __ATOMIC_SEQ_CST);
}

static DWORD WINAPI m_GetCurrentThreadId(void) {
    return (DWORD)syscall(SYS_gettid);
}

/* FormatMessageA for the system's messages: a plain English text for the errors these routines
 * set and a few common others, in the system's form (a sentence ending ".\r\n"). */
enum {
    format_allocate_buffer = 0x100,
    format_from_system = 0x1000,
};

static const struct {
    DWORD error;
    const char* text;
} system_messages[] = {
    {error_success, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {error_invalid_handle, "The handle is invalid."},
    {error_not_enough_memory, "Not enough memory resources are available to process this command."},
    {error_invalid_parameter, "The parameter is incorrect."},
    {error_call_not_implemented, "This function is not supported on this system."},
    {error_too_many_posts, "Too many posts were made to a semaphore."},
};

static DWORD WINAPI m_FormatMessageA(DWORD flags, const void* source, DWORD id, DWORD language,
                                     char* buffer, DWORD size, void* arguments) {
    (void)source;
    (void)language;
    (void)arguments;
    const char* text = NULL;
    for (size_t i = 0; i < sizeof system_messages / sizeof system_messages[0]; ++i)
        if (system_messages[i].error == id) text = system_messages[i].text;
    if (!(flags & format_from_system) || text == NULL || buffer == NULL) {
        last_error = error_message_not_found;
        return 0;
    }
    size_t length = strlen(text) + 2;
    char* out = buffer;
    if (flags & format_allocate_buffer) {
        out = malloc(length + 1 > size ? length + 1 : size);
        if (out == NULL) {
            last_error = error_not_enough_memory;
            return 0;
        }
        *(char**)buffer = out;
    } else if (length + 1 > size) {
        last_error = 122; /* the buffer is too small */
        return 0;
    }
    snprintf(out, length + 1, "%s\r\n", text);
    return (DWORD)length;
}

static void* WINAPI m_LocalFree(void* memory) {
    free(memory);
    return NULL;
}

const plk_symbol win32_thread_routines[] = {
    {"__CRT_MT", &crt_mt},
    {"___mingwthr_key_dtor", (void*)m_mingwthr_key_dtor},
    {"_GetLastError@0", (void*)m_GetLastError},
    {"_SetLastError@4", (void*)m_SetLastError},
    {"_TlsAlloc@0", (void*)m_TlsAlloc},
    {"_TlsFree@4", (void*)m_TlsFree},
    {"_TlsGetValue@4", (void*)m_TlsGetValue},
    {"_TlsSetValue@8", (void*)m_TlsSetValue},
    {"_CreateSemaphoreW@16", (void*)m_CreateSemaphoreW},
    {"_ReleaseSemaphore@12", (void*)m_ReleaseSemaphore},
    {"_WaitForSingleObject@8", (void*)m_WaitForSingleObject},
    {"_CloseHandle@4", (void*)m_CloseHandle},
    {"_Sleep@4", (void*)m_Sleep},
    {"_GetCurrentThreadId@0", (void*)m_GetCurrentThreadId},
    {"_SetErrorMode@4", (void*)m_SetErrorMode},
    {"_GetErrorMode@0", (void*)m_GetErrorMode},
    {"_FormatMessageA@28", (void*)m_FormatMessageA},
    {"_LocalFree@4", (void*)m_LocalFree},
    {NULL, NULL},
};
