// The text helpers every layer shares: reading UTF-8, trimming white space,
// and making an outside value fit for one log line.
#include <string>

#include <gtest/gtest.h>

#include "base/log_text.h"
#include "base/trim.h"
#include "base/utf8.h"

namespace quorvel {
namespace {

TEST(Utf8, NextCharacterAndBrokenParts) {
    struct Case {
        std::string in;
        char32_t code;
        std::size_t length;
        bool valid;
    } cases[] = {
        {"A", 0x41, 1, true},
        {std::string("\0", 1), 0, 1, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xE2\x82\xAC", 0x20AC, 3, true},
        {"\xEF\xBB\xBF" "1", 0xFEFF, 3, true},
        {"\xF0\x9F\x93\xA8", 0x1F4E8, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\x80", 0, 1, false},          // stray continuation byte
        {"\xC0\xAF", 0, 1, false},      // overlong lead
        {"\xE0\x80\x80", 0, 1, false},  // overlong three-byte form
        {"\xED\xA0\x80", 0, 1, false},  // surrogate
        {"\xF4\x90\x80\x80", 0, 1, false},  // past U+10FFFF
        {"\xF5\x80", 0, 1, false},
        {"\xE2\x82" "b", 0, 2, false},  // cut short: the next byte is not taken
        {"\xF0\x9F\x93", 0, 3, false},  // cut by the end
    };
    for (const auto& c : cases) {
        const Utf8Char got = next_utf8(c.in);
        EXPECT_EQ(got.valid, c.valid) << c.in;
        EXPECT_EQ(got.length, c.length) << c.in;
        if (c.valid) EXPECT_EQ(static_cast<unsigned>(got.code), static_cast<unsigned>(c.code)) << c.in;
    }
}

TEST(Utf8, WholeTextValidity) {
    struct Case {
        std::string in;
        bool valid;
    } cases[] = {
        {"plain <xml/>", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA8", true},
        {"a\xFF" "b", false},            // invalid lead byte
        {"b\xC0\xAF" "c", false},        // overlong form
        {"a\xE2\x82" "b", false},        // truncated sequence
        {"\xED\xA0\x80x", false},        // surrogate
        {"\xF4\x90\x80\x80y", false},    // beyond U+10FFFF
        {"end\xE2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
}

TEST(Trim, UnicodeWhiteSpaceAndHttpBlanks) {
    struct Case {
        std::string in, trimmed, ows;
    } cases[] = {
        {" \r\n rc text\r\n inside \t\x0b\x0c", "rc text\r\n inside", "\r\n rc text\r\n inside \t\x0b\x0c"},
        {"\r\n\t ", "", "\r\n"},
        {"", "", ""},
        {"\t 192.168.1.50 \t", "192.168.1.50", "192.168.1.50"},
        {"\x1c" "a\x1f", "a", "\x1c" "a\x1f"},
        // NO-BREAK SPACE, NEL, EN QUAD, IDEOGRAPHIC SPACE, LINE SEPARATOR
        {"\xC2\xA0\xC2\x85" "a b\xE2\x80\x80\xE3\x80\x80\xE2\x80\xA8",
         "a b", "\xC2\xA0\xC2\x85" "a b\xE2\x80\x80\xE3\x80\x80\xE2\x80\xA8"},
        // The byte-order mark and a zero-width space are no white space.
        {"\xEF\xBB\xBF" "192.168.1.50\n", "\xEF\xBB\xBF" "192.168.1.50", "\xEF\xBB\xBF" "192.168.1.50\n"},
        {" \xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
        // Broken UTF-8 at an end counts as text.
        {" a\xC2", "a\xC2", "a\xC2"},
        {"\xA0 a", "\xA0 a", "\xA0 a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
        EXPECT_EQ(trim_ows(c.in), c.ows) << c.in;
    }
}

TEST(LogValue, EscapesWhatAScreenWouldHideOrObey) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {std::string("a\nb\r\0c\x7F\t", 8), "a\\x0Ab\\x0D\\x00c\\x7F\\x09"},
        {"\x1b[2J forged", "\\x1B[2J forged"},
        // Text beyond ASCII passes as it is; a backslash too.
        {"Zo\xC3\xA9 /test-print/1.2.3.4 \xE2\x82\xAC \xF0\x9F\x93\xA8 C:\\x", "Zo\xC3\xA9 /test-print/1.2.3.4 \xE2\x82\xAC \xF0\x9F\x93\xA8 C:\\x"},
        // A printer_ip.txt saved with a byte-order mark.
        {"\xEF\xBB\xBF" "192.168.1.50", "\\u{FEFF}192.168.1.50"},
        // Zero-width space and joiners, word joiner, soft hyphen.
        {"1\xE2\x80\x8B" "2\xE2\x80\x8C" "3\xE2\x80\x8D" "4\xE2\x81\xA0" "5\xC2\xAD", "1\\u{200B}2\\u{200C}3\\u{200D}4\\u{2060}5\\u{00AD}"},
        // Direction controls: embedding, override, isolate, mark.
        {"\xE2\x80\xAA\xE2\x80\xAE" "x\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F", "\\u{202A}\\u{202E}x\\u{2066}\\u{2069}\\u{200F}"},
        // C1 controls, NEL among them.
        {"\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F\xC2\xA0", "\\u{0080}\\u{0085}\\u{009B}\\u{009F}\xC2\xA0"},
        // Bytes that are no UTF-8: each one shown.
        {"a\xFF" "b\xE2\x82" "c\xED\xA0\x80", "a\\xFFb\\xE2\\x82c\\xED\\xA0\\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_value(c.in), c.out) << c.in;
    EXPECT_EQ(log_value("a\xFF\xE2\x80\xAE\n", 100, BadUtf8::drop), "a\\u{202E}\\x0A");
    // Dropped bytes still count toward the work: a body of them is not read to its end.
    EXPECT_EQ(log_value(std::string(100, '\xFF') + "abc", 10, BadUtf8::drop), "...[cut, 103 bytes in all]");
    EXPECT_EQ(log_value(std::string(30, '\xFF') + "abc", 10, BadUtf8::drop), "abc");
}

TEST(LogValue, CutsAtTheLimitWithAMark) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef...[cut, 7 bytes in all]"},
        {"", 0, ""},
        {"a", 0, "...[cut, 1 bytes in all]"},
        // Never inside a character: "é" would end at byte 7.
        {"abcde\xC3\xA9", 6, "abcde...[cut, 7 bytes in all]"},
        {"abcde\xF0\x9F\x93\xA8", 8, "abcde...[cut, 9 bytes in all]"},
        // Never inside an escape: "\x0A" would end at byte 7.
        {"abc\n", 6, "abc...[cut, 4 bytes in all]"},
        {"abc\n", 7, "abc\\x0A"},
        {"ab\xEF\xBB\xBF", 9, "ab...[cut, 5 bytes in all]"},
        {"ab\xEF\xBB\xBF", 10, "ab\\u{FEFF}"},
        // The bound counts the escaped form, the mark the value as it came.
        {"\n\n\n\n", 8, "\\x0A\\x0A...[cut, 4 bytes in all]"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_value(c.in, c.limit), c.out) << c.in;

    const std::string target = "/" + std::string(59999, 'a');
    EXPECT_EQ(log_value(target), "/" + std::string(255, 'a') + "...[cut, 60000 bytes in all]");
    EXPECT_EQ(log_text(std::string(2000, 'x')), std::string(1024, 'x') + "...[cut, 2000 bytes in all]");
}

}  // namespace
}  // namespace quorvel
