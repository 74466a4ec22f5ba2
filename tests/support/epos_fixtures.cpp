#include "support/epos_fixtures.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <utility>

#include <zlib.h>

namespace quorvel::testing {

std::string from_hex(std::string_view hex) {
    std::string out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string epos_document(const std::string& elements) {
    return R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
           R"(<epos-print xmlns="http://www.epson-pos.com/schemas/2011/03/epos-print">)" +
           elements + "</epos-print></s:Body></s:Envelope>";
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

capabilities::ProfilePtr profile_with(const capabilities::Json& record) {
    auto type = std::make_shared<capabilities::ProfileType>();
    type->name = "DefaultProfile";
    type->profile_data = std::make_shared<const capabilities::Json>(record);
    return std::make_shared<capabilities::BaseProfile>(type);
}

capabilities::ProfilePtr printer_80mm() {
    return profile_with(capabilities::Json::parse(R"({
        "fonts": {"0": {"name": "Font A", "columns": 48}, "1": {"name": "Font B", "columns": 64}},
        "media": {"width": {"mm": 80, "pixels": 576}}
    })"));
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out.push_back(alphabet[(v >> k) & 63]);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

namespace {

std::uint32_t crc32(std::string_view data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, std::uint32_t v) {
    for (int k = 24; k >= 0; k -= 8) out.push_back(static_cast<char>((v >> k) & 0xFF));
}

void chunk(std::string& png, const char* type, const std::string& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    put32(png, crc32(body));
}

// zlib stream of `data` in stored (uncompressed) deflate blocks.
std::string zlib_stored(const std::string& data) {
    std::string out{"\x78\x01", 2};
    std::size_t pos = 0;
    do {
        const std::size_t n = std::min<std::size_t>(data.size() - pos, 65535);
        const bool last = pos + n == data.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<char>(n & 0xFF));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(~n & 0xFF));
        out.push_back(static_cast<char>((~n >> 8) & 0xFF));
        out.append(data, pos, n);
        pos += n;
    } while (pos < data.size());
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(out, b << 16 | a);
    return out;
}

}  // namespace

std::string make_png_raw(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type,
                         const std::string& idat, std::uint8_t depth) {
    std::string png{"\x89PNG\r\n\x1a\n", 8};
    std::string ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr += {static_cast<char>(depth), static_cast<char>(colour_type), 0, 0, 0};
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", idat);
    chunk(png, "IEND", "");
    return png;
}

std::string make_png(std::uint32_t width, std::uint32_t height, const std::vector<Rgba>& pixels) {
    if (pixels.size() != std::size_t{width} * height) throw std::invalid_argument("pixel count");
    std::string rows;
    for (std::uint32_t y = 0; y < height; ++y) {
        rows.push_back(0);  // filter: none
        for (std::uint32_t x = 0; x < width; ++x) {
            const Rgba& p = pixels[std::size_t{y} * width + x];
            rows += {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b),
                     static_cast<char>(p.a)};
        }
    }
    return make_png_raw(width, height, 6, zlib_stored(rows));
}

std::string make_deflated_png(const PngShape& shape) {
    static const unsigned samples_of[] = {1, 0, 3, 1, 2, 0, 4};
    const unsigned samples = samples_of[shape.colour_type];
    // The rows of each Adam7 pass, or of the whole picture, as sizes.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> passes;
    if (shape.interlaced) {
        const unsigned x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
        const unsigned dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
        for (int p = 0; p < 7; ++p) {
            const std::uint64_t w = shape.width > x0[p] ? (shape.width - x0[p] + dx[p] - 1) / dx[p] : 0;
            const std::uint64_t h = shape.height > y0[p] ? (shape.height - y0[p] + dy[p] - 1) / dy[p] : 0;
            if (w && h) passes.emplace_back(w, h);
        }
    } else {
        passes.emplace_back(shape.width, shape.height);
    }

    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
    std::string idat;
    std::vector<unsigned char> out(1 << 16);
    auto feed = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            idat.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    std::string batch;
    for (const auto& [w, h] : passes) {
        std::string row(1 + (w * samples * shape.depth + 7) / 8, static_cast<char>(shape.fill));
        row[0] = 0;  // filter: none
        for (std::uint64_t y = 0; y < h; ++y) {
            batch += row;
            if (batch.size() >= (1 << 20)) {
                feed(batch, Z_NO_FLUSH);
                batch.clear();
            }
        }
    }
    feed(batch, Z_FINISH);
    deflateEnd(&z);

    std::string png{"\x89PNG\r\n\x1a\n", 8};
    std::string ihdr;
    put32(ihdr, shape.width);
    put32(ihdr, shape.height);
    ihdr += {static_cast<char>(shape.depth), static_cast<char>(shape.colour_type), 0, 0,
             static_cast<char>(shape.interlaced ? 1 : 0)};
    chunk(png, "IHDR", ihdr);
    if (shape.colour_type == 3) chunk(png, "PLTE", std::string(3, '\0'));
    if (shape.transparency) chunk(png, "tRNS", shape.colour_type == 3 ? std::string(1, '\0') : std::string(samples * 2, '\0'));
    chunk(png, "IDAT", idat);
    chunk(png, "IEND", "");
    return png;
}

std::string raster_bytes(std::size_t stride, std::size_t rows, std::uint8_t value) {
    return std::string(stride * rows, static_cast<char>(value));
}

}  // namespace quorvel::testing
