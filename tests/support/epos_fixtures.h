// Fixtures for the rendering tests: byte strings written as hex, printer
// profiles made from a JSON record, and small image files built in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "epos/capabilities.h"

namespace quorvel::testing {

// Bytes the printer must get, written once for every test (hex pairs).
// ESC @, "Quorvel EPOS", LF, "TEST PRINT OK", seven LF, GS V 0: 38 bytes.
inline constexpr const char* TEST_RECEIPT_HEX =
    "1B 40 51 75 6F 72 76 65 6C 20 45 50 4F 53 0A 54 45 53 54 20 50 52 49 4E 54 20 4F 4B "
    "0A 0A 0A 0A 0A 0A 0A 1D 56 00";
// The style block in its plain state: ESC ! 0 three times, ESC { 0, GS b 0,
// ESC E 0, ESC - 0, ESC M 0; justification and GS B follow it.
inline constexpr const char* PLAIN_STYLE_HEX =
    "1B 21 00 1B 21 00 1B 21 00 1B 7B 00 1D 62 00 1B 45 00 1B 2D 00 1B 4D 00";
// The plain style block aligned left, then the code page that opens a document's first text.
inline constexpr const char* TEXT_START_HEX =
    "1B 21 00 1B 21 00 1B 21 00 1B 7B 00 1D 62 00 1B 45 00 1B 2D 00 1B 4D 00 1B 61 00 1D 42 00 1B 74 00";
// Four line feeds and a full cut.
inline constexpr const char* CUT_HEX = "0A 0A 0A 0A 1D 56 00";

// The answers the point of sale reads: the one-line envelopes (the failure
// one up to its message text) and the indented success envelope.
inline constexpr const char* SUCCESS_ENVELOPE =
    R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
    R"(<s:Body><response success="true" code="0"/></s:Body></s:Envelope>)";
inline constexpr const char* FAILURE_ENVELOPE_HEAD =
    R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
    R"(<s:Body><response success="false" code="500" message=")";
inline constexpr const char* INDENTED_SUCCESS_ENVELOPE =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "                <s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
    "                <s:Body>\n"
    "                    <response success=\"true\" code=\"0\"/>\n"
    "                </s:Body>\n"
    "                </s:Envelope>";

// `elements` inside epos-print inside a SOAP envelope, as the point of sale sends it.
std::string epos_document(const std::string& elements);

// "1B 74 00 48" -> the four bytes; blanks and line breaks between pairs are free.
std::string from_hex(std::string_view hex);
// Bytes as upper-case hex pairs separated by blanks, for readable failures.
std::string to_hex(std::string_view bytes);

// A profile object over `record`, as the database would hand it out.
capabilities::ProfilePtr profile_with(const capabilities::Json& record);
// The common 80 mm printer: fonts "0" and "1", media width 576 dots.
capabilities::ProfilePtr printer_80mm();

// Standard Base64 with padding, for building payloads.
std::string base64(std::string_view bytes);

// An RGBA pixel.
struct Rgba {
    std::uint8_t r, g, b, a;
};

// A non-interlaced 8-bit RGBA PNG of `width` x `height` (pixels row by row),
// its data in stored deflate blocks.
std::string make_png(std::uint32_t width, std::uint32_t height, const std::vector<Rgba>& pixels);
// A PNG whose IHDR declares `width` x `height` and whose IDAT holds `idat`.
std::string make_png_raw(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type,
                         const std::string& idat, std::uint8_t depth = 8);

// The form of a PNG made by make_deflated_png; colour type and bit depth as
// the PNG format numbers them.
struct PngShape {
    std::uint32_t width = 1, height = 1;
    std::uint8_t colour_type = 6, depth = 8;
    bool interlaced = false;
    bool transparency = false;  // a tRNS chunk (a palette's one colour, or black)
    std::uint8_t fill = 0;      // every byte of pixel data
};
// A PNG deflated by zlib: a picture of millions of pixels in a few kB. A
// palette picture gets one colour, black.
std::string make_deflated_png(const PngShape& shape);

// `rows` rows of `stride` bytes, every byte `value`.
std::string raster_bytes(std::size_t stride, std::size_t rows, std::uint8_t value);

}  // namespace quorvel::testing
