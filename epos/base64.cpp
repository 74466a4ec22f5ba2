/*
 * Decodes Base64 in one pass over the text with two paths. Whole groups of four alphabet
 * characters go through a fast loop; a group with anything else in it is taken character by
 * character, with the bits not yet written carried along. The fast loop resumes once a group is
 * complete, and the text's end decides whether an unfinished group is an error.
 */
#include "epos/base64.h"

#include <array>
#include <string>

#include "base/errors.h"

namespace quorvel::epos {

namespace {

// Alphabet values stop at 63, so the two top bits are set only in this marker. "=" has it too.
constexpr std::uint8_t SKIP = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = SKIP;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto TABLE = make_table();

}  // namespace

std::vector<std::uint8_t> decode_base64(std::string_view text) {
    // The whole text is checked first, so a non-ASCII byte is refused even after the closing
    // padding.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            throw ValueError("string argument should contain only ASCII characters");

    std::vector<std::uint8_t> out;
    // Upper bound for the output: three bytes per four characters and room for a partial group.
    // The writes through dst rely on it, and the end trims the excess.
    out.resize(text.size() / 4 * 3 + 3);
    std::uint8_t* dst = out.data();
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();

    std::size_t i = 0;
    int quad_pos = 0;     // characters of the current group seen so far
    unsigned left = 0;    // bits of the current group not yet written
    int pads = 0;         // "=" seen since the last data character
    bool done = false;

    while (i < n && !done) {
        // Clean groups of four at a group boundary: the common case by far.
        if (quad_pos == 0) {
            while (i + 4 <= n) {
                const unsigned a = TABLE[src[i]], b = TABLE[src[i + 1]];
                const unsigned c = TABLE[src[i + 2]], d = TABLE[src[i + 3]];
                // One test for all four: a skipped character or "=" sets a top bit, and the slow
                // path then takes over at the same position.
                if ((a | b | c | d) & 0xC0) break;
                const unsigned v = a << 18 | b << 12 | c << 6 | d;
                dst[0] = static_cast<std::uint8_t>(v >> 16);
                dst[1] = static_cast<std::uint8_t>(v >> 8);
                dst[2] = static_cast<std::uint8_t>(v);
                dst += 3;
                i += 4;
            }
            if (i >= n) break;
        }

        const unsigned char ch = src[i++];
        if (ch == '=') {
            // Padding counts only once two data characters of a group are in.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) done = true;
            continue;
        }
        const unsigned v = TABLE[ch];
        if (v == SKIP) continue;
        // Data after a pad cancels it, so pads count only if no data character stands between
        // them.
        pads = 0;
        switch (quad_pos) {
        case 0:
            left = v;
            quad_pos = 1;
            break;
        case 1:
            *dst++ = static_cast<std::uint8_t>(left << 2 | v >> 4);
            left = v & 0x0F;
            quad_pos = 2;
            break;
        case 2:
            *dst++ = static_cast<std::uint8_t>(left << 4 | v >> 2);
            left = v & 0x03;
            quad_pos = 3;
            break;
        default:
            *dst++ = static_cast<std::uint8_t>(left << 6 | v);
            quad_pos = 0;
            break;
        }
    }

    // Six bits cannot make a byte. Only whole groups have been written here, so "TWFuT" has 3
    // bytes out and reports 5 characters.
    if (!done && quad_pos == 1) {
        const std::size_t written = static_cast<std::size_t>(dst - out.data());
        throw ValueError("Invalid base64-encoded string: number of data characters (" +
                         std::to_string(written / 3 * 4 + 1) +
                         ") cannot be 1 more than a multiple of 4");
    }
    if (!done && quad_pos != 0) throw ValueError("Incorrect padding");

    out.resize(static_cast<std::size_t>(dst - out.data()));
    return out;
}

}  // namespace quorvel::epos
