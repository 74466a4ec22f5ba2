// Image files inside `image` payloads (a shop's logo, mostly), decoded with
// stb_image under a pixel limit and dithered to black and white.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "epos/image.h"
#include "base/errors.h"

namespace {

// Largest single allocation the decoder may make while decoding the current
// file. stb_image grows a PNG's inflated data without bound, so a small file
// could otherwise claim gigabytes; the cap is set from the file's declared size.
thread_local std::size_t decode_alloc_cap = 0;

void* capped_malloc(std::size_t size) {
    return size <= decode_alloc_cap ? std::malloc(size) : nullptr;
}

void* capped_realloc(void* p, std::size_t size) {
    return size <= decode_alloc_cap ? std::realloc(p, size) : nullptr;
}

}  // namespace

// Only formats that announce themselves by a signature: a format stb guesses
// at (TGA) would take random bytes for a picture.
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
// stb keeps its failure reason in a global; without the strings nothing is
// shared between jobs decoding on different threads.
#define STBI_NO_FAILURE_STRINGS
#define STBI_MALLOC(size) capped_malloc(size)
#define STBI_REALLOC(p, size) capped_realloc(p, size)
#define STBI_FREE(p) std::free(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace quorvel::epos {

namespace {

struct StbFree {
    void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

// ITU-R 601-2 luma in 16-bit fixed point.
int luma(int r, int g, int b) { return (r * 19595 + g * 38470 + b * 7471 + 0x8000) >> 16; }

// A channel composited by `alpha` onto white.
int over_white(int v, int alpha) { return (v * alpha + 255 * (255 - alpha) + 127) / 255; }

std::vector<std::uint8_t> to_grey(const stbi_uc* px, std::size_t count, int channels) {
    std::vector<std::uint8_t> grey(count);
    for (std::size_t i = 0; i < count; ++i) {
        const stbi_uc* p = px + i * static_cast<std::size_t>(channels);
        int v = 0;
        switch (channels) {
        case 1: v = p[0]; break;
        case 2: v = over_white(p[0], p[1]); break;
        case 3: v = luma(p[0], p[1], p[2]); break;
        default:
            v = luma(over_white(p[0], p[3]), over_white(p[1], p[3]), over_white(p[2], p[3]));
            break;
        }
        grey[i] = static_cast<std::uint8_t>(v);
    }
    return grey;
}

// Floyd-Steinberg error diffusion, left to right on every row; a pixel that
// ends up dark becomes a dot.
BilevelImage dither(const std::vector<std::uint8_t>& grey, std::size_t width, std::size_t height) {
    BilevelImage img;
    img.width = width;
    img.height = height;
    img.bits.assign(img.stride() * height, 0);
    // errors[x + 1] holds sixteenths of error carried down to column x.
    std::vector<int> errors(width + 1, 0);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* in = grey.data() + y * width;
        std::uint8_t* row = img.bits.data() + y * img.stride();
        int l = 0, l0 = 0, l1 = 0;
        std::size_t x = 0;
        for (; x < width; ++x) {
            l = in[x] + (l + errors[x + 1]) / 16;
            l = l < 0 ? 0 : (l > 255 ? 255 : l);
            const int out = l > 128 ? 255 : 0;
            if (out == 0) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            l -= out;
            const int l2 = l, d2 = l + l;
            l += d2;             // 3/16 down-left
            errors[x] = l + l0;
            l += d2;             // 5/16 down
            l0 = l + l1;
            l1 = l2;             // 1/16 down-right
            l += d2;             // 7/16 right
        }
        errors[x] = l0;
    }
    return img;
}

}  // namespace

BilevelImage decode_image_file(const std::vector<std::uint8_t>& raw) {
    static const stbi_uc empty = 0;
    const stbi_uc* data = raw.empty() ? &empty : raw.data();
    const auto length = static_cast<int>(std::min<std::size_t>(raw.size(), INT32_MAX));

    int w = 0, h = 0, channels = 0;
    decode_alloc_cap = 1 << 20;  // headers only
    if (raw.size() > INT32_MAX || !stbi_info_from_memory(data, length, &w, &h, &channels))
        throw ValueError("Could not decode image: unknown format or invalid base64");

    const std::uint64_t pixels = std::uint64_t(w) * std::uint64_t(h);
    if (pixels > MAX_IMAGE_PIXELS)
        throw ValueError("Image too large: " + std::to_string(w) + "x" + std::to_string(h) +
                         " pixels, more than " + std::to_string(MAX_IMAGE_PIXELS));

    // Room for the inflated rows of a 16-bit RGBA PNG, twice over for the
    // interlaced layout, and for every buffer of the other formats.
    decode_alloc_cap = static_cast<std::size_t>(2 * (pixels * 8 + std::uint64_t(h)) + (1 << 20));
    std::unique_ptr<stbi_uc, StbFree> px(stbi_load_from_memory(data, length, &w, &h, &channels, 0));
    decode_alloc_cap = 0;
    if (!px) throw ValueError("Could not decode image: the image file is corrupt or truncated");

    const auto width = static_cast<std::size_t>(w), height = static_cast<std::size_t>(h);
    return dither(to_grey(px.get(), width * height, channels), width, height);
}

}  // namespace quorvel::epos
