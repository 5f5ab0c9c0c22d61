// What an extended module built from a CoffBuilder's linker output holds, worked out from the
// builder's own symbols and relocations by the format's rules, without the tool's code: the
// reference answer the module tests compare the walk, the grouping of references and the writers
// against. For classic (not PE-flavour) output, in runs that allow unresolved symbols and stay
// within an entry's 65,535 references.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "module/module_settings.hpp"
#include "testlib/coff_builder.hpp"
#include "testlib/le_bytes.hpp"
#include "testlib/module_parser.hpp"

namespace plk::test {

struct ExpectedModule {
    std::vector<ParsedExport> exports;
    int32_t init_offset = -1, fini_offset = -1;
    uint32_t section_size = 0, section_file_size = 0;
    std::vector<uint8_t> image;
    std::vector<ParsedUnresolved> unresolved;
    std::vector<uint32_t> relocations;
    std::vector<std::string> dependencies;
    std::vector<uint8_t> description;
};

// The relocation list's bytes: each kept r_vaddr, little-endian.
inline std::vector<uint8_t> relocation_list_bytes(const std::vector<uint32_t>& relocations) {
    std::vector<uint8_t> bytes;
    for (uint32_t offset : relocations) add_u32(bytes, offset);
    return bytes;
}

// The unresolved table's bytes.
inline std::vector<uint8_t> unresolved_table_bytes(const std::vector<ParsedUnresolved>& entries) {
    std::vector<uint8_t> bytes;
    for (const ParsedUnresolved& u : entries) {
        add_u16(bytes, static_cast<uint16_t>(u.relative.size()));
        add_u16(bytes, static_cast<uint16_t>(u.absolute.size()));
        add_name(bytes, u.name);
        for (uint32_t offset : u.relative) add_u32(bytes, offset);
        for (uint32_t offset : u.absolute) add_u32(bytes, offset);
    }
    return bytes;
}

inline ExpectedModule expected_module(const CoffBuilder& builder, const ModuleSettings& options) {
    static const char* const reserved[] = {"zorva_first_ctor",    "zorva_last_ctor",
                                           "zorva_first_dtor",    "zorva_last_dtor",
                                           "___EH_FRAME_BEGIN__", "___EH_FRAME_END__"};
    auto begins_with_any = [](const std::string& name, const std::vector<std::string>& prefixes) {
        return std::any_of(prefixes.begin(), prefixes.end(),
                           [&](const std::string& p) { return name.starts_with(p); });
    };
    const CoffSection& section = builder.sections.at(0);
    ExpectedModule m;
    m.section_size =
        section.size == UINT32_MAX ? static_cast<uint32_t>(section.contents.size()) : section.size;
    uint32_t bss_start = m.section_size;

    // Undefined symbols with a name that are not static take their references; absolute symbols
    // (section -1) are neither exported nor kept in the relocation list.
    std::map<uint32_t, size_t> candidates;  // symbol index -> place among them
    std::vector<const CoffSymbol*> candidate_symbols;
    std::set<uint32_t> absolutes;
    uint32_t index = 0;
    for (const CoffSymbol& s : builder.symbols) {
        const uint32_t at = index;
        index += 1 + s.numaux;
        if (s.name == ".bss" && s.value < bss_start) bss_start = s.value;
        if (s.scnum == -1) absolutes.insert(at);
        if (s.name.empty() || s.sclass == coff::c_stat) continue;
        if (s.scnum == 0) {
            candidates[at] = candidate_symbols.size();
            candidate_symbols.push_back(&s);
            continue;
        }
        if (s.sclass != coff::c_ext || s.scnum == -1) continue;
        if (s.name == "_init") {
            m.init_offset = static_cast<int32_t>(s.value);
        } else if (s.name == "_fini") {
            m.fini_offset = static_cast<int32_t>(s.value);
        } else if (!s.name.starts_with("__GLOBAL_$") &&
                   std::find(std::begin(reserved), std::end(reserved), s.name) ==
                       std::end(reserved) &&
                   !begins_with_any(s.name, options.exclude_prefixes) &&
                   (options.export_prefixes.empty() ||
                    begins_with_any(s.name, options.export_prefixes))) {
            m.exports.push_back({s.value, s.name});
        }
    }

    // PC-relative references in table order, the others reversed; every other reference that
    // is not PC-relative (and not marked consumed) stays in the relocation list.
    std::vector<ParsedUnresolved> grouped(candidate_symbols.size());
    for (const CoffRelocation& r : section.relocations) {
        auto candidate = candidates.find(r.symndx);
        if (candidate != candidates.end())
            (r.type == coff::reloc_rel32 ? grouped[candidate->second].relative
                                         : grouped[candidate->second].absolute)
                .push_back(r.vaddr);
        else if (r.type != coff::reloc_rel32 && r.symndx != 0xFFFFFFFF &&
                 !absolutes.count(r.symndx))
            m.relocations.push_back(r.vaddr);
    }
    for (size_t k = 0; k < grouped.size(); ++k) {
        ParsedUnresolved& u = grouped[k];
        if (u.relative.empty() && u.absolute.empty()) continue;  // nothing refers to it
        u.name = candidate_symbols[k]->name;
        std::reverse(u.absolute.begin(), u.absolute.end());
        m.unresolved.push_back(std::move(u));
    }

    m.section_file_size = bss_start;
    m.image.assign(section.contents.begin(),
                   section.contents.begin() + std::min<size_t>(bss_start, section.contents.size()));
    m.image.resize(bss_start, 0);
    m.dependencies = options.dependency_modules;
    if (options.description) {
        m.description.assign(options.description->begin(), options.description->end());
        m.description.push_back(0);
    }
    return m;
}

// The parsed module against the reference, part by part.
inline void expect_module_is(const ParsedModule& module, const ExpectedModule& expected) {
    EXPECT_EQ(module.section_size, expected.section_size);
    EXPECT_EQ(module.section_file_size, expected.section_file_size);
    EXPECT_EQ(module.init_offset, expected.init_offset);
    EXPECT_EQ(module.fini_offset, expected.fini_offset);
    ASSERT_EQ(module.exports.size(), expected.exports.size());
    for (size_t k = 0; k < module.exports.size(); ++k) {
        EXPECT_EQ(module.exports[k].name, expected.exports[k].name) << k;
        EXPECT_EQ(module.exports[k].offset, expected.exports[k].offset) << k;
    }
    EXPECT_TRUE(module.image == expected.image);
    EXPECT_EQ(module.dependencies, expected.dependencies);
    ASSERT_EQ(module.unresolved.size(), expected.unresolved.size());
    for (size_t k = 0; k < module.unresolved.size(); ++k) {
        EXPECT_EQ(module.unresolved[k].name, expected.unresolved[k].name) << k;
        EXPECT_TRUE(module.unresolved[k].relative == expected.unresolved[k].relative) << k;
        EXPECT_TRUE(module.unresolved[k].absolute == expected.unresolved[k].absolute) << k;
    }
    EXPECT_TRUE(module.relocations == expected.relocations);
    EXPECT_EQ(module.description, expected.description);
}

}  // namespace plk::test
