/* What a module's code allocates through the loader's routines (TLS keys, handles, locks,
 * destructor records): each object belongs to the module that asked for it and is released when
 * that module is unloaded, so that loading and unloading a module again and again takes nothing
 * from the host for good. Host keys are such objects too, found again by their number. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include "loader_internal.h"

typedef struct owned_header {
    struct owned_header *previous, *next;
    struct owner_list* list;
    void (*release)(void* object);
    /* The object follows, aligned for any type. */
    _Alignas(16) unsigned char object[];
} owned_header;

/* One list per module that owns objects (and one for code outside every module), the most
 * recently allocated first. */
typedef struct owner_list {
    const plk_module* owner;
    owned_header* newest;
    struct owner_list* next;
} owner_list;

static owner_list* owners;
static pthread_mutex_t objects_lock = PTHREAD_MUTEX_INITIALIZER;

static owned_header* header_of(void* object) {
    return (owned_header*)((unsigned char*)object - offsetof(owned_header, object));
}

static owner_list* list_of(const plk_module* owner, int create) {
    for (owner_list* l = owners; l != NULL; l = l->next)
        if (l->owner == owner) return l;
    if (!create) return NULL;
    owner_list* l = calloc(1, sizeof *l);
    if (l == NULL) return NULL;
    l->owner = owner;
    l->next = owners;
    owners = l;
    return l;
}

static void unlink_header(owned_header* h) {
    if (h->previous != NULL)
        h->previous->next = h->next;
    else
        h->list->newest = h->next;
    if (h->next != NULL) h->next->previous = h->previous;
}

void* own_object(const void* code, size_t size, void (*release)(void* object)) {
    owned_header* h = calloc(1, sizeof *h + size);
    if (h == NULL) return NULL;
    h->release = release;
    pthread_mutex_lock(&objects_lock);
    h->list = list_of(plk_module_at(code), 1);
    if (h->list != NULL) {
        h->next = h->list->newest;
        if (h->next != NULL) h->next->previous = h;
        h->list->newest = h;
    }
    pthread_mutex_unlock(&objects_lock);
    if (h->list == NULL) {
        free(h);
        return NULL;
    }
    return h->object;
}

void free_owned(void* object) {
    if (object == NULL) return;
    owned_header* h = header_of(object);
    pthread_mutex_lock(&objects_lock);
    unlink_header(h);
    pthread_mutex_unlock(&objects_lock);
    free(h);
}

/* The chain's C++ library keeps its emergency exception pool until __gnu_cxx::__freeres(), which
 * nothing calls at a module's unload: once the module is unmapped nothing points at the pool any
 * more. When the module exports the routine (it does unless an export filter keeps it out), it
 * runs before the module's other objects go. */
static void free_cxx_library_pool(const plk_module* module) {
    void* freeres = plk_export(module, "__ZN9__gnu_cxx9__freeresEv");
    if (freeres != NULL) plk_call(freeres, NULL, 0);
}

void release_module_objects(const plk_module* module) {
    free_cxx_library_pool(module);
    /* The newest first: a destructor record goes before the key it names. Each release runs
     * without the lock, since it may call into the module, which may free its other objects. */
    for (;;) {
        pthread_mutex_lock(&objects_lock);
        owner_list* l = list_of(module, 0);
        owned_header* h = l != NULL ? l->newest : NULL;
        if (h != NULL) unlink_header(h);
        if (l != NULL && h == NULL) { /* the list goes with its module */
            for (owner_list** link = &owners; *link != NULL; link = &(*link)->next)
                if (*link == l) {
                    *link = l->next;
                    break;
                }
            free(l);
        }
        pthread_mutex_unlock(&objects_lock);
        if (h == NULL) break;
        if (h->release != NULL) h->release(h->object);
        free(h);
    }
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    forget_page_protections(plk_base(module), (plk_size(module) + page - 1) / page * page);
}

/* ---- Host keys: thread-specific data keys that modules' code makes, each an owned object ---- */
typedef struct owned_key {
    pthread_key_t key;
    void (*destructor)(void*);
} owned_key;

static owned_key* owned_keys[PTHREAD_KEYS_MAX];
static pthread_mutex_t keys_lock = PTHREAD_MUTEX_INITIALIZER;

static void release_key(void* object) {
    owned_key* k = object;
    pthread_mutex_lock(&keys_lock);
    owned_keys[k->key] = NULL;
    pthread_mutex_unlock(&keys_lock);
    pthread_key_delete(k->key);
}

/* At its module's unload: the unloading thread's value goes as at that thread's end, since
 * nothing can reach it through the key any more. */
static void release_key_at_unload(void* object) {
    owned_key* k = object;
    void* value = pthread_getspecific(k->key);
    if (value != NULL && k->destructor != NULL) {
        pthread_setspecific(k->key, NULL);
        k->destructor(value);
    }
    release_key(k);
}

int own_host_key(const void* code, void (*destructor)(void*), pthread_key_t* key) {
    owned_key* k = own_object(code, sizeof *k, release_key_at_unload);
    if (k == NULL) return ENOMEM;
    k->destructor = destructor;
    int status = pthread_key_create(&k->key, destructor);
    if (status == 0 && k->key >= PTHREAD_KEYS_MAX) { /* beyond the table: never handed out */
        pthread_key_delete(k->key);
        status = EAGAIN;
    }
    if (status != 0) {
        free_owned(k);
        return status;
    }
    pthread_mutex_lock(&keys_lock);
    owned_keys[k->key] = k;
    pthread_mutex_unlock(&keys_lock);
    *key = k->key;
    return 0;
}

static owned_key* key_object(pthread_key_t key) {
    pthread_mutex_lock(&keys_lock);
    owned_key* k = key < PTHREAD_KEYS_MAX ? owned_keys[key] : NULL;
    pthread_mutex_unlock(&keys_lock);
    return k;
}

int host_key_owned(pthread_key_t key) {
    return key_object(key) != NULL;
}

int delete_owned_host_key(pthread_key_t key) {
    owned_key* k = key_object(key);
    if (k == NULL) return EINVAL;
    release_key(k);
    free_owned(k);
    return 0;
}
