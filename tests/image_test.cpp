// Image payloads: lenient Base64, raster and file reading, centring.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "epos/base64.h"
#include "epos/decode_budget.h"
#include "epos/epos_print.h"
#include "epos/image.h"
#include "base/errors.h"
#include "support/captured_stdout.h"
#include "support/epos_fixtures.h"
#include "support/server_process.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace quorvel::epos {
namespace {

using testing::base64;
using testing::from_hex;
using testing::epos_document;
using testing::make_deflated_png;
using testing::make_png;
using testing::make_png_raw;
using testing::PngShape;
using testing::printer_80mm;
using testing::Rgba;
using testing::to_hex;

std::string as_string(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Base64, DecodesLenientlyAndStopsAtPadding) {
    const struct {
        const char* text;
        const char* bytes;  // or the error text when it starts with '!'
    } cases[] = {
        {"", ""},
        {"QUJD", "41 42 43"},
        {"QU JD\r\nRA==", "41 42 43 44"},
        {"QUI=", "41 42"},
        {"QQ==", "41"},
        {"QQ==QUJD", "41"},           // nothing after the padding that ends a group
        {"QQ=*=", "41"},              // skipped characters inside the padding
        {"=QUJD", "41 42 43"},        // padding before two data characters counts not
        {"QUJD-_!", "41 42 43"},      // characters outside the alphabet are skipped
        {"QUJDRA", "!Incorrect padding"},
        {"QQ=", "!Incorrect padding"},
        {"QUJDR", "!Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
        {"QUJDé", "!string argument should contain only ASCII characters"},
    };
    for (const auto& c : cases) {
        if (c.bytes[0] == '!') {
            EXPECT_EQ(error_of([&] { decode_base64(c.text); }), c.bytes + 1) << c.text;
        } else {
            EXPECT_EQ(to_hex(as_string(decode_base64(c.text))), c.bytes) << c.text;
        }
    }
    // A long clean text takes the fast path throughout.
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 7));
    EXPECT_EQ(as_string(decode_base64(base64(bytes))), bytes);
}

TEST(DecodeImage, RasterPayloadsPrintAsDrawn) {
    // 384 x 2: row 0 all black, row 1 a single dot at the far right.
    std::string raw = std::string(48, '\xFF') + std::string(47, '\0') + "\x01";
    BilevelImage img = decode_image_data(base64(raw), 384, 2);
    EXPECT_EQ(img.width, 384u);
    EXPECT_EQ(img.height, 2u);
    EXPECT_EQ(as_string(img.bits), raw);

    // Ten dots; the six bits beyond the width are dropped.
    img = decode_image_data(base64(from_hex("FF FF")), 10, 1);
    EXPECT_EQ(img.width, 10u);
    EXPECT_EQ(to_hex(as_string(img.bits)), "FF C0");

    // Sizes given as attributes may exceed anything a payload can hold.
    EXPECT_EQ(error_of([] { decode_image_data(base64("AB"), INT64_MAX, INT64_MAX); }),
              "Could not decode image: unknown format or invalid base64");
}

TEST(DecodeImage, PayloadsThatAreNeitherRasterNorFileFail) {
    const std::string unknown = "Could not decode image: unknown format or invalid base64";
    const struct {
        std::string payload;
        std::int64_t width, height;
    } cases[] = {
        {base64(from_hex("FF FF FF")), 10, 1},               // length does not match
        {base64(std::string(4 * 96, '\x55')), 384, 2},       // four bits per pixel
        {"", 0, 0},
        {"   ", 8, 1},
        {base64("random bytes, not a picture"), 0, 0},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(error_of([&] { decode_image_data(c.payload, c.width, c.height); }), unknown);
        EXPECT_EQ(testing::captured_stdout(), "");  // no diagnostic line
    }
    EXPECT_EQ(error_of([] { decode_image_data("QUJDR", 0, 0); }),
              "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4");
    EXPECT_EQ(error_of([] { decode_image_data("data:image/png;base64,QUJ€", 0, 0); }),
              "string argument should contain only ASCII characters");
}

TEST(DecodeImage, NegativeSizeThatMatchesIsReportedThenReadAsFile) {
    ::testing::internal::CaptureStdout();
    const std::string error = error_of([] { decode_image_data("", -3, 5); });
    const std::string out = testing::captured_stdout();
    EXPECT_EQ(error, "Could not decode image: unknown format or invalid base64");
    EXPECT_EQ(out.rfind("❌ Bitmap decode failed: ", 0), 0u) << out;
}

TEST(DecodeImage, ImageFilesPrintDarkPixelsAsDotsAndTransparencyAsWhite) {
    const Rgba black{0, 0, 0, 255}, white{255, 255, 255, 255}, clear_black{0, 0, 0, 0};
    const Rgba navy{0, 0, 128, 255}, half_black{0, 0, 0, 100};
    const std::string png = make_png(5, 2, {black, white, clear_black, navy, half_black,
                                            white, black, white, clear_black, black});
    const std::string payload = base64(png);

    // Without sizes, with the real sizes (length differs), with a data-URL
    // head and wrapped at 76 characters: the same picture each time.
    std::string wrapped = " \n";
    for (std::size_t at = 0; at < payload.size(); at += 76) wrapped += payload.substr(at, 76) + "\r\n";
    for (const auto& [text, w, h] : std::vector<std::tuple<std::string, int, int>>{
             {payload, 0, 0}, {payload, 5, 2}, {"data:image/png;base64, " + payload, 0, 0}, {wrapped, 0, 0}}) {
        const BilevelImage img = decode_image_data(text, w, h);
        ASSERT_EQ(img.width, 5u);
        ASSERT_EQ(img.height, 2u);
        std::string dots;
        for (std::size_t y = 0; y < 2; ++y)
            for (std::size_t x = 0; x < 5; ++x) dots += img.black(x, y) ? '#' : '.';
        EXPECT_EQ(dots, "#..#." ".#..#") << text.substr(0, 30);
    }
}

TEST(DecodeImage, GifAndBmpFilesAreReadToo) {
    // Two pixels each, black then white.
    const char* files[] = {
        "47 49 46 38 39 61 02 00 01 00 80 00 00 00 00 00 FF FF FF 2C 00 00 00 00 02 00 01 00 00"
        " 02 02 44 0A 00 3B",
        "42 4D 3E 00 00 00 00 00 00 00 36 00 00 00 28 00 00 00 02 00 00 00 01 00 00 00 01 00 18 00"
        " 00 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF FF FF 00 00",
    };
    for (const char* file : files) {
        const BilevelImage img = decode_image_data(base64(from_hex(file)));
        ASSERT_EQ(img.width, 2u) << file;
        ASSERT_EQ(img.height, 1u);
        EXPECT_EQ(to_hex(as_string(img.bits)), "80") << file;
    }
}

TEST(DecodeImage, GreyIsDitheredToAboutHalfTheDots) {
    const std::vector<Rgba> grey(32 * 32, Rgba{128, 128, 128, 255});
    const BilevelImage img = decode_image_data(base64(make_png(32, 32, grey)));
    int dots = 0;
    for (std::size_t y = 0; y < 32; ++y)
        for (std::size_t x = 0; x < 32; ++x) dots += img.black(x, y);
    EXPECT_GT(dots, 32 * 32 * 4 / 10);
    EXPECT_LT(dots, 32 * 32 * 6 / 10);
}

// A fixed-Huffman deflate stream of one literal and `copies` back-references
// of 258 bytes: a few bytes that inflate to a great many.
std::string deflate_bomb(std::size_t copies) {
    std::string out{"\x78\x01", 2};
    unsigned acc = 0;
    int bits = 0;
    auto put = [&](unsigned value, int n) {  // LSB first
        for (int i = 0; i < n; ++i) {
            acc |= ((value >> i) & 1) << bits;
            if (++bits == 8) {
                out.push_back(static_cast<char>(acc));
                acc = 0;
                bits = 0;
            }
        }
    };
    auto code = [&](unsigned value, int n) {  // Huffman codes go MSB first
        for (int i = n - 1; i >= 0; --i) put((value >> i) & 1, 1);
    };
    put(1, 1);                     // final block
    put(1, 2);                     // fixed Huffman codes
    code(0x30, 8);                 // literal 0
    for (std::size_t i = 0; i < copies; ++i) {
        code(0xC5, 8);             // length 258
        code(0, 5);                // distance 1
    }
    code(0, 7);                    // end of block
    put(0, 7);
    out += std::string(4, '\0');   // Adler-32, unchecked by the decoder
    return out;
}

TEST(DecodeImage, OversizedAndCorruptFilesFailCleanly) {
    EXPECT_EQ(error_of([] { decode_image_data(base64(make_png_raw(5000, 5000, 6, "x"))); }),
              "Image too large: 5000x5000 pixels, more than 16777216");
    EXPECT_EQ(error_of([] { decode_image_data(base64(make_png_raw(4, 4, 6, "not zlib data"))); }),
              "Could not decode image: the image file is corrupt or truncated");
    std::string truncated = make_png(4, 4, std::vector<Rgba>(16, Rgba{0, 0, 0, 255}));
    truncated.resize(truncated.size() - 30);
    EXPECT_EQ(error_of([&] { decode_image_data(base64(truncated)); }),
              "Could not decode image: the image file is corrupt or truncated");
    // 100 x 100 declared, pixel data inflating to about 256 MB: refused
    // long before the memory is taken.
    const std::string bomb = make_png_raw(100, 100, 6, deflate_bomb(1'000'000));
    EXPECT_EQ(error_of([&] { decode_image_data(base64(bomb)); }),
              "Could not decode image: the image file is corrupt or truncated");
}

// Holds no pixel data a decoder could read: a refusal that names its limit
// shows the file was never decoded (a decode would call it corrupt).
std::string header_only_png(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type,
                            std::uint8_t depth = 8) {
    return make_png_raw(width, height, colour_type, "x", depth);
}

// A BMP header whose sizes read as negative ints; nothing follows it.
std::string bmp_header(std::int32_t width, std::int32_t height) {
    std::string out = "BM";
    const auto le32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
    };
    le32(54 + 4);
    le32(0);
    le32(54);
    le32(40);
    le32(static_cast<std::uint32_t>(width));
    le32(static_cast<std::uint32_t>(height));
    out += std::string("\x01\x00\x18\x00", 4);  // one plane, 24 bits
    for (int i = 0; i < 6; ++i) le32(0);
    return out + std::string(4, '\0');
}

// Sizes of -1 arrive as 2^64 - 1 each, whose product wraps to 1: the
// document's count must take them as the most there is.
TEST(ImageLimits, SizesThatWrapCountAsTooMuch) {
    DecodeWork work;
    EXPECT_EQ(error_of([&] { decode_image_data(base64(bmp_header(-1, -1)), 0, 0, work); }),
              "Too much image decoding: the image files of one document may hold at most 100000000 pixels in all, "
              "this one declares 18446744073709551615 so far");
    EXPECT_TRUE(work.exhausted());
}

TEST(ImageLimits, FilesBeyondALimitAreRefusedBeforeDecoding) {
    const struct {
        const char* name;
        std::string file;
        const char* error;
    } cases[] = {
        {"one dot wide and 16,777,216 rows: a gigabyte once widened", header_only_png(1, 1 << 24, 0),
         "Image too large: 1x16777216 pixels do not fit in a print job"},
        // Two full-depth copies at 8 bytes a pixel (the inflated rows with a
        // filter byte each, then the picture) and 64 KiB of decoder state.
        {"16-bit RGBA 4096 x 4096", header_only_png(4096, 4096, 6, 16),
         "Image too large: 4096x4096 pixels of 4 channels at 16 bits need 268505088 bytes to decode, "
         "more than 67108864"},
        {"8-bit RGBA 4096 x 4096", header_only_png(4096, 4096, 6),
         "Image too large: 4096x4096 pixels of 4 channels at 8 bits need 134287360 bytes to decode, "
         "more than 67108864"},
        // Indices, the picture of indices and its colours: 1 + 1 + 3 bytes a pixel.
        {"palette 4096 x 4096", make_deflated_png({.width = 4096, .height = 4096, .colour_type = 3}),
         "Image too large: 4096x4096 pixels of 3 channels at 8 bits need 83955712 bytes to decode, "
         "more than 67108864"},
        {"beyond the pixel limit", header_only_png(5000, 5000, 0),
         "Image too large: 5000x5000 pixels, more than 16777216"},
    };
    for (const auto& c : cases) {
        DecodeWork work(512, 64 << 20);
        EXPECT_EQ(error_of([&] { decode_image_data(base64(c.file), 0, 0, work); }), c.error) << c.name;
        EXPECT_FALSE(work.exhausted()) << c.name;
        EXPECT_EQ(decode_budget().in_use(), 0u) << c.name;
    }
}

TEST(ImageLimits, FilesWithinTheirCountDecode) {
    // Every buffer the decoder holds counts against what the decode took:
    // a shape that needed more than counted would fail as corrupt.
    const struct {
        const char* name;
        PngShape shape;
        bool dots;  // a picture of all 0 bytes is black, or clear where it has alpha
    } cases[] = {
        {"grey", {.colour_type = 0}, true},
        {"grey, 1 bit", {.colour_type = 0, .depth = 1}, true},
        {"grey with a clear colour", {.colour_type = 0, .transparency = true}, false},
        {"grey and alpha", {.colour_type = 4}, false},
        {"RGB", {.colour_type = 2}, true},
        {"RGB with a clear colour", {.colour_type = 2, .transparency = true}, false},
        {"RGBA", {.colour_type = 6}, false},
        {"RGB, 16 bits", {.colour_type = 2, .depth = 16}, true},
        {"RGBA, 16 bits", {.colour_type = 6, .depth = 16}, false},
        {"palette", {.colour_type = 3}, true},
        {"palette, 2 bits", {.colour_type = 3, .depth = 2}, true},
        {"palette with a clear colour", {.colour_type = 3, .transparency = true}, false},
        {"interlaced grey", {.colour_type = 0, .interlaced = true}, true},
        {"interlaced RGB, 16 bits", {.colour_type = 2, .depth = 16, .interlaced = true}, true},
        {"interlaced palette", {.colour_type = 3, .interlaced = true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 1000 x 700 takes buffers past 1 MiB, on pages of their own, and
        // grows the interlaced rows' buffer from the heap onto pages.
        for (const auto& [w, h] : {std::pair{577u, 301u}, std::pair{1u, 1u}, std::pair{9u, 3000u},
                                   std::pair{1000u, 700u}}) {
            PngShape shape = c.shape;
            shape.width = w;
            shape.height = h;
            const BilevelImage img = decode_image_data(base64(make_deflated_png(shape)));
            ASSERT_EQ(img.width, w) << c.name;
            ASSERT_EQ(img.height, h) << c.name;
            EXPECT_EQ(img.black(0, 0), c.dots) << c.name;
            EXPECT_EQ(img.black(w - 1, h - 1), c.dots) << c.name;
        }
    }

    // JPEG (four components counted, with their coefficients) and BMP.
    const std::vector<std::uint8_t> black(577 * 301 * 3, 0);
    std::string jpeg, bmp;
    auto to_string = [](void* out, void* data, int size) {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    };
    ASSERT_TRUE(stbi_write_jpg_to_func(to_string, &jpeg, 577, 301, 3, black.data(), 90));
    ASSERT_TRUE(stbi_write_bmp_to_func(to_string, &bmp, 577, 301, 3, black.data()));
    for (const std::string& file : {jpeg, bmp}) {
        const BilevelImage img = decode_image_data(base64(file));
        ASSERT_EQ(img.width, 577u);
        ASSERT_EQ(img.height, 301u);
        EXPECT_TRUE(img.black(300, 150));
    }
    EXPECT_EQ(decode_budget().in_use(), 0u);
}

std::string pictures(int count, const std::string& file) {
    std::string elements;
    for (int i = 0; i < count; ++i) elements += "<image width=\"0\" height=\"0\">" + base64(file) + "</image>";
    return epos_document(elements + "<text>after</text><cut/>");
}

TEST(ImageLimits, ADocumentPastItsPixelsFailsWhole) {
    // Pictures that are each refused alone still count: 16,777,216 pixels
    // each, so the sixth takes the document past 100,000,000.
    const std::string tall = header_only_png(1, 1 << 24, 0);
    const std::string deep = make_deflated_png({.width = 4096, .height = 4096, .depth = 16});
    const struct {
        const char* name;
        int count;
        const std::string& file;
        int skipped;  // -1: the document fails
    } cases[] = {
        {"five tall pictures", 5, tall, 5},
        {"six tall pictures", 6, tall, -1},
        {"twenty tall pictures", 20, tall, -1},
        {"eight 16-bit RGBA 4096 x 4096", 8, deep, -1},
    };
    const std::string too_much =
        "Too much image decoding: the image files of one document may hold at most 100000000 pixels in all, "
        "this one declares 100663296 so far";
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        const std::string error = error_of([&] { render_epos(pictures(c.count, c.file), 512, printer_80mm()); });
        const std::string out = testing::captured_stdout();
        EXPECT_EQ(error, c.skipped < 0 ? too_much : "(no error)") << c.name;
        EXPECT_EQ(testing::count_of(out, "⚠️ Skipping image: "), c.skipped < 0 ? 5 : c.skipped) << c.name;
    }
}

TEST(ImageLimits, ABusyDecodeBudgetFailsTheJobInsteadOfSkipping) {
    const auto all = decode_budget().take(decode_budget().capacity(), "", std::chrono::milliseconds(0));
    ::testing::internal::CaptureStdout();
    try {
        render_epos(pictures(1, make_png(2, 2, std::vector<Rgba>(4, Rgba{0, 0, 0, 255}))), 512, printer_80mm());
        ADD_FAILURE() << "rendered while no decode memory was free";
    } catch (const BusyError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Too many pictures are being decoded at once", 0), 0u) << e.what();
    }
    EXPECT_EQ(testing::captured_stdout(), "");
}

// A decode holds its bytes of the process's budget while it runs, not only
// for the moment it asks for them: looked at from another thread now and
// then during a decode of a 9-megapixel grey picture, at least its pixels
// are taken most of the time, and all is given back at the end.
TEST(DecodeBudget, ADecodeHoldsItsBytesWhileItRuns) {
    const std::string payload = base64(make_deflated_png({.width = 3000, .height = 3000, .colour_type = 0}));
    std::atomic<bool> done{false};
    std::thread decode([&] {
        const BilevelImage img = decode_image_data(payload);
        EXPECT_EQ(img.width, 3000u);
        done = true;
    });
    int looks = 0, held = 0;
    while (!done) {
        ++looks;
        if (decode_budget().in_use() >= std::size_t{3000} * 3000) ++held;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    decode.join();
    EXPECT_GT(held * 2, looks) << held << " of " << looks << " looks saw the decode's bytes taken";
    EXPECT_EQ(decode_budget().in_use(), 0u);
}

TEST(ImageLimits, APictureWiderThanThePaperIsSkippedFromItsHeader) {
    // Header-only files: a decode would call them corrupt. The width judged
    // is the picture's as printed, widened to the print width.
    const auto unknown_width = testing::profile_with(capabilities::Json::parse(
        R"({"fonts": {"0": {"name": "Font A", "columns": 48}}, "media": {"width": {"pixels": "Unknown"}}})"));
    const std::string corrupt = "⚠️ Skipping image: Could not decode image: the image file is corrupt or truncated\n";
    const struct {
        const char* name;
        std::string file;
        std::int64_t print_width;
        capabilities::ProfilePtr profile;
        std::string out;
    } cases[] = {
        {"8-bit RGBA 4096 x 2045", header_only_png(4096, 2045, 6), 512, printer_80mm(),
         "⚠️ Skipping image: Image width is too large (4096 > 576)\n"},
        {"narrow, on a print width wider than the paper", header_only_png(100, 10, 0), 640, printer_80mm(),
         "⚠️ Skipping image: Image width is too large (640 > 576)\n"},
        {"as wide as the paper", header_only_png(576, 10, 0), 512, printer_80mm(), corrupt},
        // The notice of an unknown width is the Generator's, once a picture prints.
        {"paper width unknown", header_only_png(4096, 10, 0), 512, unknown_width, corrupt},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        const std::string error = error_of([&] { render_epos(pictures(1, c.file), c.print_width, c.profile); });
        EXPECT_EQ(testing::captured_stdout(), c.out) << c.name;
        EXPECT_EQ(error, "(no error)") << c.name;
    }

    // Skipped from their headers, the pictures still count against the
    // document's pixels: the twelfth takes it past 100,000,000.
    ::testing::internal::CaptureStdout();
    const std::string error =
        error_of([&] { render_epos(pictures(12, header_only_png(4096, 2045, 6)), 512, printer_80mm()); });
    EXPECT_EQ(testing::count_of(testing::captured_stdout(), "Image width is too large (4096 > 576)"), 11);
    EXPECT_EQ(error,
              "Too much image decoding: the image files of one document may hold at most 100000000 pixels in all, "
              "this one declares 100515840 so far");
}

TEST(DecodeBudget, TakesGivesBackAndMovesLeases) {
    DecodeBudget budget(100);
    auto a = budget.take(60, "", std::chrono::milliseconds(0));
    {
        const auto b = budget.take(40, "", std::chrono::milliseconds(0));
        EXPECT_EQ(budget.in_use(), 100u);
        EXPECT_THROW(budget.take(1, "", std::chrono::milliseconds(0)), BusyError);
    }
    EXPECT_EQ(budget.in_use(), 60u);
    DecodeBudget::Lease moved = std::move(a);
    EXPECT_EQ(a.units(), 0u);
    EXPECT_EQ(budget.in_use(), 60u);
    moved = DecodeBudget::Lease();
    EXPECT_EQ(budget.in_use(), 0u);
    // More than the whole budget is refused at once, not waited for.
    EXPECT_THROW(budget.take(101, "", std::chrono::hours(1)), ValueError);
}

TEST(DecodeBudget, AWaitingDecodeGetsBytesGivenBackOrIsBusyAtItsDeadline) {
    DecodeBudget budget(100);
    std::optional<DecodeBudget::Lease> held(budget.take(80, "", std::chrono::milliseconds(0)));
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        const auto lease = budget.take(50, "", std::chrono::minutes(1));
        got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got) << "took bytes that were still held";
    held.reset();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(budget.in_use(), 0u);

    held.emplace(budget.take(80, "", std::chrono::milliseconds(0)));
    EXPECT_THROW(budget.take(50, "", std::chrono::milliseconds(50)), BusyError);
    EXPECT_EQ(budget.in_use(), 80u);
}

BilevelImage black_image(std::size_t width) {
    BilevelImage img;
    img.width = width;
    img.height = 2;
    img.bits.assign(img.stride() * 2, 0xFF);
    if (width % 8)
        for (std::size_t row = 1; row <= 2; ++row) img.bits[row * img.stride() - 1] = static_cast<std::uint8_t>(0xFF << (8 - width % 8));
    return img;
}

TEST(PadImage, CentresOnTheTargetWidthWithTheOddColumnRight) {
    const struct {
        std::size_t width;
        std::int64_t target;
        std::size_t out_width, left;
    } cases[] = {
        {384, 512, 512, 64}, {383, 512, 512, 64}, {511, 512, 512, 0}, {512, 512, 512, 0},
        {600, 512, 600, 0},  {10, 15, 15, 2},     {1, 16, 16, 7},     {8, 0, 8, 0},
        {8, -5, 8, 0},
    };
    for (const auto& c : cases) {
        const BilevelImage img = pad_image_to_center(black_image(c.width), c.target);
        ASSERT_EQ(img.width, c.out_width) << c.width << " on " << c.target;
        ASSERT_EQ(img.height, 2u);
        ASSERT_EQ(img.bits.size(), img.stride() * 2);
        for (std::size_t y = 0; y < 2; ++y)
            for (std::size_t x = 0; x < 8 * img.stride(); ++x) {
                const bool inside = x >= c.left && x < c.left + c.width;
                const bool dot = (img.bits[y * img.stride() + x / 8] >> (7 - x % 8)) & 1;
                ASSERT_EQ(dot, inside) << c.width << " on " << c.target << " at " << x;
            }
    }
}

}  // namespace
}  // namespace quorvel::epos
