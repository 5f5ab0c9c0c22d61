// The records of a 32-bit little-endian ELF file, as the debug companion stores them: views of
// little-endian fields, each checked against its size.
#pragma once

#include <array>
#include <cstdint>

#include "support/byte_order.hpp"

namespace plk::elf {

inline constexpr std::array<uint8_t, 4> magic = {0x7F, 'E', 'L', 'F'};
inline constexpr uint8_t class_32 = 1;
inline constexpr uint8_t data_little_endian = 1;
inline constexpr uint8_t current_version = 1;
inline constexpr uint16_t type_executable = 2;
inline constexpr uint16_t machine_i386 = 3;

enum SectionType : uint32_t {
    section_null = 0,
    section_progbits = 1,
    section_symtab = 2,
    section_strtab = 3,
    section_nobits = 8,
};

inline constexpr uint32_t flag_write = 1;
inline constexpr uint32_t flag_alloc = 2;
inline constexpr uint32_t flag_exec = 4;

inline constexpr uint8_t bind_local = 0;
inline constexpr uint8_t bind_global = 1;
inline constexpr uint8_t type_notype = 0;
inline constexpr uint8_t type_object = 1;
inline constexpr uint8_t type_func = 2;
inline constexpr uint16_t section_index_absolute = 0xFFF1;

inline constexpr uint8_t symbol_info(uint8_t binding, uint8_t type) {
    return static_cast<uint8_t>((binding << 4) | type);
}

struct FileHeader {
    std::array<uint8_t, 16> e_ident;
    ul16 e_type;
    ul16 e_machine;
    ul32 e_version;
    ul32 e_entry;
    ul32 e_phoff;
    ul32 e_shoff;
    ul32 e_flags;
    ul16 e_ehsize;
    ul16 e_phentsize;
    ul16 e_phnum;
    ul16 e_shentsize;
    ul16 e_shnum;
    ul16 e_shstrndx;
};

struct SectionHeader {
    ul32 sh_name;
    ul32 sh_type;
    ul32 sh_flags;
    ul32 sh_addr;
    ul32 sh_offset;
    ul32 sh_size;
    ul32 sh_link;
    ul32 sh_info;
    ul32 sh_addralign;
    ul32 sh_entsize;
};

struct Symbol {
    ul32 st_name;
    ul32 st_value;
    ul32 st_size;
    uint8_t st_info;
    uint8_t st_other;
    ul16 st_shndx;
};

static_assert(sizeof(FileHeader) == 52 && StoredRecord<FileHeader>);
static_assert(sizeof(SectionHeader) == 40 && StoredRecord<SectionHeader>);
static_assert(sizeof(Symbol) == 16 && StoredRecord<Symbol>);

}  // namespace plk::elf
