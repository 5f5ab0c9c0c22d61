// The C source of an autoresolved import library: the symbols a module leaves unresolved, taken
// from the program that links the library and registered with the loader before its main.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/module_reader.hpp"

namespace plk {

// The run-time routines the generated constructor and destructor call, by their COFF names.
// Each takes the table: pairs of (const char* name, void* address) ended by a null pair.
inline constexpr const char* register_symbols_name = "_plk_register_symbols";
inline constexpr const char* unregister_symbols_name = "_plk_unregister_symbols";

// Whether `name` can stand in the generated text as a symbol that the compiled text references:
// not empty, no '"', '\\', control byte or 0x7F; no leading 'L' (the assembler's local labels,
// which the compiler and the import library's own text define in the same object, would capture
// the reference), no leading '%' (the assembler reads a register) and no section's name (the
// reference would go to the section).
bool resolver_name_writable(std::string_view name);

// The C text for `names` (all writable), in their order: one reference per name under its exact
// COFF name, the table, the constructor that registers it and the destructor that unregisters
// it. No names gives a valid file with an empty table.
std::string resolver_text(const std::vector<std::string_view>& names);

// The text for the unresolved symbols of an opened module. A name that cannot be written:
// "<program>: invalid symbol name `<name>' in PLK module `<path>'\n", status_file; a table that
// leaves its bounds: the reader's "not an extended PLK module" message.
std::string module_resolver_text(const ModuleFile& module);

}  // namespace plk
