// A debug companion from its first byte, as plkrun reads it for a crash report: the function and
// the source line of offsets across the module, none of which may read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include "companion_frames.h"
#include "companion_lines.h"
}

namespace {

// A stack of 64 words at 0x1000, each holding its own address plus 8; nothing else is readable.
constexpr uint32_t stack_at = 0x1000;
int read_stack(uint32_t address, uint32_t* word) {
    if (address < stack_at || address - stack_at > 63 * 4) return 0;
    *word = address + 8;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that the sanitizer sees a read past them.
    std::vector<uint8_t> bytes(data, data + size);
    companion c;
    if (companion_open(bytes.data(), bytes.size(), &c) != 0) return 0;
    for (uint32_t offset : {0u, 1u, 0x10u, 0x40u, 0x100u, 0x1000u, 0xFFFFFFFFu}) {
        size_t length = 0;
        const char* name = companion_function(&c, offset, &length);
        if (name != nullptr && length > 0 && std::memchr(name, 0, length) != nullptr)
            __builtin_trap();  // a name ends at its terminator
        const char* file = nullptr;
        uint32_t line = 0;
        if (companion_line(&c, offset, &file, &length, &line) == 0 && file == nullptr)
            __builtin_trap();
        // Unwinding from that place of a module loaded at 0x10000, as the crash report does.
        frame_registers regs{};
        for (uint32_t& r : regs.r) r = stack_at + 16;
        regs.r[frame_eip] = 0x10000 + (offset & 0xFFFF);
        for (int step = 0; step < 4; ++step)
            if (companion_unwind(&c, 0x10000, &regs, step == 0, read_stack) != 0) break;
    }
    return 0;
}
