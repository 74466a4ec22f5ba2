#include "base/trim.h"

#include "base/utf8.h"

namespace quorvel {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const Utf8Char c = next_utf8(text);
        if (!c.valid || !is_white_space(c.code)) break;
        text.remove_prefix(c.length);
    }
    while (!text.empty()) {
        // The last character starts at the last byte that is no continuation
        // byte, at most four bytes back.
        std::size_t back = 1;
        while (back < 4 && back < text.size() &&
               (static_cast<unsigned char>(text[text.size() - back]) & 0xC0) == 0x80)
            ++back;
        const std::string_view tail = text.substr(text.size() - back);
        const Utf8Char c = next_utf8(tail);
        if (!c.valid || c.length != back || !is_white_space(c.code)) break;
        text.remove_suffix(back);
    }
    return text;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace quorvel
