#include "coff/coff_records.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testlib/le_bytes.hpp"

namespace plk {
namespace {

TEST(RecordViews, FieldsReadTheStoredLittleEndianBytesAtAnyOffset) {
    // One byte in front, so that every field lies at an odd address.
    std::vector<uint8_t> bytes(1 + relocation_entry_size);
    test::put_u32(bytes, 1, 0x12345678);
    test::put_u32(bytes, 5, 0xFFFFFFFE);
    bytes[9] = 0x14;
    const RelocationEntry* r = record_at<RelocationEntry>(bytes, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->r_vaddr, 0x12345678u);
    EXPECT_EQ(r->r_symndx, 0xFFFFFFFEu);
    EXPECT_EQ(r->r_type, RELOC_REL32);

    std::vector<uint8_t> symbol(symbol_entry_size, 0);
    symbol[12] = 0xFF;  // n_scnum -1
    symbol[13] = 0xFF;
    EXPECT_EQ(record_at<SymbolEntry>(symbol, 0)->n_scnum, -1);
}

TEST(RecordViews, TakenOnlyWhereTheyLieWholeInsideTheBytes) {
    const std::vector<uint8_t> bytes(45);
    EXPECT_NE(record_at<SectionHeader>(bytes, 5), nullptr);
    EXPECT_EQ(record_at<SectionHeader>(bytes, 6), nullptr);
    EXPECT_EQ(record_at<FileHeader>(bytes, UINT64_MAX - 3), nullptr);
    EXPECT_EQ(records_at<RelocationEntry>(bytes, 5, 4)->size(), 4u);
    EXPECT_FALSE(records_at<RelocationEntry>(bytes, 6, 4));
    // A count whose size overflows 64 bits is no way around the check.
    EXPECT_FALSE(records_at<RelocationEntry>(bytes, 0, UINT64_MAX / 5));
    EXPECT_TRUE(records_at<RelocationEntry>(bytes, 45, 0));
    EXPECT_FALSE(records_at<RelocationEntry>(bytes, 46, 0));
}

TEST(RecordViews, AppendedRecordIsItsStoredBytes) {
    RelocationEntry r{};
    r.r_vaddr = 0x01020304;
    r.r_symndx = 7;
    r.r_type = RELOC_ADDR32;
    std::vector<uint8_t> out{0xAA};
    append_record(out, r);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xAA, 4, 3, 2, 1, 7, 0, 0, 0, 6, 0}));
}

// The indexes a symbol range visits, over entries with the given n_numaux.
std::vector<uint32_t> visited(const std::vector<uint8_t>& numaux, uint64_t begin, uint64_t end) {
    std::vector<SymbolEntry> entries(numaux.size(), SymbolEntry{});
    for (size_t i = 0; i < numaux.size(); ++i) entries[i].n_numaux = numaux[i];
    std::vector<uint32_t> indexes;
    for (const auto& [index, entry] : SymbolRange(entries, begin, end)) indexes.push_back(index);
    return indexes;
}

TEST(SymbolRange, StepsOverAuxiliaryEntriesAndStopsAtTheEnd) {
    struct Case {
        std::vector<uint8_t> numaux;
        uint64_t begin, end;
        std::vector<uint32_t> indexes;
    } cases[] = {
        {{0, 0, 0}, 0, 3, {0, 1, 2}},
        {{1, 7, 2, 0, 0, 0}, 0, 6, {0, 2, 5}},  // auxiliary entries are never symbols
        {{0, 255}, 0, 2, {0, 1}},               // a count reaching past the end ends the range
        {{0, 1, 0, 0, 0}, 1, 4, {1, 3}},        // a share of the table
        {{}, 0, 0, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(visited(c.numaux, c.begin, c.end), c.indexes) << c.numaux.size();
}

}  // namespace
}  // namespace plk
