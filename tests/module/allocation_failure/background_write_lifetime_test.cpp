// An allocation that fails while the section image is being written on its own thread: the write
// is over before the image's bytes are released, so nothing reads freed memory (the address
// sanitizer build checks every write's bytes when it returns).
//
// A program of its own: its operator new throws std::bad_alloc when malloc fails, as the
// standard library's does, also under the address sanitizer (whose own operator new ends the
// process instead), and the sanitizer lets malloc fail under a memory limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "module/build_module.hpp"
#include "module/module_fixture.hpp"

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

// Failed allocations return null (and so throw); freed memory stays poisoned long enough to
// catch a write that still reads the image.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:quarantine_size_mb=1024";
}

namespace plk::test {
namespace {

constexpr uint32_t image_size = 128u << 20;
constexpr uint32_t symbol_count = 1u << 19;
constexpr uint32_t reloc_count = 1u << 20;

// A linker output of one section of `image_size` bytes, `symbol_count` undefined symbols (inline
// names) and `reloc_count` absolute references to them, laid out by hand: quick to make at this
// size.
std::vector<uint8_t> large_linker_output() {
    const uint32_t contents_at = 20 + 40;
    const uint32_t relocs_at = contents_at + image_size;
    // More than 65,535: the first entry holds the count plus one.
    const uint32_t symbols_at = relocs_at + (reloc_count + 1) * 10;
    std::vector<uint8_t> bytes(size_t{symbols_at} + size_t{symbol_count} * 18 + 4, 0);
    auto put16 = [&](size_t at, uint16_t v) {
        bytes[at] = uint8_t(v), bytes[at + 1] = uint8_t(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put16(0, 0x014C);
    put16(2, 1);              // f_nscns
    put32(8, symbols_at);     // f_symptr
    put32(12, symbol_count);  // f_nsyms
    std::memcpy(&bytes[20], ".text", 5);
    put32(20 + 16, image_size);   // s_size
    put32(20 + 20, contents_at);  // s_scnptr
    put32(20 + 24, relocs_at);    // s_relptr
    put16(20 + 32, 0xFFFF);       // s_nreloc: see the first entry
    put32(20 + 36, 0x01000020);   // STYP_NRELOC_OVFL, code
    put32(relocs_at, reloc_count + 1);
    for (uint32_t j = 0; j < reloc_count; ++j) {
        const size_t at = relocs_at + size_t{j + 1} * 10;
        put32(at, 4 * j);
        put32(at + 4, j % symbol_count);
        put16(at + 8, 6);  // RELOC_ADDR32
    }
    std::memset(&bytes[contents_at], 0x5A, image_size);
    for (uint32_t k = 0; k < symbol_count; ++k) {
        const size_t at = symbols_at + size_t{k} * 18;
        char name[9];
        std::snprintf(name, sizeof name, "_%07x", k);
        std::memcpy(&bytes[at], name, 8);
        bytes[at + 16] = 2;  // C_EXT, n_scnum 0: undefined
    }
    put32(symbols_at + size_t{symbol_count} * 18, 4);  // an empty string table
    return bytes;
}

// Bytes written by the whole process so far (every thread's).
uint64_t bytes_written() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

uint64_t address_space() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// How one build under a limit of `budget` bytes more than the process holds ended.
enum Outcome { failed_before_write = 10, failed_during_write = 11, built = 12, other = 13 };

int build_under_limit(const std::vector<uint8_t>& linker_output, uint64_t budget,
                      const std::string& path) {
    FileHeader header = *record_at<FileHeader>(linker_output, 0);
    LinkerOutput linked =
        plk::linker_output(ByteBuffer(linker_output), header);  // the image lives on the heap
    ModuleSettings options = default_options(path);
    options.allow_unresolved = true;  // the image goes out on its own thread
    // A small stack for that thread, so that starting it barely moves the budget.
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, 256u << 10);
    ::pthread_setattr_default_np(&attributes);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = address_space() + budget;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return other;
    const uint64_t before = bytes_written();
    try {
        write_module_file(std::move(linked), options);
        return built;
    } catch (const std::bad_alloc&) {
        return bytes_written() - before >= image_size ? failed_during_write : failed_before_write;
    } catch (...) {
        return other;
    }
}

TEST(BackgroundWriteLifetime, AllocationFailureDuringTheImageWrite) {
    // A large image, and undefined symbols whose grouping, right after the image write has
    // started, needs megabytes more than the walk reserved before it: first per symbol, then
    // per reference.
    const std::vector<uint8_t> linker_output = large_linker_output();
    TempDir dir;
    const std::string path = dir.file("m.plk");

    // Each budget in a child of its own; the budgets close in on the point where the build
    // first gets past the start of the write, where an allocation fails during it.
    const std::string report = dir.file("report");
    auto outcome_for = [&](uint64_t budget) {
        std::fflush(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
            // What the child says (a sanitizer report) goes to a file the parent reads.
            int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) ::dup2(fd, 2);
            // A sanitizer report that cannot finish under the limit must not hang the test.
            ::alarm(120);
            ::_exit(build_under_limit(linker_output, budget, path));
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child) return int{other};
        int outcome = WIFEXITED(status) ? WEXITSTATUS(status) : int{other};
        std::ifstream in(report);
        const std::string said((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(said.find("use-after-free"), std::string::npos) << "budget " << budget << ":\n"
                                                                  << said;
        // The sanitizer's own memory (a thread's records) can run out first: too small a budget.
        if (outcome != failed_during_write && outcome != built &&
            said.find("AddressSanitizer failed to allocate") != std::string::npos &&
            said.find("use-after-free") == std::string::npos)
            outcome = failed_before_write;
        EXPECT_TRUE(outcome != other || WIFEXITED(status))
            << "budget " << budget << ": signal " << WTERMSIG(status);
        // A failed build leaves no module.
        if (outcome != built) {
            EXPECT_FALSE(dir.exists("m.plk")) << "budget " << budget;
        }
        std::remove(path.c_str());
        return outcome;
    };
    uint64_t low = 0;            // fails before the write
    uint64_t high = 512u << 20;  // builds
    ASSERT_EQ(outcome_for(high), built);
    // Closing in from above ends at the first allocation after the write started, while the
    // write is still under way.
    bool seen = false;
    while (high - low > (64u << 10)) {
        const uint64_t middle = (low + high) / 2;
        const int outcome = outcome_for(middle);
        ASSERT_TRUE(outcome == failed_before_write || outcome == failed_during_write ||
                    outcome == built)
            << "budget " << middle << ": exit " << outcome;
        seen = seen || outcome == failed_during_write;
        (outcome == failed_before_write ? low : high) = middle;
    }
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace plk::test
