#include "module/module_format.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "testlib/le_bytes.hpp"

namespace plk {
namespace {

using test::get_u16;
using test::get_u32;

// Every field set here has a value of its own, so two swapped fields or a shifted one cannot
// compare equal. magic and element_size are left alone, so the test sees their defaults.
ExtendedModuleHeader distinct_header() {
    ExtendedModuleHeader h;
    h.section_offset = 0x11111104;
    h.reloc_count = 0x11111112;
    h.header_size = 0x11111116;
    h.version_major = 0x21;
    h.version_minor = 0x22;
    h.flags = 0x2423;
    h.reloc_table_offset = 0x11111124;
    h.export_count = 0x11111128;
    h.export_table_offset = 0x11111132;
    h.export_table_size = 0x11111136;
    h.dependency_count = 0x11111140;
    h.dependency_table_offset = 0x11111144;
    h.dependency_table_size = 0x11111148;
    h.unresolved_count = 0x11111152;
    h.unresolved_table_offset = 0x11111156;
    h.unresolved_table_size = 0x11111160;
    h.section_size = 0x11111164;
    h.section_file_size = 0x11111168;
    h.init_offset = 0x11111172;
    // A negative value shows that the sign survives: stored as 0xFFFFFFFE, read back as -2.
    h.fini_offset = -2;
    return h;
}

TEST(ExtendedHeader, EveryFieldAtItsOffsetAndBack) {
    std::vector<uint8_t> bytes;
    append_record(bytes, distinct_header());
    ASSERT_EQ(bytes.size(), 80u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
              (std::vector<uint8_t>{'P', 'L', 'K', '1'}));
    // element_size was never set, so this is its default of -1, which is_extended_module looks
    // for.
    EXPECT_EQ(get_u32(&bytes[8]), 0xFFFFFFFFu);
    EXPECT_EQ(bytes[20], 0x21);
    EXPECT_EQ(bytes[21], 0x22);
    EXPECT_EQ(get_u16(&bytes[22]), 0x2423);
    // With the magic, element_size and bytes 20 to 23 checked above, these 17 words cover all 80
    // bytes.
    const std::pair<size_t, uint32_t> words[] = {
        {4, 0x11111104},  {12, 0x11111112}, {16, 0x11111116}, {24, 0x11111124}, {28, 0x11111128},
        {32, 0x11111132}, {36, 0x11111136}, {40, 0x11111140}, {44, 0x11111144}, {48, 0x11111148},
        {52, 0x11111152}, {56, 0x11111156}, {60, 0x11111160}, {64, 0x11111164}, {68, 0x11111168},
        {72, 0x11111172}, {76, 0xFFFFFFFE}};
    for (auto [offset, value] : words) EXPECT_EQ(get_u32(&bytes[offset]), value) << offset;

    const ExtendedModuleHeader* back = record_at<ExtendedModuleHeader>(bytes, 0);
    ASSERT_TRUE(back);
    std::vector<uint8_t> again;
    append_record(again, *back);
    EXPECT_EQ(again, bytes);
    EXPECT_EQ(back->fini_offset, -2);
}

TEST(ExtendedHeader, ReadNeedsEightyBytes) {
    std::vector<uint8_t> bytes;
    append_record(bytes, ExtendedModuleHeader{});
    EXPECT_FALSE(record_at<ExtendedModuleHeader>(std::span(bytes).first(79), 0));
    bytes.push_back(0xAA);  // more than the header is fine
    EXPECT_TRUE(record_at<ExtendedModuleHeader>(bytes, 0));
}

TEST(ExtendedHeader, RecognisedByMagicAndElementSizeOnly) {
    // Each rejected case breaks just one of the two conditions, so neither check can be dropped
    // unnoticed.
    struct Case {
        std::array<uint8_t, 4> magic;
        int32_t element_size;
        bool extended;
    } cases[] = {
        {module_magic, -1, true},
        {module_magic, 64, false},  // a legacy module: element_size is its section size
        {module_magic, 0, false},
        {{'P', 'L', 'K', '2'}, -1, false},
        {{'p', 'l', 'k', '1'}, -1, false},
    };
    for (const Case& c : cases) {
        ExtendedModuleHeader h;
        h.magic = c.magic;
        h.element_size = c.element_size;
        h.header_size = 0;  // never judged
        h.version_major = 9;
        EXPECT_EQ(is_extended_module(h), c.extended) << c.element_size;
    }
}

TEST(LegacyHeader, SixteenBytes) {
    std::vector<uint8_t> bytes;
    append_record(bytes, LegacyModuleHeader{module_magic, 0x10, 0x40, 3});
    EXPECT_EQ(bytes,
              (std::vector<uint8_t>{'P', 'L', 'K', '1', 0x10, 0, 0, 0, 0x40, 0, 0, 0, 3, 0, 0, 0}));
}

TEST(SectionOffset, RoundsHeaderAndExportsUpToSixteen) {
    // 80 is already a multiple of 16, so no exports need no padding. 16 bytes end exactly at 96,
    // while 17 end at 97 and move on to 112.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 80},  {1, 96},   {9, 96},   {13, 96},
                                                   {16, 96}, {17, 112}, {32, 112}, {33, 128}};
    for (auto [exports, offset] : cases) EXPECT_EQ(section_offset_for(exports), offset) << exports;
}

}  // namespace
}  // namespace plk
