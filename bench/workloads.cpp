/*
 * Builds the sample receipts as strings, the same bytes on every call, since nothing is read from
 * outside and the noise starts from a fixed seed. Each receipt function assembles its markup and
 * passes it through envelope(); the two with pictures first turn the binary data into text with
 * base64(). The logo is written as a PNG by hand, so its checksums and lengths have to agree with
 * the bytes they cover.
 */
#include "bench/workloads.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quorvel::bench {

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out.push_back(alphabet[(v >> k) & 63]);
    }
    // The tail is shifted to the top of the same 24-bit layout, so the shifts stay as in the loop.
    // One byte gives two characters and two pads: "M" (0x4D) becomes "TQ==". The first shift needs
    // no mask because v is below 2^24.
    if (bytes.size() - i == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// The body is inserted as it stands, without escaping, so callers must pass well-formed markup.
std::string envelope(const std::string& body) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">" +
           body + "</epos-print></s:Body></s:Envelope>";
}

// 60 article lines under an order header, then feed and cut.
std::string text_receipt() {
    std::string body = "<text type=\"order\">Order 0042-017-0003</text>";
    for (int i = 0; i < 60; ++i)
        body += "<text align=\"" + std::string(i % 10 == 9 ? "right" : "left") + "\">" + std::to_string(i + 1) +
                " x Caf\xc3\xa9 cr\xc3\xa8me grand    " + std::to_string(3 + i % 7) + ".50 \xe2\x82\xac</text>";
    return envelope(body + "<feed line=\"3\"/><cut type=\"feed\"/>");
}

// Odoo's way: the whole receipt as one dithered 576 x 2000 picture, 1 bit per
// pixel; text-like noise in bands with white margins between them.
std::string raster_receipt() {
    std::string bits(72 * 2000, '\0');
    // Unsigned arithmetic wraps by definition, so the generator gives the same picture on every
    // platform.
    unsigned seed = 12345;
    for (std::size_t row = 0; row < 2000; ++row) {
        if (row % 40 >= 24) continue;
        // Bytes 4 to 67 of the 72 in a row carry noise, which leaves 32 white dots at each side.
        for (std::size_t col = 4; col < 68; ++col) {
            seed = seed * 1103515245u + 12345u;
            bits[row * 72 + col] = static_cast<char>(seed >> 16);
        }
    }
    return envelope("<image width=\"576\" height=\"2000\" align=\"center\">" + base64(bits) +
                    "</image><cut type=\"feed\"/>");
}

// A PNG logo (RGBA, 384 x 200) stored without compression.
std::string logo_png() {
    auto put32 = [](std::string& s, std::uint32_t v) {
        for (int k = 24; k >= 0; k -= 8) s.push_back(static_cast<char>((v >> k) & 0xFF));
    };
    // Table for the CRC-32 that PNG requires, one entry per byte value, using the reflected
    // polynomial.
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    auto chunk = [&](std::string& png, const std::string& type_and_data) {
        // The length field counts the data alone, so the four type letters are taken off; "IEND"
        // gets length 0. The CRC below covers type and data.
        put32(png, static_cast<std::uint32_t>(type_and_data.size() - 4));
        png += type_and_data;
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : type_and_data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
        put32(png, c ^ 0xFFFFFFFFu);
    };
    std::string rows;
    for (int y = 0; y < 200; ++y) {
        // Each PNG row starts with a filter byte, 0 for none, so a row takes 1 + 384 * 4 = 1537
        // bytes and the whole picture 307400.
        rows.push_back(0);
        for (int x = 0; x < 384; ++x) {
            const auto shade = static_cast<char>((x * 255 / 383 + y) & 0xFF);
            const bool ink = (x / 24 + y / 25) % 3 == 0;
            rows += {ink ? '\0' : shade, ink ? '\0' : shade, ink ? '\0' : shade, static_cast<char>(ink ? 255 : 200)};
        }
    }
    std::string zlib{"\x78\x01", 2};
    // A stored deflate block holds at most 65535 bytes, so the 307400 bytes need five blocks, the
    // last of 45260.
    for (std::size_t pos = 0; pos < rows.size(); pos += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, rows.size() - pos);
        // Block header: the final-block flag, set only when this block reaches the end, then the
        // length and its complement, both low byte first.
        zlib += {static_cast<char>(pos + n == rows.size()), static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),
                 static_cast<char>(~n & 0xFF), static_cast<char>((~n >> 8) & 0xFF)};
        zlib.append(rows, pos, n);
    }
    // Adler-32 of the uncompressed rows, which closes the zlib stream high byte first.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : rows) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(zlib, b << 16 | a);

    std::string png{"\x89PNG\r\n\x1a\n", 8};
    std::string ihdr = "IHDR";
    put32(ihdr, 384);
    put32(ihdr, 200);
    // 8 bits per channel, colour type 6 (RGBA), then the standard compression and filter methods
    // and no interlacing.
    ihdr += {8, 6, 0, 0, 0};
    chunk(png, ihdr);
    chunk(png, "IDAT" + zlib);
    chunk(png, "IEND");
    return png;
}

std::string logo_receipt() {
    return envelope("<image>" + base64(logo_png()) +
                    "</image><text align=\"center\">Quorvel Coffee</text>"
                    "<text>Espresso          2.20</text><text>Croissant         1.80</text>"
                    "<text align=\"right\">Total 4.00</text><cut type=\"feed\"/>");
}

}  // namespace quorvel::bench
