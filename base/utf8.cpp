#include "base/utf8.h"

namespace quorvel {

Utf8Char next_utf8(std::string_view bytes) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length;
    char32_t code;
    // The second byte's range rules out overlong forms (E0, F0), surrogates
    // (ED) and code points past U+10FFFF (F4) before they are decoded.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= bytes.size()) return {0, k, false};
        const unsigned char c = byte(k);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {0, k, false};
        code = (code << 6) | (c & 0x3F);
    }
    return {code, length, true};
}

bool valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Utf8Char c = next_utf8(bytes);
        if (!c.valid) return false;
        bytes.remove_prefix(c.length);
    }
    return true;
}

}  // namespace quorvel
