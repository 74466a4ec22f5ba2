// Image files inside `image` payloads (a shop's logo, mostly), decoded with
// stb_image under a pixel and a memory limit and dithered to black and white.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "epos/decode_budget.h"
#include "epos/image.h"
#include "base/errors.h"

namespace {

// Every buffer the decoder holds while it decodes the current file, counted
// against what the decode took from the budget: a file that needs more than
// its header promised (a deflate stream inflating past its rows) fails
// instead of taking memory nobody counted.
struct DecoderHold {
    std::size_t limit = 0;
    std::size_t held = 0;
};
thread_local DecoderHold decoder_hold;

// Each buffer carries its size in front, keeping stb's 16-byte alignment.
// Large ones go back to the system when freed: the server sets the C heap
// to map blocks of a megabyte and more (platform::bound_heap_reuse).
struct BufferHead {
    std::size_t size;
    std::size_t padding;
};
static_assert(sizeof(BufferHead) == 16);

void* counted_malloc(std::size_t size) {
    DecoderHold& hold = decoder_hold;
    if (size > hold.limit - hold.held) return nullptr;
    void* base = std::malloc(size + sizeof(BufferHead));
    if (!base) return nullptr;
    *static_cast<BufferHead*>(base) = {size, 0};
    hold.held += size;
    return static_cast<BufferHead*>(base) + 1;
}

void counted_free(void* p) {
    if (!p) return;
    BufferHead* head = static_cast<BufferHead*>(p) - 1;
    decoder_hold.held -= head->size;
    std::free(head);
}

void* counted_realloc(void* p, std::size_t size) {
    if (!p) return counted_malloc(size);
    const std::size_t old_size = (static_cast<BufferHead*>(p) - 1)->size;
    DecoderHold& hold = decoder_hold;
    if (size > old_size && size - old_size > hold.limit - hold.held) return nullptr;
    void* moved = std::realloc(static_cast<BufferHead*>(p) - 1, size + sizeof(BufferHead));
    if (!moved) return nullptr;
    static_cast<BufferHead*>(moved)->size = size;
    hold.held = hold.held - old_size + size;
    return static_cast<BufferHead*>(moved) + 1;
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
#define STBI_MALLOC(size) counted_malloc(size)
#define STBI_REALLOC(p, size) counted_realloc(p, size)
#define STBI_FREE(p) counted_free(p)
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

struct CountedFree {
    void operator()(void* p) const { counted_free(p); }
};
using GreyPixels = std::unique_ptr<std::uint8_t[], CountedFree>;

// The grey copy is counted with the decoder's buffers, against the same bytes.
GreyPixels to_grey(const stbi_uc* px, std::size_t count, int channels) {
    GreyPixels grey(static_cast<std::uint8_t*>(counted_malloc(count)));
    if (!grey) throw std::bad_alloc();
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

// A picture within its own limit fits the process's budget: its decode can
// always get its bytes once others give theirs back.
static_assert(MAX_DECODE_BYTES <= DECODE_MEMORY_BUDGET);

// What reading a header may take (stb's JPEG and GIF state, a few kB each).
constexpr std::size_t HEADER_BYTES = 1 << 20;
// Tables and state the decoders allocate besides the pictures.
constexpr std::uint64_t DECODER_STATE = 64 << 10;

std::uint32_t big_endian32(const std::vector<std::uint8_t>& raw, std::size_t at) {
    return std::uint32_t{raw[at]} << 24 | std::uint32_t{raw[at + 1]} << 16 | std::uint32_t{raw[at + 2]} << 8 |
           raw[at + 3];
}

bool starts_with(const std::vector<std::uint8_t>& raw, std::string_view signature) {
    return raw.size() >= signature.size() &&
           std::equal(signature.begin(), signature.end(), raw.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Whether a PNG carries a tRNS chunk before its pixel data: stb then adds an
// alpha channel the header does not show.
bool png_has_transparency(const std::vector<std::uint8_t>& raw) {
    for (std::size_t at = 8; at + 8 <= raw.size();) {
        const std::uint32_t length = big_endian32(raw, at);
        const auto type = std::string_view(reinterpret_cast<const char*>(raw.data() + at + 4), 4);
        if (type == "tRNS") return true;
        if (type == "IDAT" || length > raw.size() - at - 8) return false;
        at += std::size_t{length} + 12;
    }
    return false;
}

// stb's buffers for a PNG (IHDR read by stb_info already; `channels` as
// stb_info counts them, a palette's colours and alpha): the IDAT data
// gathered in a doubling buffer, the inflated rows (a buffer sized for a
// plain picture, doubled once for the longer interlaced form), the picture
// at full depth (with a pass of the interlaced form beside it), then either
// the palette's colours or the 8-bit copy of a 16-bit picture.
std::uint64_t png_decoder_bytes(const std::vector<std::uint8_t>& raw, std::uint64_t w, std::uint64_t h,
                                std::uint64_t channels, bool sixteen_bits, bool added_alpha) {
    const std::uint64_t depth = raw[24], colour = raw[25];
    const bool interlaced = raw[28] != 0;
    const bool palette = colour == 3;
    const std::uint64_t samples = palette ? 1 : (colour & 2 ? 3 : 1) + (colour & 4 ? 1 : 0);
    const std::uint64_t out_channels = samples + (added_alpha ? 1 : 0);
    const std::uint64_t sample_bytes = sixteen_bits ? 2 : 1;

    const std::uint64_t guess = (w * depth + 7) / 8 * h * samples + h;
    const std::uint64_t inflated = interlaced ? 2 * guess : guess;
    const std::uint64_t picture = w * h * out_channels * sample_bytes;
    const std::uint64_t pass = interlaced ? (h + 1) / 2 * w * out_channels * sample_bytes : 0;
    std::uint64_t peak = std::max(2 * raw.size() + inflated, inflated + picture + pass);
    if (palette) peak = std::max(peak, inflated + picture + w * h * channels);
    if (sample_bytes == 2) peak = std::max(peak, picture + picture / 2);
    return peak;
}

// stb's buffers for the other formats. JPEG: up to four components padded to
// whole blocks, each with its coefficients (progressive files keep them all)
// and its samples, beside the output picture. GIF: the picture, its
// background and a history byte per pixel. BMP: the picture alone.
std::uint64_t other_decoder_bytes(const std::vector<std::uint8_t>& raw, std::uint64_t w, std::uint64_t h,
                                  std::uint64_t channels) {
    if (starts_with(raw, "\xFF\xD8")) {
        const std::uint64_t components = channels == 1 ? 1 : 4;
        return components * ((w + 32) * (h + 32) * 3 + w + 64) + w * h * channels;
    }
    if (starts_with(raw, "GIF")) return 9 * w * h;
    return w * h * channels;
}

// Memory decoding one file takes at its peak: the decoder's buffers at their
// real size (channels, 16-bit samples and alpha included), or the 8-bit
// picture with the grey copy and the dots made from it, whichever is more.
std::uint64_t decode_bytes(const std::vector<std::uint8_t>& raw, std::uint64_t w, std::uint64_t h,
                           std::uint64_t channels, bool sixteen_bits) {
    const bool png = starts_with(raw, "\x89PNG\r\n\x1a\n");
    // stb_info counts a palette's colours and alpha, but not the alpha a tRNS
    // chunk adds to a grey or RGB picture.
    const bool added_alpha = png && raw[25] != 3 && png_has_transparency(raw);
    const std::uint64_t decoder = DECODER_STATE + (png ? png_decoder_bytes(raw, w, h, channels, sixteen_bits, added_alpha)
                                                       : other_decoder_bytes(raw, w, h, channels));
    // stb hands every picture over at 8 bits.
    const std::uint64_t out_channels = channels + (added_alpha ? 1 : 0);
    const std::uint64_t grey = w * h;
    const std::uint64_t conversions = std::max(w * h * out_channels + grey,
                                               grey + (w + 7) / 8 * h + (w + 2) * sizeof(int));
    return std::max(decoder, conversions);
}

// Floyd-Steinberg error diffusion, left to right on every row; a pixel that
// ends up dark becomes a dot.
BilevelImage dither(const std::uint8_t* grey, std::size_t width, std::size_t height) {
    BilevelImage img;
    img.width = width;
    img.height = height;
    img.bits.assign(img.stride() * height, 0);
    // errors[x + 1] holds sixteenths of error carried down to column x.
    std::vector<int> errors(width + 1, 0);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* in = grey + y * width;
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

BilevelImage decode_image_file(const std::vector<std::uint8_t>& raw, DecodeWork& work) {
    static const stbi_uc empty = 0;
    const stbi_uc* data = raw.empty() ? &empty : raw.data();
    const auto length = static_cast<int>(std::min<std::size_t>(raw.size(), INT32_MAX));

    int w = 0, h = 0, channels = 0;
    decoder_hold = {HEADER_BYTES, 0};
    if (raw.size() > INT32_MAX || !stbi_info_from_memory(data, length, &w, &h, &channels))
        throw ValueError("Could not decode image: unknown format or invalid base64");
    const bool sixteen_bits = stbi_is_16_bit_from_memory(data, length) != 0;
    const auto width = static_cast<std::size_t>(w), height = static_cast<std::size_t>(h);

    // Counted before any other check: a document of many pictures that are
    // each refused alone still fails as a whole.
    work.count(width, height);
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > MAX_IMAGE_PIXELS)
        throw ValueError("Image too large: " + std::to_string(w) + "x" + std::to_string(h) +
                         " pixels, more than " + std::to_string(MAX_IMAGE_PIXELS));
    work.check_fits(width, height);
    const std::uint64_t needed =
        decode_bytes(raw, width, height, static_cast<std::uint64_t>(channels), sixteen_bits);
    if (needed > MAX_DECODE_BYTES)
        throw ValueError("Image too large: " + std::to_string(w) + "x" + std::to_string(h) + " pixels of " +
                         std::to_string(channels) + " channels at " + (sixteen_bits ? "16" : "8") +
                         " bits need " + std::to_string(needed) + " bytes to decode, more than " +
                         std::to_string(MAX_DECODE_BYTES));

    // A picture wider than the paper would be skipped once decoded: judged
    // from its header, it costs neither decode memory nor processor time.
    work.check_media_width(width);

    const DecodeBudget::Lease lease = wait_without_slot(work.slot(), DECODE_WAIT, [&](auto patience) {
        return decode_budget().take(static_cast<std::size_t>(needed), work.client(), patience);
    });
    decoder_hold = {static_cast<std::size_t>(needed), 0};
    std::unique_ptr<stbi_uc, StbFree> px(stbi_load_from_memory(data, length, &w, &h, &channels, 0));
    if (!px) throw ValueError("Could not decode image: the image file is corrupt or truncated");

    const GreyPixels grey = to_grey(px.get(), width * height, channels);
    px.reset();
    return dither(grey.get(), width, height);
}

}  // namespace quorvel::epos
