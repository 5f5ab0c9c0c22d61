/* The thread routines of the chain's posix thread library, which the posix thread model of its
 * C++ library and unwinder call, over the host's. That library's mutexes, condition variables
 * and read-write locks are 4-byte slots that hold a static initialiser's value (-1, and -2 or
 * -3 for the error-checking and recursive mutexes) until first use: behind such a slot the
 * first call puts a host object of the same kind, which belongs to the calling module. Its once
 * flags, keys and thread identities are host-sized already. The rest of that library's
 * routines are refused by name (posix_thread_refuses). */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "loader_internal.h"

#define CALLER __builtin_return_address(0)

enum {
    initial_normal = -1, /* also the condition variables' and read-write locks' initialiser */
    initial_errorcheck = -2,
    initial_recursive = -3,
};

/* The chain's mutex kinds (the module's pthread_mutexattr_t holds one) and error numbers. */
enum { kind_normal = 0, kind_errorcheck = 1, kind_recursive = 2 };
enum { module_edeadlk = 36, module_etimedout = 138, module_enotsup = 129 };

static int module_error(int host_error) {
    switch (host_error) {
        case EDEADLK:
            return module_edeadlk;
        case ETIMEDOUT:
            return module_etimedout;
        case ENOTSUP:
            return module_enotsup;
        default:
            return host_error; /* EPERM, EAGAIN, ENOMEM, EBUSY, EINVAL are the host's numbers */
    }
}

typedef enum object_kind { object_mutex, object_cond, object_rwlock } object_kind;

typedef struct sync_object {
    object_kind kind;
    union {
        pthread_mutex_t mutex;
        pthread_cond_t cond;
        pthread_rwlock_t rwlock;
    } host;
} sync_object;

static void release_sync_object(void* object) {
    sync_object* o = object;
    if (o->kind == object_mutex) pthread_mutex_destroy(&o->host.mutex);
    if (o->kind == object_cond) pthread_cond_destroy(&o->host.cond);
    if (o->kind == object_rwlock) pthread_rwlock_destroy(&o->host.rwlock);
}

/* A new host object of `kind` (a mutex of `mutex_kind`), owned by the module at `code`. */
static sync_object* new_sync_object(const void* code, object_kind kind, int mutex_kind) {
    sync_object* o = own_object(code, sizeof *o, release_sync_object);
    if (o == NULL) return NULL;
    o->kind = kind;
    int status = 0;
    if (kind == object_mutex) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes,
                                  mutex_kind == kind_recursive    ? PTHREAD_MUTEX_RECURSIVE
                                  : mutex_kind == kind_errorcheck ? PTHREAD_MUTEX_ERRORCHECK
                                                                  : PTHREAD_MUTEX_NORMAL);
        status = pthread_mutex_init(&o->host.mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    } else if (kind == object_cond) {
        status = pthread_cond_init(&o->host.cond, NULL);
    } else {
        status = pthread_rwlock_init(&o->host.rwlock, NULL);
    }
    if (status != 0) {
        free_owned(o);
        return NULL;
    }
    return o;
}

/* The host object behind `slot`, made at first use from its initialiser's value; NULL (with
 * `*error` set) for a slot that holds none. */
static sync_object* object_behind(const void* code, intptr_t* slot, object_kind kind, int* error) {
    intptr_t value = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    int mutex_kind = value == initial_recursive    ? kind_recursive
                     : value == initial_errorcheck ? kind_errorcheck
                                                   : kind_normal;
    int initial =
        value == initial_normal ||
        (kind == object_mutex && (value == initial_recursive || value == initial_errorcheck));
    if (!initial) {
        sync_object* o = (sync_object*)value;
        if (o == NULL || o->kind != kind) {
            *error = EINVAL;
            return NULL;
        }
        return o;
    }
    sync_object* made = new_sync_object(code, kind, mutex_kind);
    if (made == NULL) {
        *error = ENOMEM;
        return NULL;
    }
    /* Another thread may have made one meanwhile: the first stored wins. */
    if (__atomic_compare_exchange_n(slot, &value, (intptr_t)made, 0, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return made;
    release_sync_object(made);
    free_owned(made);
    return object_behind(code, slot, kind, error);
}

/* Puts a new object into `slot`; returns 0 or the error number. */
static int init_slot(const void* code, intptr_t* slot, object_kind kind, int mutex_kind) {
    sync_object* o = new_sync_object(code, kind, mutex_kind);
    if (o == NULL) return ENOMEM;
    *slot = (intptr_t)o;
    return 0;
}

/* Takes the object out of `slot` (an initialiser's value needs nothing); 0 or the error. */
static int destroy_slot(intptr_t* slot, object_kind kind) {
    intptr_t value = *slot;
    if (value == initial_normal || value == initial_errorcheck || value == initial_recursive) {
        *slot = 0;
        return 0;
    }
    sync_object* o = (sync_object*)value;
    if (o == NULL || o->kind != kind) return EINVAL;
    int status = kind == object_mutex  ? pthread_mutex_destroy(&o->host.mutex)
                 : kind == object_cond ? pthread_cond_destroy(&o->host.cond)
                                       : pthread_rwlock_destroy(&o->host.rwlock);
    if (status != 0) return module_error(status);
    free_owned(o);
    *slot = 0;
    return 0;
}

/* ---- Mutexes; the module's attribute object is a 4-byte kind ---- */
static int PLK_ENTRY m_mutexattr_init(uint32_t* attributes) {
    *attributes = kind_normal;
    return 0;
}
static int PLK_ENTRY m_mutexattr_destroy(uint32_t* attributes) {
    (void)attributes;
    return 0;
}
static int PLK_ENTRY m_mutexattr_settype(uint32_t* attributes, int kind) {
    if (kind < kind_normal || kind > kind_recursive) return EINVAL;
    *attributes = (uint32_t)kind;
    return 0;
}
static int PLK_ENTRY m_mutexattr_gettype(const uint32_t* attributes, int* kind) {
    *kind = (int)*attributes;
    return 0;
}
static int PLK_ENTRY m_mutex_init(intptr_t* slot, const uint32_t* attributes) {
    return init_slot(CALLER, slot, object_mutex, attributes ? (int)*attributes : kind_normal);
}
static int PLK_ENTRY m_mutex_destroy(intptr_t* slot) {
    return destroy_slot(slot, object_mutex);
}

#define ON_OBJECT(name, kind, field, call)                             \
    static int PLK_ENTRY name(intptr_t* slot) {                        \
        int error = 0;                                                 \
        sync_object* o = object_behind(CALLER, slot, kind, &error);    \
        return o != NULL ? module_error(call(&o->host.field)) : error; \
    }
ON_OBJECT(m_mutex_lock, object_mutex, mutex, pthread_mutex_lock)
ON_OBJECT(m_mutex_trylock, object_mutex, mutex, pthread_mutex_trylock)
ON_OBJECT(m_mutex_unlock, object_mutex, mutex, pthread_mutex_unlock)
ON_OBJECT(m_cond_signal, object_cond, cond, pthread_cond_signal)
ON_OBJECT(m_cond_broadcast, object_cond, cond, pthread_cond_broadcast)
ON_OBJECT(m_rwlock_rdlock, object_rwlock, rwlock, pthread_rwlock_rdlock)
ON_OBJECT(m_rwlock_wrlock, object_rwlock, rwlock, pthread_rwlock_wrlock)
ON_OBJECT(m_rwlock_tryrdlock, object_rwlock, rwlock, pthread_rwlock_tryrdlock)
ON_OBJECT(m_rwlock_trywrlock, object_rwlock, rwlock, pthread_rwlock_trywrlock)
ON_OBJECT(m_rwlock_unlock, object_rwlock, rwlock, pthread_rwlock_unlock)

/* ---- Condition variables; the module's struct timespec is the host's (32-bit seconds) ---- */
static int PLK_ENTRY m_cond_init(intptr_t* slot, const void* attributes) {
    (void)attributes;
    return init_slot(CALLER, slot, object_cond, kind_normal);
}
static int PLK_ENTRY m_cond_destroy(intptr_t* slot) {
    return destroy_slot(slot, object_cond);
}
static int cond_wait(const void* code, intptr_t* cond_slot, intptr_t* mutex_slot,
                     const struct timespec* deadline) {
    int error = 0;
    sync_object* c = object_behind(code, cond_slot, object_cond, &error);
    sync_object* m = c != NULL ? object_behind(code, mutex_slot, object_mutex, &error) : NULL;
    if (m == NULL) return error;
    return module_error(deadline ? pthread_cond_timedwait(&c->host.cond, &m->host.mutex, deadline)
                                 : pthread_cond_wait(&c->host.cond, &m->host.mutex));
}
static int PLK_ENTRY m_cond_wait(intptr_t* cond_slot, intptr_t* mutex_slot) {
    return cond_wait(CALLER, cond_slot, mutex_slot, NULL);
}
static int PLK_ENTRY m_cond_timedwait(intptr_t* cond_slot, intptr_t* mutex_slot,
                                      const struct timespec* deadline) {
    return cond_wait(CALLER, cond_slot, mutex_slot, deadline);
}

static int PLK_ENTRY m_rwlock_init(intptr_t* slot, const void* attributes) {
    (void)attributes;
    return init_slot(CALLER, slot, object_rwlock, kind_normal);
}
static int PLK_ENTRY m_rwlock_destroy(intptr_t* slot) {
    return destroy_slot(slot, object_rwlock);
}

/* ---- Once: the module's flag is a 4-byte 0 until its function has run ---- */
enum { once_new = 0, once_running = 1, once_done = 2 };
static pthread_mutex_t once_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t once_done_cond = PTHREAD_COND_INITIALIZER;

static int PLK_ENTRY m_once(int32_t* flag, void (*function)(void)) {
    int32_t expected = once_new;
    if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) == once_done) return 0;
    if (__atomic_compare_exchange_n(flag, &expected, once_running, 0, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        function();
        pthread_mutex_lock(&once_lock);
        __atomic_store_n(flag, once_done, __ATOMIC_RELEASE);
        pthread_cond_broadcast(&once_done_cond);
        pthread_mutex_unlock(&once_lock);
        return 0;
    }
    pthread_mutex_lock(&once_lock);
    while (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != once_done)
        pthread_cond_wait(&once_done_cond, &once_lock);
    pthread_mutex_unlock(&once_lock);
    return 0;
}

/* ---- Keys: host keys, with the module's destructor, deleted when the module goes ---- */
static int PLK_ENTRY m_key_create(uint32_t* key, void (*destructor)(void*)) {
    pthread_key_t made;
    int status = own_host_key(CALLER, destructor, &made);
    if (status == 0) *key = made;
    return status;
}

static int PLK_ENTRY m_key_delete(uint32_t key) {
    return delete_owned_host_key(key);
}

/* ---- Threads: the host's, started without attributes (the module's differ) ---- */
static int PLK_ENTRY m_create(pthread_t* thread, const void* attributes, void* (*start)(void*),
                              void* argument) {
    if (attributes != NULL) return module_enotsup;
    return pthread_create(thread, NULL, start, argument);
}
static int PLK_ENTRY m_num_processors(void) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

const plk_symbol posix_thread_routines[] = {
    {"_pthread_mutexattr_init", (void*)m_mutexattr_init},
    {"_pthread_mutexattr_destroy", (void*)m_mutexattr_destroy},
    {"_pthread_mutexattr_settype", (void*)m_mutexattr_settype},
    {"_pthread_mutexattr_gettype", (void*)m_mutexattr_gettype},
    {"_pthread_mutex_init", (void*)m_mutex_init},
    {"_pthread_mutex_destroy", (void*)m_mutex_destroy},
    {"_pthread_mutex_lock", (void*)m_mutex_lock},
    {"_pthread_mutex_trylock", (void*)m_mutex_trylock},
    {"_pthread_mutex_unlock", (void*)m_mutex_unlock},
    {"_pthread_cond_init", (void*)m_cond_init},
    {"_pthread_cond_destroy", (void*)m_cond_destroy},
    {"_pthread_cond_wait", (void*)m_cond_wait},
    {"_pthread_cond_timedwait", (void*)m_cond_timedwait},
    {"_pthread_cond_signal", (void*)m_cond_signal},
    {"_pthread_cond_broadcast", (void*)m_cond_broadcast},
    {"_pthread_rwlock_init", (void*)m_rwlock_init},
    {"_pthread_rwlock_destroy", (void*)m_rwlock_destroy},
    {"_pthread_rwlock_rdlock", (void*)m_rwlock_rdlock},
    {"_pthread_rwlock_wrlock", (void*)m_rwlock_wrlock},
    {"_pthread_rwlock_tryrdlock", (void*)m_rwlock_tryrdlock},
    {"_pthread_rwlock_trywrlock", (void*)m_rwlock_trywrlock},
    {"_pthread_rwlock_unlock", (void*)m_rwlock_unlock},
    {"_pthread_once", (void*)m_once},
    {"_pthread_key_create", (void*)m_key_create},
    {"_pthread_key_delete", (void*)m_key_delete},
    {"_pthread_getspecific", (void*)pthread_getspecific},
    {"_pthread_setspecific", (void*)pthread_setspecific},
    {"_pthread_self", (void*)pthread_self},
    {"_pthread_equal", (void*)pthread_equal},
    {"_pthread_create", (void*)m_create},
    {"_pthread_join", (void*)pthread_join},
    {"_pthread_detach", (void*)pthread_detach},
    {"_pthread_num_processors_np", (void*)m_num_processors},
    {NULL, NULL},
};

int posix_thread_refuses(const char* name) {
    return strncmp(name, "_pthread_", strlen("_pthread_")) == 0 ||
           strncmp(name, "_sem_", strlen("_sem_")) == 0;
}
