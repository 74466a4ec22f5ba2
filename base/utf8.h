// Reading UTF-8 one character at a time: the one decoder behind every place
// that looks at characters (log escaping, the printer file, code page 437,
// the XML envelope, the task definition).
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

// One character read from the front of a text. `valid` is false for bytes
// that are no well-formed UTF-8 (a stray continuation byte, a cut sequence,
// an overlong form, a surrogate, anything past U+10FFFF); `length` is then
// the bytes of the broken part (its maximal prefix, at least 1), so a reader
// that skips it resumes where Unicode's own decoders do.
struct Utf8Char {
    char32_t code;
    std::size_t length;
    bool valid;
};

// The character at the front of `bytes`, which must not be empty.
Utf8Char next_utf8(std::string_view bytes);

// Whether the whole text is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

}  // namespace quorvel
