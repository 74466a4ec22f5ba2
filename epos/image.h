// Pictures of ePOS-Print `image` elements: decoding the Base64 payload (a raw
// 1-bit raster or an image file) and centring on the print width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "epos/capabilities.h"
#include "epos/render_slots.h"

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

// Most memory one image file may need while it is decoded (the decoder's
// buffers at their full depth plus the conversions held with them). A logo
// 576 dots wide in 8-bit RGBA fits with over 12,000 rows.
inline constexpr std::uint64_t MAX_DECODE_BYTES = std::uint64_t{64} << 20;

// Most image-file pixels one document may declare, counted from each file's
// header whether the picture is then decoded, refused or skipped: dozens of
// pictures of 576 x a few thousand dots come to a fraction of it.
inline constexpr std::uint64_t MAX_DOCUMENT_PIXELS = 100'000'000;

// The image-file decoding of one document, counted across its pictures.
class DecodeWork {
public:
    // A picture that, widened to `print_width`, would take more than
    // `max_picture_bytes`, or be wider than the media of `profile` (when
    // given), is refused before it is decoded. `slot`, when given, is the
    // job's render slot: given back while a decode waits for memory, and
    // naming the client the memory is taken for.
    explicit DecodeWork(std::int64_t print_width = 0, std::uint64_t max_picture_bytes = UINT64_MAX,
                        capabilities::ProfilePtr profile = nullptr, RenderSlots::Held* slot = nullptr)
        : print_width_(print_width),
          max_picture_bytes_(max_picture_bytes),
          profile_(std::move(profile)),
          slot_(slot) {}

    // Counts a file's declared pixels before it is decoded. Throws ValueError,
    // and stays exhausted, once the document comes to more than
    // MAX_DOCUMENT_PIXELS: the document must then fail as a whole.
    void count(std::uint64_t width, std::uint64_t height);
    bool exhausted() const { return exhausted_; }

    // Throws ValueError when a picture of `width` x `height` widened to the
    // print width would not fit in the job.
    void check_fits(std::uint64_t width, std::uint64_t height) const;

    // Throws the ValueError Generator::image would throw for a picture
    // `width` dots wide once widened to the print width: the picture could
    // not be printed, so it is not decoded either.
    void check_media_width(std::uint64_t width) const;

    RenderSlots::Held* slot() const { return slot_; }
    const std::string& client() const;

private:
    std::uint64_t widened(std::uint64_t width) const;

    std::int64_t print_width_;
    std::uint64_t max_picture_bytes_;
    capabilities::ProfilePtr profile_;
    RenderSlots::Held* slot_;
    std::uint64_t pixels_ = 0;
    bool exhausted_ = false;
};

// Decodes an `image` element's payload: an optional head ending in "base64,",
// then lenient Base64. Bytes whose length matches a `width` x `height` raster
// are read as that raster (1 bits black); otherwise, or when the raster cannot
// be read, as an image file (PNG, JPEG, GIF, BMP), whose dark pixels become
// black by Floyd-Steinberg dithering, transparent ones white. Throws
// ValueError for bad Base64, an unknown format, a corrupt or oversized file,
// and BusyError when the process's decode memory stays taken by other jobs.
// Image files are counted in `work`, the document's.
BilevelImage decode_image_data(std::string_view image_data, std::int64_t width, std::int64_t height,
                               DecodeWork& work);
// The same for a document of one picture.
BilevelImage decode_image_data(std::string_view image_data, std::int64_t width = 0,
                               std::int64_t height = 0);

// Reads `raw` as an image file; the second half of decode_image_data.
BilevelImage decode_image_file(const std::vector<std::uint8_t>& raw, DecodeWork& work);

// Widens `img` with white columns to `target_width`, centred (an odd column
// goes to the right). A picture at least that wide comes back unchanged.
BilevelImage pad_image_to_center(BilevelImage img, std::int64_t target_width);

}  // namespace quorvel::epos
