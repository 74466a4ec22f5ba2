// Values that come from outside (a request's target and headers, a printer
// address, an error text that quotes a document) made fit for one log line:
// nothing in them can end the line, hide or reorder text on a screen, or make
// the line longer than a stated bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// Bounds, in bytes of the escaped form, for a value (a target, a header, a
// printer address: a host name has at most 253 characters) and for an error
// text (a parser's message, a system error naming a path).
inline constexpr std::size_t LOG_VALUE_LIMIT = 256;
inline constexpr std::size_t LOG_TEXT_LIMIT = 1024;

enum class BadUtf8 { escape, drop };

// The text escaped and, when its escaped form would pass `limit` bytes, cut
// there with the mark "...[cut, N bytes in all]" behind it (N: the bytes of the
// whole value as it came). Escaped: the C0 controls and DEL as \xNN; the
// invisible characters (C1 controls U+0080..U+009F, soft hyphen, U+061C, the
// zero-width characters and direction marks U+200B..U+200F, U+2028..U+202E,
// U+2060..U+2064, U+2066..U+2069, the byte-order mark U+FEFF) as \u{XXXX};
// bytes that are no valid UTF-8 as \xNN each, or left out with BadUtf8::drop
// (which also cuts once 4 x `limit` bytes of input are read). Any other
// character, non-ASCII included, stays as it is. The cut never splits a
// character or an escape, and the work stops at the cut, so a long value
// costs no more than a short one.
std::string log_value(std::string_view text, std::size_t limit = LOG_VALUE_LIMIT,
                      BadUtf8 bad = BadUtf8::escape);

// log_value for an error text.
inline std::string log_text(std::string_view text) { return log_value(text, LOG_TEXT_LIMIT); }

}  // namespace quorvel
