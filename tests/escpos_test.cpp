// The ESC/POS command generator: style blocks, CP437 text and raster pictures.
#include <gtest/gtest.h>

#include "epos/escpos.h"
#include "base/errors.h"
#include "support/captured_stdout.h"
#include "support/epos_fixtures.h"

namespace quorvel::epos {
namespace {

using capabilities::Json;
using testing::from_hex;
using testing::printer_80mm;
using testing::profile_with;
using testing::to_hex;

constexpr const char* PLAIN = testing::PLAIN_STYLE_HEX;

std::string block(const char* justification) {
    return from_hex(std::string(PLAIN) + " 1B 61 " + justification + " 1D 42 00");
}

BilevelImage filled(std::size_t width, std::size_t height, std::uint8_t value) {
    BilevelImage img;
    img.width = width;
    img.height = height;
    img.bits.assign(img.stride() * height, value);
    if (const unsigned spare = 8 * img.stride() - width; spare != 0)
        for (std::size_t row = 1; row <= height; ++row) img.bits[row * img.stride() - 1] &= 0xFF << spare;
    return img;
}

TEST(EscposStyle, BlocksAreThirtyBytesDifferingOnlyInJustification) {
    const struct {
        const char* align;
        const char* n;
    } cases[] = {{"left", "00"}, {"center", "01"}, {"right", "02"}};
    for (const auto& c : cases) {
        Generator p(printer_80mm());
        p.style(c.align);
        EXPECT_EQ(to_hex(p.output()), to_hex(block(c.n))) << c.align;
        EXPECT_EQ(p.output().size(), 30u);
    }
    Generator p(printer_80mm());
    p.reset_style();
    EXPECT_EQ(to_hex(p.output()), to_hex(block("00")));
}

TEST(EscposStyle, UnknownAlignmentFailsWithTheValueQuoted) {
    for (const char* align : {"justify", "Center", "LEFT", ""}) {
        Generator p(printer_80mm());
        try {
            p.style(align);
            ADD_FAILURE() << "no error for " << align;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "'" + std::string(align) + "'");
            EXPECT_EQ(p.output().size(), 24u);  // up to the font selection
        }
    }
}

TEST(EscposStyle, FontLookupFailuresComeFromTheProfile) {
    Generator no_fonts(profile_with(Json::parse(R"({"media": {}})")));
    try {
        no_fonts.style("left");
        ADD_FAILURE();
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "'fonts'");
        EXPECT_EQ(no_fonts.output().size(), 21u);
    }
    Generator no_font_0(profile_with(Json::parse(R"({"fonts": {"1": {}}})")));
    try {
        no_font_0.style("left");
        ADD_FAILURE();
    } catch (const capabilities::NotSupported& e) {
        EXPECT_STREQ(e.what(), "\"0\" is not a valid font in the current profile");
    }
}

TEST(EscposText, CodePageIsSelectedOnceBeforeTheFirstNonEmptyText) {
    Generator p(printer_80mm());
    p.style("left");
    p.text("");
    p.text("Hi\n");
    EXPECT_EQ(to_hex(p.output()), to_hex(block("00") + from_hex("1B 74 00 48 69 0A")));
    EXPECT_EQ(p.output().size(), 36u);

    // Reading twice gives the same; after clearing, no second selection.
    const std::string first = p.output();
    EXPECT_EQ(p.output(), first);
    p.clear();
    EXPECT_TRUE(p.output().empty());
    p.text("A");
    EXPECT_EQ(to_hex(p.output()), "41");
    EXPECT_EQ(to_hex(p.take_output()), "41");
    p.text("B");
    EXPECT_EQ(to_hex(p.output()), "42");
}

TEST(EscposText, EncodesCodePage437AndReplacesTheRest) {
    const struct {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"Prix: 5 €\n", "1B 74 00 50 72 69 78 3A 20 35 20 3F 0A"},
        {"€uro", "1B 74 00 3F 75 72 6F"},
        {"é ü £ ½ ° ß Ω", "1B 74 00 82 20 81 20 9C 20 AB 20 F8 20 E1 20 EA"},
        {"Ç ÿ ¢ ¥ ₧ ƒ ░ █ ■", "1B 74 00 80 20 98 20 9B 20 9D 20 9E 20 9F 20 B0 20 DB 20 FE"},
        {"\xC2\xA0|µ|∙|·|√", "1B 74 00 FF 7C E6 7C F9 7C FA 7C FB"},
        {"a\nb\r\t\x1b", "1B 74 00 61 0A 62 0D 09 1B"},
        {"Привет 😀 ē", "1B 74 00 3F 3F 3F 3F 3F 3F 20 3F 20 3F"},
    };
    for (const auto& c : cases) {
        Generator p(printer_80mm());
        p.text(c.text);
        EXPECT_EQ(to_hex(p.output()), c.bytes) << c.text;
    }
    Generator p(printer_80mm());
    p.text("Prix: 5 €\n");
    p.clear();
    p.text("Café");
    EXPECT_EQ(to_hex(p.output()), "43 61 66 82");
}

TEST(EscposImage, RasterCommandsForBlackWhiteAndOddWidths) {
    const struct {
        std::size_t width, height;
        std::uint8_t fill;
        const char* header;
        std::uint8_t row_byte, last_byte;
    } cases[] = {
        {512, 100, 0xFF, "1D 76 30 00 40 00 64 00", 0xFF, 0xFF},
        {512, 1, 0x00, "1D 76 30 00 40 00 01 00", 0x00, 0x00},
        {385, 2, 0xFF, "1D 76 30 00 31 00 02 00", 0xFF, 0x80},
        {8, 960, 0xFF, "1D 76 30 00 01 00 C0 03", 0xFF, 0xFF},
    };
    for (const auto& c : cases) {
        Generator p(printer_80mm());
        p.image(filled(c.width, c.height, c.fill));
        const std::string& out = p.output();
        const std::size_t stride = (c.width + 7) / 8;
        ASSERT_EQ(out.size(), 8 + stride * c.height) << c.width;
        EXPECT_EQ(to_hex(out.substr(0, 8)), c.header);
        for (std::size_t row = 0; row < c.height; ++row) {
            const std::string data = out.substr(8 + row * stride, stride);
            EXPECT_EQ(static_cast<std::uint8_t>(data[0]), stride > 1 ? c.row_byte : c.last_byte);
            EXPECT_EQ(static_cast<std::uint8_t>(data.back()), c.last_byte);
        }
    }
}

TEST(EscposImage, TallPicturesGoOutInStripsOf960Rows) {
    const struct {
        std::size_t height;
        std::vector<const char*> row_counts;
    } cases[] = {
        {960, {"C0 03"}},
        // Exact multiples end with a full strip, never with one of 0 rows.
        {1920, {"C0 03", "C0 03"}},
        {961, {"C0 03", "01 00"}},
        {2000, {"C0 03", "C0 03", "50 00"}},
    };
    for (const auto& c : cases) {
        BilevelImage img = filled(512, c.height, 0);
        for (std::size_t row = 0; row < c.height; ++row) img.bits[row * 64] = static_cast<std::uint8_t>(row);
        Generator p(printer_80mm());
        p.image(img);
        const std::string& out = p.output();
        std::size_t at = 0, row = 0;
        for (const char* count : c.row_counts) {
            ASSERT_LT(at + 8, out.size());
            EXPECT_EQ(to_hex(out.substr(at, 8)), std::string("1D 76 30 00 40 00 ") + count);
            const std::size_t rows = static_cast<unsigned char>(out[at + 6]) | static_cast<unsigned char>(out[at + 7]) << 8;
            // The strip's first row is the picture's next row.
            EXPECT_EQ(static_cast<std::uint8_t>(out[at + 8]), static_cast<std::uint8_t>(row));
            at += 8 + 64 * rows;
            row += rows;
        }
        EXPECT_EQ(at, out.size()) << c.height << " rows: " << to_hex(out.substr(at, 8));
        EXPECT_EQ(row, c.height);
    }
}

TEST(EscposImage, WidthIsCheckedAgainstTheMediaWidth) {
    const struct {
        const char* media;
        std::size_t width;
        const char* error;  // nullptr: printed
    } cases[] = {
        {R"({"width": {"pixels": 576}})", 576, nullptr},
        {R"({"width": {"pixels": 576}})", 512, nullptr},
        {R"({"width": {"pixels": 576}})", 577, "Image width is too large (577 > 576)"},
        {R"({"width": {"pixels": 576}})", 600, "Image width is too large (600 > 576)"},
        {R"({"width": {"pixels": " 576 "}})", 577, "Image width is too large (577 > 576)"},
        {R"({"width": {"pixels": 576.9}})", 577, "Image width is too large (577 > 576)"},
        {R"({"width": {"pixels": 384}})", 512, "Image width is too large (512 > 384)"},
        {R"({"width": {"pixels": "wide"}})", 5000, nullptr},
        {R"({"width": {}})", 5000, nullptr},
        {R"({})", 5000, nullptr},
    };
    for (const auto& c : cases) {
        Json record = Json::parse(R"({"fonts": {"0": {}}})");
        record["media"] = Json::parse(c.media);
        Generator p(profile_with(record));
        p.text("x");
        const std::string before = p.output();
        if (!c.error) {
            EXPECT_NO_THROW(p.image(filled(c.width, 2, 0))) << c.media << " " << c.width;
            continue;
        }
        try {
            p.image(filled(c.width, 2, 0));
            ADD_FAILURE() << c.media << " " << c.width;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.error);
            EXPECT_EQ(p.output(), before);  // nothing appended for the picture
        }
    }

    Generator null_width(profile_with(Json::parse(R"({"media": {"width": {"pixels": null}}})")));
    EXPECT_THROW(null_width.image(filled(8, 1, 0)), Error);
    EXPECT_TRUE(null_width.output().empty());
}

TEST(EscposImage, UnknownMediaWidthIsNoticedForThePictureAndEachStrip) {
    Generator p(profile_with(Json::parse(R"({"media": {"width": {"pixels": "Unknown"}}})")));
    ::testing::internal::CaptureStdout();
    p.image(filled(600, 2000, 0));
    const std::string out = testing::captured_stdout();
    const std::string line =
        "The media.width.pixel field of the printer profile is not set. The center flag will have no effect.\n";
    EXPECT_EQ(out, line + line + line + line);
    EXPECT_EQ(p.output().size(), 3 * 8 + 75 * 2000u);
}

TEST(EscposImage, WidthInBytesMustFitInTwoBytes) {
    Generator p(profile_with(Json::parse("{}")));
    try {
        p.image(filled(524281, 1, 0));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Number too large. Can only output up to 65535 in 2 bytes");
    }
    EXPECT_TRUE(p.output().empty());
    p.image(filled(524280, 1, 0));
    EXPECT_EQ(to_hex(p.output().substr(0, 8)), "1D 76 30 00 FF FF 01 00");
}

}  // namespace
}  // namespace quorvel::epos
