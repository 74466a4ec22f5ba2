#include "epos/image.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "epos/base64.h"
#include "epos/console.h"
#include "epos/escpos.h"
#include "base/errors.h"
#include "base/log_text.h"

namespace quorvel::epos {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view payload_text(std::string_view image_data) {
    constexpr std::string_view head = "base64,";
    if (const auto at = image_data.find(head); at != std::string_view::npos)
        image_data.remove_prefix(at + head.size());
    while (!image_data.empty() && is_space(image_data.front())) image_data.remove_prefix(1);
    while (!image_data.empty() && is_space(image_data.back())) image_data.remove_suffix(1);
    return image_data;
}

std::int64_t floor_div8(std::int64_t a) { return a / 8 - (a % 8 < 0 ? 1 : 0); }

// floor((width + 7) / 8) times height, with floor division as the declared
// sizes may be negative; a product beyond int64_t matches no payload anyway.
bool matches_raster(std::size_t length, std::int64_t width, std::int64_t height) {
    if (width == 0 || height == 0) return false;
    const std::int64_t bytes_per_row = width >= 0 ? width / 8 + (width % 8 != 0) : floor_div8(width + 7);
    std::int64_t expected = 0;
    if (__builtin_mul_overflow(bytes_per_row, height, &expected)) return false;
    return expected >= 0 && static_cast<std::uint64_t>(expected) == length;
}

BilevelImage read_raster(std::vector<std::uint8_t>&& raw, std::int64_t width, std::int64_t height) {
    if (width < 0 || height < 0)
        throw ValueError("raster size " + std::to_string(width) + "x" + std::to_string(height) +
                         " is negative");
    BilevelImage img;
    img.width = static_cast<std::size_t>(width);
    img.height = static_cast<std::size_t>(height);
    img.bits = std::move(raw);
    // Bits beyond the width are ignored whatever their value: clear them.
    if (const unsigned spare = 8 * img.stride() - img.width; spare != 0) {
        const auto mask = static_cast<std::uint8_t>(0xFF << spare);
        for (std::size_t row = 1; row <= img.height; ++row) img.bits[row * img.stride() - 1] &= mask;
    }
    return img;
}

}  // namespace

void DecodeWork::count(std::uint64_t width, std::uint64_t height) {
    // Sizes come from a header as the decoder reads it, an int each: a BMP's
    // may be negative and arrive wrapped near 2^64. The count saturates, so
    // no size can wrap it back under the limit.
    const std::uint64_t area = height != 0 && width > UINT64_MAX / height ? UINT64_MAX : width * height;
    pixels_ = area > UINT64_MAX - pixels_ ? UINT64_MAX : pixels_ + area;
    if (pixels_ <= MAX_DOCUMENT_PIXELS) return;
    exhausted_ = true;
    throw ValueError("Too much image decoding: the image files of one document may hold at most " +
                     std::to_string(MAX_DOCUMENT_PIXELS) + " pixels in all, this one declares " +
                     std::to_string(pixels_) + " so far");
}

// As pad_image_to_center widens it.
std::uint64_t DecodeWork::widened(std::uint64_t width) const {
    return std::max<std::uint64_t>(width, print_width_ > 0 ? print_width_ : 0);
}

void DecodeWork::check_fits(std::uint64_t width, std::uint64_t height) const {
    // A picture one dot wide (or none) and millions of rows tall is a small
    // file, but widened to the print width it would take gigabytes.
    const std::uint64_t stride = widened(width) / 8 + (widened(width) % 8 != 0);
    if (height != 0 && stride > max_picture_bytes_ / height)
        throw ValueError("Image too large: " + std::to_string(width) + "x" + std::to_string(height) +
                         " pixels do not fit in a print job");
}

void DecodeWork::check_media_width(std::uint64_t width) const {
    // The profile's "Unknown" width is told when the picture is printed.
    if (profile_) epos::check_media_width(*profile_, widened(width), false);
}

const std::string& DecodeWork::client() const {
    static const std::string nobody;
    return slot_ ? slot_->client() : nobody;
}

BilevelImage decode_image_data(std::string_view image_data, std::int64_t width, std::int64_t height,
                               DecodeWork& work) {
    auto raw = decode_base64(payload_text(image_data));
    if (matches_raster(raw.size(), width, height)) {
        try {
            return read_raster(std::move(raw), width, height);
        } catch (const std::exception& e) {
            print_line(std::string("❌ Bitmap decode failed: ") + log_text(e.what()));
        }
    }
    return decode_image_file(raw, work);
}

BilevelImage decode_image_data(std::string_view image_data, std::int64_t width, std::int64_t height) {
    DecodeWork work;
    return decode_image_data(image_data, width, height, work);
}

BilevelImage pad_image_to_center(BilevelImage img, std::int64_t target_width) {
    if (target_width <= 0 || img.width >= static_cast<std::uint64_t>(target_width)) return img;

    const std::size_t delta = static_cast<std::size_t>(target_width) - img.width;
    const std::size_t left = delta / 2;
    BilevelImage out;
    out.width = static_cast<std::size_t>(target_width);
    out.height = img.height;
    out.bits.assign(out.stride() * out.height, 0);

    const std::size_t src_stride = img.stride(), dst_stride = out.stride();
    const std::size_t byte_off = left / 8;
    const unsigned shift = left % 8;
    for (std::size_t y = 0; y < img.height; ++y) {
        const std::uint8_t* src = img.bits.data() + y * src_stride;
        std::uint8_t* dst = out.bits.data() + y * dst_stride + byte_off;
        if (shift == 0) {
            // A picture of no columns has no row bytes (and no buffer) to copy.
            if (src_stride != 0) std::memcpy(dst, src, src_stride);
            continue;
        }
        const std::size_t room = dst_stride - byte_off;
        for (std::size_t i = 0; i < src_stride; ++i) {
            dst[i] |= static_cast<std::uint8_t>(src[i] >> shift);
            // Spilled bits beyond the last byte are the zero bits past the width.
            if (i + 1 < room) dst[i + 1] |= static_cast<std::uint8_t>(src[i] << (8 - shift));
        }
    }
    return out;
}

}  // namespace quorvel::epos
