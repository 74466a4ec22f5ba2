// Code page 437 (PC437, "USA, Standard Europe"), the one character table the
// receipts are printed in.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::epos {

// Appends the UTF-8 text `utf8` to `out` in code page 437: characters below
// U+0080 unchanged (control characters included), the characters of the upper
// half as their bytes 80 to FF, and "?" for every other character.
void append_cp437(std::string& out, std::string_view utf8);

}  // namespace quorvel::epos
