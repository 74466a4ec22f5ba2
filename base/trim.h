// Cutting white space from both ends of a text. Two sets, on purpose: HTTP
// fields know only blank and tab as optional white space, while text from a
// person or a tool (an environment value, a file, a command's output) is
// trimmed of white space in the Unicode sense.
#pragma once

#include <string_view>

namespace quorvel {

// Blank, tab, the line breaks, vertical tab, form feed, the separators
// 0x1C to 0x1F and the other Unicode space characters (NEL, NO-BREAK SPACE,
// the U+2000 spaces, U+2028/U+2029, U+3000, ...). The byte-order mark U+FEFF
// and the zero-width characters are no white space.
bool is_white_space(char32_t c);

// `text` without white space (is_white_space) at either end. Bytes that are
// no valid UTF-8 count as text, so an odd value is kept rather than cut.
std::string_view trim(std::string_view text);

// `text` without HTTP's optional white space (blank and tab) at either end.
std::string_view trim_ows(std::string_view text);

}  // namespace quorvel
