// Fixtures for the rendering tests: byte strings written as hex, printer
// profiles made from a JSON record, and small image files built in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "epos/capabilities.h"

namespace quorvel::testing {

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
                         const std::string& idat);

// `rows` rows of `stride` bytes, every byte `value`.
std::string raster_bytes(std::size_t stride, std::size_t rows, std::uint8_t value);

}  // namespace quorvel::testing
