#include "epos/raster.h"

#include <cstdint>
#include <cstring>

#include "base/errors.h"

namespace quorvel::epos {

namespace {

constexpr std::size_t TWO_BYTES_MAX = 0xFFFF;

void append_two_bytes(std::string& out, std::size_t value) {
    if (value > TWO_BYTES_MAX)
        throw ValueError("Number too large. Can only output up to " + std::to_string(TWO_BYTES_MAX) +
                         " in 2 bytes");
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

}  // namespace

void append_bytes(std::string& out, const void* data, std::size_t n) {
    constexpr std::size_t SMALL = 2048;
    const auto* src = static_cast<const char*>(data);
    const std::size_t start = out.size();
    out.resize(start + n);
    char* dst = out.data() + start;
    if (n >= SMALL) {
        const auto head = (64 - reinterpret_cast<std::uintptr_t>(dst) % 64) % 64;
        std::memcpy(dst, src, head);
        dst += head;
        src += head;
        n -= head;
    }
    // An empty picture comes with no buffer at all, and memcpy takes none.
    if (n != 0) std::memcpy(dst, src, n);
}

void append_raster_command(std::string& out, const BilevelImage& img, std::size_t first_row,
                           std::size_t rows) {
    std::string header{"\x1d\x76\x30\x00", 4};
    append_two_bytes(header, img.stride());
    append_two_bytes(header, rows);
    out.reserve(out.size() + header.size() + img.stride() * rows);
    out += header;
    append_bytes(out, img.bits.data() + first_row * img.stride(), img.stride() * rows);
}

}  // namespace quorvel::epos
