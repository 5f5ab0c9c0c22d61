// Loadable modules for the loader's tests, written without the tool: i386 code assembled by
// hand, with every field the module's tables must name recorded as it is emitted.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "testlib/module_builder.hpp"

namespace plk::test {

// A section image under construction, with its exports and the fields that name addresses.
class ModuleCode {
  public:
    uint32_t here() const { return static_cast<uint32_t>(image.size()); }

    void bytes(std::initializer_list<uint8_t> code) { image.insert(image.end(), code); }

    // Exports the next byte under `name`.
    void label(const std::string& name) { exports.push_back({here(), name}); }

    // `opcode` followed by a field holding an offset within the section (relocation list).
    void local(std::initializer_list<uint8_t> opcode, uint32_t offset) {
        bytes(opcode);
        relocations.push_back(here());
        add_u32(image, offset);
    }

    // `opcode` followed by an absolute field for `symbol` + `addend`.
    void absolute(std::initializer_list<uint8_t> opcode, const std::string& symbol,
                  uint32_t addend = 0) {
        bytes(opcode);
        unresolved_entry(symbol).absolute.push_back(here());
        add_u32(image, addend);
    }

    // A relative call of `symbol`: the field holds -(its offset + 4), as the module format has it.
    void call(const std::string& symbol) {
        bytes({0xE8});
        unresolved_entry(symbol).relative.push_back(here());
        add_u32(image, -(here() + 4));
    }

    // A relative call of an offset within the section, resolved here.
    void call_local(uint32_t target) {
        bytes({0xE8});
        add_u32(image, target - (here() + 4));
    }

    // Pads the image with int3 up to `offset`.
    void pad_to(uint32_t offset) { image.resize(offset, 0xCC); }

    void word(uint32_t value) { add_u32(image, value); }

    std::vector<uint8_t> image;
    std::vector<std::pair<uint32_t, std::string>> exports;
    std::vector<uint32_t> relocations;
    std::vector<UnresolvedContents> unresolved;

  private:
    UnresolvedContents& unresolved_entry(const std::string& name) {
        for (UnresolvedContents& u : unresolved)
            if (u.name == name) return u;
        unresolved.push_back({name, {}, {}});
        return unresolved.back();
    }
};

struct LoadableModule {
    ModuleCode code;
    uint32_t section_size = 0;  // 0: the image's size (no uninitialised data)
    int32_t init_offset = -1, fini_offset = -1;
    std::vector<std::string> dependencies;
};

// The extended module's bytes, laid out by the test library.
std::vector<uint8_t> module_file_bytes(const LoadableModule& module);

}  // namespace plk::test
