// Picture payloads: lenient Base64, the raster and image-file readings,
// centring and the raster commands.
//
// Input: width (2 bytes), height (2 bytes), print width (2 bytes), all signed
// little-endian, then the element's text.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "epos/base64.h"
#include "epos/escpos.h"
#include "epos/image.h"
#include "fuzz_support.h"

namespace {

std::int16_t take16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(p[0] | (p[1] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel::epos;
    quorvel::fuzz::load_shipped_capabilities();
    if (size < 6) return -1;
    const std::int64_t width = take16(data), height = take16(data + 2);
    const std::int64_t print_width = take16(data + 4);
    const std::string_view text(reinterpret_cast<const char*>(data + 6), size - 6);

    try {
        (void)decode_base64(text);
    } catch (const std::exception&) {
    }
    try {
        BilevelImage decoded = decode_image_data(text, width, height);
        // The rendering refuses, before widening, a picture whose widened
        // form would not fit in a job of 64 MiB; so does this target.
        const auto stride = static_cast<std::uint64_t>((std::max<std::int64_t>(
                                static_cast<std::int64_t>(decoded.width), print_width) + 7) / 8);
        if (decoded.height != 0 && stride > (std::uint64_t{64} << 20) / decoded.height) return 0;
        const BilevelImage img = pad_image_to_center(std::move(decoded), print_width);
        // The packed form must hold every row whole: the raster command reads it all.
        if (img.bits.size() != img.stride() * img.height) std::abort();
        Generator p;
        p.image(img);
    } catch (const std::exception&) {
    }
    return 0;
}
