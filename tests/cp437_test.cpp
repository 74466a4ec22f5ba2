// Code page 437 against an independent table, glibc's: every character of
// the upper half, and no other character taking one of its bytes.
#include <iconv.h>

#include <gtest/gtest.h>

#include <string>

#include "epos/cp437.h"
#include "support/epos_fixtures.h"

namespace quorvel::epos {
namespace {

std::string utf8(char32_t cp) {
    std::string s;
    if (cp < 0x800) {
        s += static_cast<char>(0xC0 | cp >> 6);
    } else {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    }
    s += static_cast<char>(0x80 | (cp & 0x3F));
    return s;
}

TEST(Cp437, EveryCharacterMatchesGlibc) {
    const iconv_t glibc = iconv_open("CP437", "UTF-8");
    ASSERT_NE(glibc, reinterpret_cast<iconv_t>(-1)) << "glibc has no CP437 table";
    int upper_half = 0;
    // Every character of the Basic Multilingual Plane above ASCII: code page
    // 437 has none beyond it.
    for (char32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string in = utf8(cp);
        char out[8];
        char* in_at = in.data();
        char* out_at = out;
        std::size_t in_left = in.size(), out_left = sizeof out;
        const bool mapped = iconv(glibc, &in_at, &in_left, &out_at, &out_left) != static_cast<std::size_t>(-1);
        const std::string expected = mapped ? std::string(out, out_at) : "?";
        upper_half += mapped;

        std::string ours;
        append_cp437(ours, utf8(cp));
        ASSERT_EQ(testing::to_hex(ours), testing::to_hex(expected)) << "U+" << std::hex << std::uppercase
                                                                    << static_cast<unsigned>(cp);
    }
    iconv_close(glibc);
    EXPECT_EQ(upper_half, 128);
}

}  // namespace
}  // namespace quorvel::epos
