// Symbol names in the generated assembly and C texts, as the GNU assembler reads them.
#pragma once

#include <string>
#include <string_view>

namespace plk {

// A name the assembler takes as it stands: letters, digits, '_', '.' and '$', not led by a
// digit (which the assembler reads as a number or a local label).
bool plain_assembler_name(std::string_view name);

// Whether the name can stand between the assembler's double quotes: not empty, and no '"', '\\',
// control byte or 0x7F.
bool quotable_assembler_name(std::string_view name);

// Whether the name is one the assembler takes for a section of the object (".text", ".rdata$zzz",
// ".ctors.65535", ...): a symbol of that name, quoted or not, becomes the section's own symbol,
// never the name itself.
bool section_like_name(std::string_view name);

// The name as the assembler must read it: plain, or in double quotes (it must be quotable).
std::string assembler_name(std::string_view name);

}  // namespace plk
