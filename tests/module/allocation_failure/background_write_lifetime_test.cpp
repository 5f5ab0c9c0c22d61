// An allocation that fails while the section image is being written on its own thread: the write
// is over before the image's bytes are released, so nothing reads freed memory (the address
// sanitizer build checks every write's bytes when it returns).
//
// A program of its own: its operator new throws std::bad_alloc when malloc fails, as the
// standard library's does, also under the address sanitizer (whose own operator new ends the
// process instead), and the sanitizer lets malloc fail under a memory limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "module/build_module.hpp"
#include "module/module_fixture.hpp"

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace plk::test {
namespace {

constexpr uint32_t image_size = 64u << 20;
constexpr uint32_t reloc_count = 2u << 20;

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
    FileHeader header = *read_file_header(linker_output, 0);
    LinkerOutput linked{ByteBuffer(linker_output), header};  // the image lives on the heap
    BuildOptions options = default_options(path);
    options.allow_unresolved = true;  // the image goes out on its own thread
    struct rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = address_space() + budget;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return other;
    const uint64_t before = bytes_written();
    try {
        // As the build holds them: the file outlives the image.
        OutputFile output(options.program_name, path, /*partial=*/true);
        try {
            ObjectImage image = load_object_image(std::move(linked), options.program_name);
            write_module(image, options, output);
        } catch (...) {
            output.abandon();
            throw;
        }
        return built;
    } catch (const std::bad_alloc&) {
        return bytes_written() - before >= image_size ? failed_during_write : failed_before_write;
    } catch (...) {
        return other;
    }
}

TEST(BackgroundWriteLifetime, AllocationFailureDuringTheImageWrite) {
    // A large image, and references to one undefined symbol whose grouping, after the image
    // write has started, needs as much memory again as the walk reserved before it.
    CoffBuilder b = single_section(std::vector<uint8_t>(image_size, 0x5A));
    uint32_t symbol = b.add_symbol(undefined("_far"));
    for (uint32_t j = 0; j < reloc_count; ++j)
        b.sections[0].relocations.push_back({4 * j, symbol, RELOC_ADDR32});
    const std::vector<uint8_t> linker_output = b.build();
    TempDir dir;
    const std::string path = dir.file("m.plk");

    // Each budget in a child of its own; the first that fails during the write shows it.
    bool seen = false;
    for (uint64_t budget = 8u << 20; budget <= (128u << 20) && !seen; budget += 2u << 20) {
        std::fflush(nullptr);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(build_under_limit(linker_output, budget, path));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "budget " << (budget >> 20) << " MB: signal "
                                       << WTERMSIG(status);
        const int outcome = WEXITSTATUS(status);
        ASSERT_NE(outcome, built) << "no budget failed during the write";
        ASSERT_TRUE(outcome == failed_before_write || outcome == failed_during_write)
            << "budget " << (budget >> 20) << " MB: exit " << outcome;
        seen = outcome == failed_during_write;
        EXPECT_FALSE(dir.exists("m.plk"));
    }
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace plk::test
