// Pictures of ePOS-Print `image` elements: decoding the Base64 payload (a raw
// 1-bit raster or an image file) and centring on the print width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::epos {

// A picture whose every pixel is black or white, kept packed as the printer
// takes it: rows top first, `stride()` bytes each, the most significant bit
// the leftmost pixel, 1 = black (a printed dot). Bits beyond `width` are 0.
// Raster payloads arrive in exactly this form, so they pass through without
// being unpacked.
struct BilevelImage {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> bits;

    std::size_t stride() const { return (width + 7) / 8; }
    bool black(std::size_t x, std::size_t y) const {
        return (bits[y * stride() + x / 8] >> (7 - x % 8)) & 1;
    }
};

// Largest image file (in pixels) that is decoded; larger ones are refused
// before any pixel memory is taken.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = std::uint64_t{1} << 24;

// Decodes an `image` element's payload: an optional head ending in "base64,",
// then lenient Base64. Bytes whose length matches a `width` x `height` raster
// are read as that raster (1 bits black); otherwise, or when the raster cannot
// be read, as an image file (PNG, JPEG, GIF, BMP), whose dark pixels become
// black by Floyd-Steinberg dithering, transparent ones white. Throws
// ValueError for bad Base64, an unknown format, a corrupt or oversized file.
BilevelImage decode_image_data(std::string_view image_data, std::int64_t width = 0,
                               std::int64_t height = 0);

// Reads `raw` as an image file; the second half of decode_image_data.
BilevelImage decode_image_file(const std::vector<std::uint8_t>& raw);

// Widens `img` with white columns to `target_width`, centred (an odd column
// goes to the right). A picture at least that wide comes back unchanged.
BilevelImage pad_image_to_center(BilevelImage img, std::int64_t target_width);

}  // namespace quorvel::epos
