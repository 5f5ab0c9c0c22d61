// The loader's check of a module file, built into this test for the build machine's own word
// size: on every damaged variant of a module it accepts exactly what the test library's
// independent parser can take apart with every listed place inside the section, and it never
// reads outside the bytes (the sanitized build watches).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>

#include "runtime/test_module.hpp"
#include "testlib/module_parser.hpp"

extern "C" {
#include "loader_internal.h"

// The loader's error text, kept for the test.
static std::string last_error;
int set_error(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    last_error.assign(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    vsnprintf(last_error.data(), last_error.size() + 1, format, again);
    va_end(again);
    return -1;
}
}

using namespace plk::test;

namespace {

// Every table in use: two exports, a dependency, two unresolved symbols with both kinds of
// reference, relocations, _init, _fini and uninitialised data.
std::vector<uint8_t> full_module() {
    LoadableModule m;
    ModuleCode& c = m.code;
    c.label("_first");
    c.local({0xA1}, 0x20);
    c.call("_outside");
    c.absolute({0xB8}, "_outside");
    c.absolute({0xB8}, "_data", 8);
    c.bytes({0xC3});
    c.label("_second");
    c.bytes({0xC3});
    c.pad_to(0x20);
    c.local({}, 0x24);
    m.init_offset = 0x1A;
    m.fini_offset = 0x1B;
    m.section_size = 0x40;
    m.dependencies = {"one.plk", "two.plk"};
    return module_file_bytes(m);
}

bool in_section(uint64_t offset, uint64_t length, uint32_t section_size) {
    return offset + length <= section_size;
}

// What the loader may map: the parser takes the file apart and every place lies in the section.
bool loadable(const std::vector<uint8_t>& bytes) {
    ParsedModule p;
    try {
        p = parse_extended_module(bytes);
    } catch (const std::runtime_error&) {
        return false;
    }
    const uint32_t size = p.section_size;
    if (p.section_file_size > size) return false;
    for (const ParsedExport& e : p.exports)
        if (!in_section(e.offset, 1, size)) return false;  // inside: below the size
    for (const ParsedUnresolved& u : p.unresolved)
        for (const std::vector<uint32_t>* refs : {&u.relative, &u.absolute})
            for (uint32_t o : *refs)
                if (!in_section(o, 4, size)) return false;
    for (uint32_t o : p.relocations)
        if (!in_section(o, 4, size)) return false;
    for (int32_t routine : {p.init_offset, p.fini_offset})
        if (routine != -1 && !in_section(static_cast<uint32_t>(routine), 1, size)) return false;
    return true;
}

// The loader's verdict on exactly these bytes (a copy of its own, so that a read past the end
// is one past the vector's data).
bool accepted(const std::vector<uint8_t>& bytes) {
    module_file f{};
    f.size = bytes.size();
    f.bytes = static_cast<uint8_t*>(malloc(f.size ? f.size : 1));
    if (f.size) memcpy(f.bytes, bytes.data(), f.size);
    last_error.clear();
    bool ok = check_module_file("m.plk", &f) == 0;
    free(f.bytes);
    if (!ok) {
        EXPECT_NE(last_error, "");
    }
    return ok;
}

TEST(ModuleCheck, AcceptsExactlyTheLoadableVariantsOfADamagedModule) {
    const std::vector<uint8_t> good = full_module();
    ASSERT_TRUE(loadable(good));
    ASSERT_TRUE(accepted(good)) << last_error;
    size_t variants = 0, refused = 0;
    auto compare = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
        ++variants;
        bool expected = loadable(bytes);
        refused += !expected;
        EXPECT_EQ(accepted(bytes), expected) << what << ": " << last_error;
    };
    for (size_t length = 0; length < good.size(); ++length)
        compare(std::vector<uint8_t>(good.begin(), good.begin() + length),
                "cut to " + std::to_string(length));
    for (size_t at = 0; at < good.size(); ++at)
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t(good[at] + 1)}) {
            std::vector<uint8_t> bytes = good;
            bytes[at] = value;
            compare(bytes, "byte " + std::to_string(at) + " = " + std::to_string(value));
        }
    const uint32_t size = static_cast<uint32_t>(good.size());
    for (size_t at = field::section_offset; at < extended_header_size; at += 4)
        for (uint32_t value : {0u, 1u, 4u, size - 1, size, size + 1, 0x7FFFFFFFu, 0x80000000u,
                               0xFFFFFFFCu, 0xFFFFFFFFu}) {
            std::vector<uint8_t> bytes = good;
            put_u32(bytes, at, value);
            compare(bytes, "field " + std::to_string(at) + " = " + std::to_string(value));
        }
    // The damage must have reached every kind of refusal, not only the first check.
    EXPECT_GT(refused, variants / 4);
    EXPECT_LT(refused, variants);
}

}  // namespace
