#include "base/log_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"

namespace quorvel {

namespace {

// Characters a screen shows as nothing, or that turn the text around them.
bool is_invisible(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0xAD || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string log_value(std::string_view text, std::size_t limit, BadUtf8 bad) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 32);
    std::string_view rest = text;
    while (!rest.empty()) {
        // Dropped bytes add no output: the input read is bounded as well.
        if (text.size() - rest.size() >= 4 * limit) break;
        const Utf8Char c = next_utf8(rest);
        std::string piece;
        if (!c.valid) {
            if (bad == BadUtf8::escape)
                for (std::size_t k = 0; k < c.length; ++k)
                    piece += fmt::format("\\x{:02X}", static_cast<unsigned char>(rest[k]));
        } else if (c.code < 0x20 || c.code == 0x7F) {
            piece = fmt::format("\\x{:02X}", static_cast<unsigned>(c.code));
        } else if (is_invisible(c.code)) {
            piece = fmt::format("\\u{{{:04X}}}", static_cast<unsigned>(c.code));
        } else {
            piece = rest.substr(0, c.length);
        }
        if (out.size() + piece.size() > limit) break;
        out += piece;
        rest.remove_prefix(c.length);
    }
    if (!rest.empty()) out += fmt::format("...[cut, {} bytes in all]", text.size());
    return out;
}

}  // namespace quorvel
