/* What a module's code allocates through the loader's routines (TLS keys, handles, locks,
 * destructor records): each object belongs to the module that asked for it and is released when
 * that module is unloaded, so that loading and unloading a module again and again takes nothing
 * from the host for good. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdlib.h>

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

void release_module_objects(const plk_module* module) {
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
        if (h == NULL) return;
        if (h->release != NULL) h->release(h->object);
        free(h);
    }
}
