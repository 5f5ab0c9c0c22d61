// What test harnesses do around the code they test: turn off the system's crash dialogs and
// allocate from a heap of their own with an inaccessible page after each block, through the
// system's heap and page routines where the chain's programs have them and through malloc and
// mprotect natively. Wide file names beyond ASCII.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace {

const size_t page = 4096;

#ifdef _WIN32
HANDLE private_heap() {
    static HANDLE heap = HeapCreate(0, 0, 0);
    return heap;
}
void* heap_allocate(size_t size) {
    return HeapAlloc(private_heap(), HEAP_ZERO_MEMORY, size);
}
void* heap_grow(void* p, size_t size) {
    return HeapReAlloc(private_heap(), HEAP_ZERO_MEMORY, p, size);
}
void heap_free(void* p) {
    HeapFree(private_heap(), 0, p);
}
// Each change gives back the page's protection before it: read/write for a fresh heap page.
bool protect(void* p, size_t size, bool accessible, bool was_accessible) {
    DWORD old = 0;
    return VirtualProtect(p, size, accessible ? PAGE_READWRITE : PAGE_NOACCESS, &old) &&
           old == (was_accessible ? PAGE_READWRITE : PAGE_NOACCESS);
}
#else
void* heap_allocate(size_t size) {
    return calloc(1, size);
}
void* heap_grow(void* p, size_t size) {
    return realloc(p, size);
}
void heap_free(void* p) {
    free(p);
}
bool protect(void* p, size_t size, bool accessible, bool) {
    return mprotect(p, size, accessible ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
}
#endif

char* align_up(void* p) {
    return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1));
}

}  // namespace

// n blocks of n KB with a guard page behind each, written up to it; the guards lifted again.
// The last block and a large one stay in the heap: a module's heap goes with the module, so that
// loading it again and again does not use up the address space.
extern "C" int guarded_blocks(int n) {
#ifdef _WIN32
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    if (SetErrorMode(0) != (SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX)) return -1;
#endif
    static char* kept = static_cast<char*>(heap_allocate(8 << 20));
    kept[0] = 1;
    int checks = 0;
    for (int i = 0; i < n; ++i) {
        size_t size = 1024 * static_cast<size_t>(n);
        size_t whole_pages = (size + page - 1) / page * page;
        char* raw = static_cast<char*>(heap_allocate(whole_pages + 2 * page));
        char* guard = align_up(raw) + whole_pages;
        checks += protect(guard, page, false, true);
        checks += protect(guard, page, false, false);
        char* block = guard - size;
        std::memset(block, 'a' + i, size);
        checks += protect(guard, page, true, false);
        guard[0] = 1;
        if (i + 1 < n) heap_free(raw);
    }
    // Grown blocks keep their bytes; the new ones are zero.
    char* small = static_cast<char*>(heap_allocate(16));
    std::strcpy(small, "kept");
    char* grown = static_cast<char*>(heap_grow(small, 3 * page));
    checks += std::strcmp(grown, "kept") == 0 && grown[2 * page] == 0;
    heap_free(grown);
    std::printf("guarded: %d checks\n", checks);
    return checks;
}

// A file named in UTF-16 beyond ASCII, opened again by its name in UTF-8 (the host's file
// names).
extern "C" int wide_file_name(void) {
    const char* narrow = "\xd1\x82\xd0\xb5\xd1\x81\xd1\x82-plk.txt";
#ifdef _WIN32
    FILE* f = _wfopen(L"\x0442\x0435\x0441\x0442-plk.txt", L"w");
#else
    FILE* f = std::fopen(narrow, "w");
#endif
    if (f == nullptr) return -1;
    std::fputs("written by its wide name", f);
    std::fclose(f);
    f = std::fopen(narrow, "r");
    if (f == nullptr) return -2;
    char text[64] = "";
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::remove(narrow);
    return static_cast<int>(n);
}
