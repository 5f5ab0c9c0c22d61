// The linked exception frame table: whether a CIE in it names a personality routine, and which
// bytes are the table.
#include "startup/frame_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testlib/coff_builder.hpp"
#include "testlib/le_bytes.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// A record: its length field (the bytes behind it, unless `length` says otherwise), then `body`.
Bytes record(const Bytes& body, uint32_t length = UINT32_MAX) {
    Bytes out;
    plk::test::add_u32(out, length == UINT32_MAX ? static_cast<uint32_t>(body.size()) : length);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A CIE: identifier 0, version 1, the augmentation and its terminator, then code and data
// alignment, the return address register and what the augmentation announces, padded to 4.
Bytes cie(const std::string& augmentation, uint32_t length = UINT32_MAX) {
    Bytes body = {0, 0, 0, 0, 1};
    body.insert(body.end(), augmentation.begin(), augmentation.end());
    body.push_back(0);
    for (uint8_t b : {1, 0x7C, 8, 0, 0x1B}) body.push_back(b);
    while ((body.size() + 4) % 4 != 0) body.push_back(0);
    return record(body, length);
}

// An FDE: a non-zero CIE pointer, then `rest` (an instruction range and instructions).
Bytes fde(const Bytes& rest = {0, 0, 0, 0, 6, 0, 0, 0}) {
    Bytes body = {0x1C, 0, 0, 0};
    body.insert(body.end(), rest.begin(), rest.end());
    return record(body);
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(FrameTable, PersonalityInAnyCie) {
    const Bytes zero_length = {0, 0, 0, 0};
    // An FDE whose instructions spell a CIE identifier and "zP": FDEs are not read for it.
    const Bytes fde_like_cie = fde({0, 0, 0, 0, 1, 'z', 'P', 0});
    struct Case {
        const char* what;
        Bytes table;
        bool personality;
    } cases[] = {
        {"empty table", {}, false},
        {"zR", cie("zR"), false},
        {"zPLR", cie("zPLR"), true},
        {"zPR", join({cie("zPR"), fde()}), true},
        {"eh", cie("eh"), false},
        {"no augmentation", cie(""), false},
        {"zR, FDEs, then zPLR", join({cie("zR"), fde(), fde(), cie("zPLR"), fde()}), true},
        {"zR and FDEs only", join({cie("zR"), fde(), fde(), cie("zR"), fde()}), false},
        {"'P' inside an FDE", join({cie("zR"), fde_like_cie}), false},
        {"'P' behind the augmentation", join({cie("zR"), record({0, 0, 0, 0, 1, 0, 'P'})}), false},
        {"zero terminator before zPLR", join({cie("zR"), zero_length, cie("zPLR")}), false},
        {"zPLR before a zero terminator", join({cie("zPLR"), zero_length, cie("zR")}), true},
        {"64-bit length before zPLR", join({cie("zR"), record({}, 0xFFFFFFFF), cie("zPLR")}),
         false},
        {"record past the end", join({cie("zR"), cie("zPLR", 0x100)}), false},
        {"record past the end after zPLR", join({cie("zPLR"), cie("zR", 0x100)}), true},
        {"length too short for an identifier", join({record({0, 0}), cie("zPLR")}), false},
        {"CIE without a version byte", record({0, 0, 0, 0}), false},
        {"augmentation unterminated in its record", record({0, 0, 0, 0, 1, 'z', 'P'}), false},
        {"table ends inside a length field", join({cie("zR"), {0x10, 0}}), false},
        {"table ends inside the identifier", join({cie("zR"), {0x10, 0, 0, 0, 0}}), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plk::frame_table_has_personality(c.table), c.personality) << c.what;
}

TEST(FrameTable, TableBetweenTheBounds) {
    const Bytes contents = join({Bytes(16, 0xAA), cie("zPLR"), Bytes(8, 0xBB)});
    const auto output_of = [](const plk::test::CoffBuilder& b) {
        std::vector<uint8_t> bytes = b.build();
        const plk::FileHeader header = *plk::record_at<plk::FileHeader>(bytes, 0);
        return plk::linker_output(std::move(bytes), header);
    };
    const plk::LinkerOutput output = output_of(plk::test::single_section(contents));
    const auto table = plk::linked_frame_table(output, 16, 16 + 20);
    ASSERT_TRUE(table);
    EXPECT_EQ(Bytes(table->begin(), table->end()), cie("zPLR"));
    EXPECT_TRUE(plk::linked_frame_table(output, 0, static_cast<uint32_t>(contents.size())));

    EXPECT_FALSE(plk::linked_frame_table(output, 20, 16)) << "bounds the wrong way round";
    EXPECT_FALSE(plk::linked_frame_table(output, 16, static_cast<uint32_t>(contents.size()) + 1))
        << "end behind the section";
    EXPECT_FALSE(plk::linked_frame_table(output, 16, UINT32_MAX)) << "end symbol missing";
    EXPECT_FALSE(plk::linked_frame_table(output, UINT32_MAX, 16)) << "begin symbol missing";

    plk::test::CoffBuilder unstored = plk::test::single_section({});
    unstored.sections[0].stored = false;
    unstored.sections[0].size = 64;
    EXPECT_FALSE(plk::linked_frame_table(output_of(unstored), 0, 32)) << "no stored contents";

    // A section whose stored bytes the file does not hold whole.
    plk::test::CoffBuilder cut = plk::test::single_section(contents);
    std::vector<uint8_t> bytes = cut.build();
    const plk::FileHeader header = *plk::record_at<plk::FileHeader>(bytes, 0);
    plk::test::put_u32(bytes, 20 + 16, 0x10000);  // s_size
    EXPECT_FALSE(plk::linked_frame_table(plk::linker_output(bytes, header), 0, 32));
}

}  // namespace
