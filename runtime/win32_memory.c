/* The system's heap and page-protection routines that the chain's programs call (stdcall,
 * through import cells), over the host's allocator and mprotect. A heap a module creates is its
 * own: its blocks go back when it is destroyed or when the module is unloaded. The process heap
 * is the host's allocator, and what it gives out stays until it is freed, as malloc's does. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "loader_internal.h"

#define WINAPI __attribute__((stdcall)) PLK_ENTRY
#define CALLER __builtin_return_address(0)

typedef uint32_t DWORD;
typedef int BOOL;

enum {
    error_not_enough_memory = 8,
    error_invalid_parameter = 87,
    error_call_not_implemented = 120,
    error_invalid_address = 487,
};

/* Heap flags (HeapCreate's options, the calls' flags). */
enum {
    heap_zero_memory = 0x8,
    heap_realloc_in_place_only = 0x10,
    heap_create_enable_execute = 0x40000,
};

/* ---- Heaps: blocks of the host's allocator, each heap's in a list of its own ---- */
typedef struct heap_block {
    struct heap_block *previous, *next;
    size_t size, capacity; /* the caller's bytes, and those allocated for them */
    /* The caller's bytes follow, aligned as the system's heaps align them (and more). */
    _Alignas(16) unsigned char bytes[];
} heap_block;

typedef struct heap {
    struct heap *previous, *next; /* the live heaps */
    heap_block* blocks;           /* NULL for the process heap, which keeps no list */
    size_t in_use, maximum;       /* bytes given out; 0: no limit */
    int tracked;
} heap;

static heap process_heap;
static heap* live_heaps = &process_heap;
static pthread_mutex_t heaps_lock = PTHREAD_MUTEX_INITIALIZER;

static heap_block* block_of(void* bytes) {
    return (heap_block*)((unsigned char*)bytes - offsetof(heap_block, bytes));
}

/* The heap behind a handle, with heaps_lock held; NULL (and the error set) for anything else. */
static heap* locked_heap(void* handle) {
    pthread_mutex_lock(&heaps_lock);
    for (heap* h = live_heaps; h != NULL; h = h->next)
        if (h == handle) return h;
    pthread_mutex_unlock(&heaps_lock);
    set_system_error(error_invalid_parameter);
    return NULL;
}

static void link_block(heap* h, heap_block* b) {
    h->in_use += b->size;
    if (!h->tracked) return;
    b->previous = NULL;
    b->next = h->blocks;
    if (h->blocks != NULL) h->blocks->previous = b;
    h->blocks = b;
}

static void unlink_block(heap* h, heap_block* b) {
    h->in_use -= b->size;
    if (!h->tracked) return;
    if (b->previous != NULL)
        b->previous->next = b->next;
    else
        h->blocks = b->next;
    if (b->next != NULL) b->next->previous = b->previous;
}

static int fits(const heap* h, size_t old_size, size_t size) {
    return size <= SIZE_MAX - sizeof(heap_block) &&
           (h->maximum == 0 || h->in_use - old_size + size <= h->maximum);
}

static void remember_pages(const void* begin, size_t size);

/* A block just allocated, of `size` bytes: its pages are the allocator's, read and write. */
static heap_block* new_block(heap_block* b, size_t size) {
    if (b != NULL) {
        b->size = b->capacity = size;
        remember_pages(b->bytes, size);
    }
    return b;
}

static void free_block(heap_block* b) {
    forget_page_protections(b->bytes, b->capacity);
    free(b);
}

static void release_heap(void* object) {
    heap* h = object;
    pthread_mutex_lock(&heaps_lock);
    if (h->previous != NULL) h->previous->next = h->next;
    if (h->next != NULL) h->next->previous = h->previous;
    pthread_mutex_unlock(&heaps_lock);
    for (heap_block *b = h->blocks, *next; b != NULL; b = next) {
        next = b->next;
        free_block(b);
    }
}

static void* WINAPI m_HeapCreate(DWORD options, size_t initial, size_t maximum) {
    (void)initial;
    if (options & heap_create_enable_execute) { /* the host's allocator gives no code pages */
        set_system_error(error_call_not_implemented);
        return NULL;
    }
    heap* h = own_object(CALLER, sizeof *h, release_heap);
    if (h == NULL) {
        set_system_error(error_not_enough_memory);
        return NULL;
    }
    h->maximum = maximum;
    h->tracked = 1;
    pthread_mutex_lock(&heaps_lock);
    h->previous = &process_heap; /* the process heap stays first */
    h->next = process_heap.next;
    if (h->next != NULL) h->next->previous = h;
    process_heap.next = h;
    pthread_mutex_unlock(&heaps_lock);
    return h;
}

static BOOL WINAPI m_HeapDestroy(void* handle) {
    if (handle == &process_heap) {
        set_system_error(error_invalid_parameter);
        return 0;
    }
    heap* h = locked_heap(handle);
    if (h == NULL) return 0;
    pthread_mutex_unlock(&heaps_lock);
    release_heap(h);
    free_owned(h);
    return 1;
}

static void* WINAPI m_GetProcessHeap(void) {
    return &process_heap;
}

static void* WINAPI m_HeapAlloc(void* handle, DWORD flags, size_t size) {
    heap* h = locked_heap(handle);
    if (h == NULL) return NULL;
    heap_block* b = NULL;
    if (fits(h, 0, size))
        b = new_block(
            flags & heap_zero_memory ? calloc(1, sizeof *b + size) : malloc(sizeof *b + size),
            size);
    if (b != NULL) link_block(h, b);
    pthread_mutex_unlock(&heaps_lock);
    if (b == NULL) {
        set_system_error(error_not_enough_memory);
        return NULL;
    }
    return b->bytes;
}

static void* WINAPI m_HeapReAlloc(void* handle, DWORD flags, void* memory, size_t size) {
    if (memory == NULL) {
        set_system_error(error_invalid_parameter);
        return NULL;
    }
    heap* h = locked_heap(handle);
    if (h == NULL) return NULL;
    heap_block *b = block_of(memory), *result = NULL;
    size_t old_size = b->size;
    if (fits(h, old_size, size)) {
        unlink_block(h, b);
        if (size <= b->capacity) {
            result = b;
            b->size = size;
        } else if (!(flags & heap_realloc_in_place_only)) {
            /* A new block, so that nothing changes when there is no memory for it. */
            result = new_block(malloc(sizeof *b + size), size);
            if (result != NULL) {
                forget_page_protections(b->bytes, b->capacity);
                memcpy(result->bytes, b->bytes, old_size);
                free(b);
                b = result;
            }
        }
        link_block(h, b);
    }
    pthread_mutex_unlock(&heaps_lock);
    if (result == NULL) {
        set_system_error(error_not_enough_memory);
        return NULL;
    }
    if ((flags & heap_zero_memory) && size > old_size)
        memset(result->bytes + old_size, 0, size - old_size);
    return result->bytes;
}

static BOOL WINAPI m_HeapFree(void* handle, DWORD flags, void* memory) {
    (void)flags;
    heap* h = locked_heap(handle);
    if (h == NULL) return 0;
    if (memory != NULL) unlink_block(h, block_of(memory));
    pthread_mutex_unlock(&heaps_lock);
    if (memory != NULL) free_block(block_of(memory));
    return 1;
}

static size_t WINAPI m_HeapSize(void* handle, DWORD flags, const void* memory) {
    (void)flags;
    heap* h = locked_heap(handle);
    if (h == NULL) return (size_t)-1;
    pthread_mutex_unlock(&heaps_lock);
    return memory != NULL ? block_of((void*)memory)->size : (size_t)-1;
}

/* ---- Page protections ----
 * The host cannot tell a page's protection without reading /proc/self/maps whole, so the
 * protection VirtualProtect gives back as the old one comes from a table by page number of what
 * is known: the pages wholly inside a heap block (the allocator's: read and write) and those that
 * VirtualProtect changed. Then a loaded module's mapping (readable, writable and executable),
 * and only then the maps file. */
enum {
    page_noaccess = 0x01,
    page_readonly = 0x02,
    page_readwrite = 0x04,
    page_writecopy = 0x08,
    page_execute = 0x10,
    page_execute_read = 0x20,
    page_execute_readwrite = 0x40,
    page_execute_writecopy = 0x80,
    page_nocache = 0x200,
    page_writecombine = 0x400,
};

static const struct {
    DWORD system;
    int host;
} protections[] = {
    {page_noaccess, PROT_NONE},
    {page_readonly, PROT_READ},
    {page_readwrite, PROT_READ | PROT_WRITE},
    {page_writecopy, PROT_READ | PROT_WRITE},
    {page_execute, PROT_EXEC},
    {page_execute_read, PROT_READ | PROT_EXEC},
    {page_execute_readwrite, PROT_READ | PROT_WRITE | PROT_EXEC},
    {page_execute_writecopy, PROT_READ | PROT_WRITE | PROT_EXEC},
};

static int host_protection(DWORD system) {
    system &= ~(DWORD)(page_nocache | page_writecombine);
    for (size_t i = 0; i < sizeof protections / sizeof protections[0]; ++i)
        if (protections[i].system == system) return protections[i].host;
    return -1;
}

static DWORD system_protection(int host) {
    for (size_t i = 0; i < sizeof protections / sizeof protections[0]; ++i)
        if (protections[i].host == host) return protections[i].system;
    return page_noaccess;
}

/* Open addressing by page number; an entry holds the page number + 1 (0: empty). */
typedef struct page_entry {
    uintptr_t page_plus_one;
    int host;
} page_entry;

static page_entry* pages;
static size_t page_capacity, page_count; /* capacity: a power of 2, or 0 */
static pthread_mutex_t pages_lock = PTHREAD_MUTEX_INITIALIZER;

static size_t page_slot(uintptr_t page) {
    size_t i = (size_t)(page * 2654435761u) & (page_capacity - 1);
    while (pages[i].page_plus_one != 0 && pages[i].page_plus_one != page + 1)
        i = (i + 1) & (page_capacity - 1);
    return i;
}

static int record_page(uintptr_t page, int host) {
    if (2 * (page_count + 1) > page_capacity) {
        size_t capacity = page_capacity ? 2 * page_capacity : 256;
        page_entry* grown = calloc(capacity, sizeof *grown);
        if (grown == NULL) return -1;
        page_entry* old = pages;
        size_t old_capacity = page_capacity;
        pages = grown;
        page_capacity = capacity;
        for (size_t i = 0; i < old_capacity; ++i)
            if (old[i].page_plus_one != 0) pages[page_slot(old[i].page_plus_one - 1)] = old[i];
        free(old);
    }
    size_t i = page_slot(page);
    if (pages[i].page_plus_one == 0) ++page_count;
    pages[i] = (page_entry){page + 1, host};
    return 0;
}

/* Removes one entry, moving the later entries of its run back into the gap. */
static void drop_page(size_t i) {
    pages[i].page_plus_one = 0;
    --page_count;
    for (size_t j = (i + 1) & (page_capacity - 1); pages[j].page_plus_one != 0;
         j = (j + 1) & (page_capacity - 1)) {
        page_entry moved = pages[j];
        pages[j].page_plus_one = 0;
        pages[page_slot(moved.page_plus_one - 1)] = moved;
    }
}

static int page_size(void) {
    static int size;
    if (size == 0) size = (int)sysconf(_SC_PAGESIZE);
    return size;
}

/* The protection of the page holding `address` in the maps file, or -1 where nothing is mapped. */
static int mapped_protection(uintptr_t address) {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) return -1;
    int host = -1;
    unsigned long begin, end;
    char perms[5];
    while (host < 0 && fscanf(maps, "%lx-%lx %4s%*[^\n]", &begin, &end, perms) == 3)
        if (address >= begin && address < end)
            host = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                   (perms[2] == 'x' ? PROT_EXEC : 0);
    fclose(maps);
    return host;
}

static int old_protection(uintptr_t page) {
    if (page_capacity != 0) {
        size_t i = page_slot(page);
        if (pages[i].page_plus_one != 0) return pages[i].host;
    }
    uintptr_t address = page * (uintptr_t)page_size();
    if (plk_module_at((const void*)address) != NULL) return PROT_READ | PROT_WRITE | PROT_EXEC;
    return mapped_protection(address);
}

static BOOL WINAPI m_VirtualProtect(void* address, size_t size, DWORD protection, DWORD* old) {
    int host = host_protection(protection);
    uintptr_t first = (uintptr_t)address / (uintptr_t)page_size();
    uintptr_t last = ((uintptr_t)address + (size ? size : 1) - 1) / (uintptr_t)page_size();
    if (host < 0 || old == NULL || last < first) {
        set_system_error(error_invalid_parameter);
        return 0;
    }
    pthread_mutex_lock(&pages_lock);
    int previous = old_protection(first);
    int status = previous < 0 ? ENOMEM : 0;
    if (status == 0 &&
        mprotect((void*)(first * page_size()), (last - first + 1) * page_size(), host) != 0)
        status = errno;
    /* A page the table cannot hold is forgotten: the maps file tells its protection. */
    for (uintptr_t page = first; status == 0 && page <= last; ++page)
        if (record_page(page, host) != 0 && page_capacity != 0) {
            size_t i = page_slot(page);
            if (pages[i].page_plus_one != 0) drop_page(i);
        }
    pthread_mutex_unlock(&pages_lock);
    if (status != 0) {
        set_system_error(status == ENOMEM ? error_invalid_address : error_invalid_parameter);
        return 0;
    }
    *old = system_protection(previous);
    return 1;
}

/* The pages wholly inside `size` bytes from `begin`: [*first, *end). */
static void whole_pages(const void* begin, size_t size, uintptr_t* first, uintptr_t* end) {
    uintptr_t start = (uintptr_t)begin, size_of_page = (uintptr_t)page_size();
    *first = (start + size_of_page - 1) / size_of_page;
    *end = (start + size) / size_of_page;
}

/* A page the table cannot hold is looked up in the maps file instead. */
static void remember_pages(const void* begin, size_t size) {
    uintptr_t first, end;
    whole_pages(begin, size, &first, &end);
    pthread_mutex_lock(&pages_lock);
    for (uintptr_t page = first; page < end && record_page(page, PROT_READ | PROT_WRITE) == 0;)
        ++page;
    pthread_mutex_unlock(&pages_lock);
}

static void make_read_write(uintptr_t first, uintptr_t end) {
    uintptr_t size_of_page = (uintptr_t)page_size();
    mprotect((void*)(first * size_of_page), (end - first) * size_of_page, PROT_READ | PROT_WRITE);
}

void forget_page_protections(const void* begin, size_t size) {
    uintptr_t first, end, page;
    whole_pages(begin, size, &first, &end);
    pthread_mutex_lock(&pages_lock);
    /* Consecutive changed pages become read/write again in one call: [run, page). */
    uintptr_t run = end;
    for (page = first; page < end && page_count != 0; ++page) {
        size_t i = page_slot(page);
        int known = pages[i].page_plus_one != 0;
        int changed = known && pages[i].host != (PROT_READ | PROT_WRITE);
        if (changed && run == end) run = page;
        if (!changed && run != end) {
            make_read_write(run, page);
            run = end;
        }
        if (known) drop_page(i);
    }
    if (run != end) make_read_write(run, page);
    pthread_mutex_unlock(&pages_lock);
}

const plk_symbol win32_memory_routines[] = {
    {"_HeapCreate@12", (void*)m_HeapCreate},
    {"_HeapDestroy@4", (void*)m_HeapDestroy},
    {"_GetProcessHeap@0", (void*)m_GetProcessHeap},
    {"_HeapAlloc@12", (void*)m_HeapAlloc},
    {"_HeapReAlloc@16", (void*)m_HeapReAlloc},
    {"_HeapFree@12", (void*)m_HeapFree},
    {"_HeapSize@12", (void*)m_HeapSize},
    {"_VirtualProtect@16", (void*)m_VirtualProtect},
    {NULL, NULL},
};
