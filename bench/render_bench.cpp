// Render time of the pure core (document bytes in, ESC/POS bytes out) for the
// three receipts the shops send, and the floor of the raster receipt: what
// parsing its document and decoding its payload alone cost.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "epos/base64.h"
#include "epos/capabilities.h"
#include "epos/epos_print.h"

// Heap in use, counted for C++ and libxml2 allocations alike, to find the
// peak a render holds beyond its input.
namespace heap {
std::atomic<std::int64_t> current{0}, peak{0};

void add(void* p) {
    if (!p) return;
    const auto now = current.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    for (auto seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
}
void remove(void* p) {
    if (p) current.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}
void* counted_malloc(std::size_t n) {
    void* p = std::malloc(n);
    add(p);
    return p;
}
void counted_free(void* p) {
    remove(p);
    std::free(p);
}
void* counted_realloc(void* p, std::size_t n) {
    remove(p);
    void* q = std::realloc(p, n);
    add(q ? q : p);
    return q;
}
char* counted_strdup(const char* s) {
    const std::size_t n = std::strlen(s) + 1;
    auto* p = static_cast<char*>(counted_malloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}

// libxml2 must take its allocator before its first allocation.
const int installed = [] {
    xmlMemSetup(counted_free, counted_malloc, counted_realloc, counted_strdup);
    xmlInitParser();
    return 0;
}();
}  // namespace heap

void* operator new(std::size_t n) {
    if (void* p = heap::counted_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { heap::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { heap::counted_free(p); }

namespace {

using quorvel::capabilities::Json;

quorvel::capabilities::ProfilePtr printer_80mm() {
    auto type = std::make_shared<quorvel::capabilities::ProfileType>();
    type->name = "DefaultProfile";
    type->profile_data = std::make_shared<const Json>(Json::parse(R"({
        "fonts": {"0": {"columns": 48}, "1": {"columns": 64}},
        "media": {"width": {"mm": 80, "pixels": 576}}})"));
    return std::make_shared<quorvel::capabilities::BaseProfile>(type);
}

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out.push_back(alphabet[(v >> k) & 63]);
    }
    if (bytes.size() - i == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

std::string envelope(const std::string& body) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">" +
           body + "</epos-print></s:Body></s:Envelope>";
}

// A 576 x 2000 dithered receipt as the browser sends it: text-like noise in
// bands, white margins between them.
const std::string& raster_receipt() {
    static const std::string doc = [] {
        std::string bits(72 * 2000, '\0');
        unsigned seed = 12345;
        for (std::size_t row = 0; row < 2000; ++row) {
            if (row % 40 >= 24) continue;
            for (std::size_t col = 4; col < 68; ++col) {
                seed = seed * 1103515245u + 12345u;
                bits[row * 72 + col] = static_cast<char>(seed >> 16);
            }
        }
        return envelope("<image width=\"576\" height=\"2000\" align=\"center\">" + base64(bits) +
                        "</image><cut type=\"feed\"/>");
    }();
    return doc;
}

const std::string& text_receipt() {
    static const std::string doc = [] {
        std::string body = "<text type=\"order\">Order 0042-017-0003</text>";
        for (int i = 0; i < 60; ++i)
            body += "<text align=\"" + std::string(i % 10 == 9 ? "right" : "left") + "\">" +
                    std::to_string(i + 1) + " x Café crème grand    " + std::to_string(3 + i % 7) +
                    ".50 €</text>";
        return envelope(body + "<feed line=\"3\"/><cut type=\"feed\"/>");
    }();
    return doc;
}

// A PNG logo (RGBA, 384 x 200) built in memory, stored without compression.
std::string logo_png() {
    auto put32 = [](std::string& s, std::uint32_t v) {
        for (int k = 24; k >= 0; k -= 8) s.push_back(static_cast<char>((v >> k) & 0xFF));
    };
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    auto chunk = [&](std::string& png, const std::string& type_and_data) {
        put32(png, static_cast<std::uint32_t>(type_and_data.size() - 4));
        png += type_and_data;
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : type_and_data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
        put32(png, c ^ 0xFFFFFFFFu);
    };
    std::string rows;
    for (int y = 0; y < 200; ++y) {
        rows.push_back(0);
        for (int x = 0; x < 384; ++x) {
            const auto shade = static_cast<char>((x * 255 / 383 + y) & 0xFF);
            const bool ink = (x / 24 + y / 25) % 3 == 0;
            rows += {ink ? '\0' : shade, ink ? '\0' : shade, ink ? '\0' : shade, static_cast<char>(ink ? 255 : 200)};
        }
    }
    std::string zlib{"\x78\x01", 2};
    for (std::size_t pos = 0; pos < rows.size(); pos += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, rows.size() - pos);
        zlib += {static_cast<char>(pos + n == rows.size()), static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),
                 static_cast<char>(~n & 0xFF), static_cast<char>((~n >> 8) & 0xFF)};
        zlib.append(rows, pos, n);
    }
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
    ihdr += {8, 6, 0, 0, 0};
    chunk(png, ihdr);
    chunk(png, "IDAT" + zlib);
    chunk(png, "IEND");
    return png;
}

const std::string& logo_receipt() {
    static const std::string doc = envelope(
        "<image>" + base64(logo_png()) + "</image><text align=\"center\">Quorvel Coffee</text>"
        "<text>Espresso          2.20</text><text>Croissant         1.80</text>"
        "<text align=\"right\">Total 4.00</text><cut type=\"feed\"/>");
    return doc;
}

void render(benchmark::State& state, const std::string& doc) {
    const auto profile = printer_80mm();
    // One render outside the timing, for the heap it holds at its peak.
    heap::peak = heap::current.load();
    const auto before = heap::current.load();
    std::size_t out_size = quorvel::epos::render_epos(doc, 512, profile).size();
    state.counters["peak_heap_x_body"] =
        static_cast<double>(heap::peak.load() - before) / static_cast<double>(doc.size());
    for (auto _ : state) {
        std::string out = quorvel::epos::render_epos(doc, 512, profile);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["body_bytes"] = static_cast<double>(doc.size());
    state.counters["out_bytes"] = static_cast<double>(out_size);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_RasterReceipt(benchmark::State& state) { render(state, raster_receipt()); }
void BM_TextReceipt(benchmark::State& state) { render(state, text_receipt()); }
void BM_LogoReceipt(benchmark::State& state) { render(state, logo_receipt()); }

// The least any renderer of the raster receipt must do: parse the document
// and decode the picture's Base64.
void BM_RasterFloor(benchmark::State& state) {
    const std::string& doc = raster_receipt();
    heap::peak = heap::current.load();
    const auto before = heap::current.load();
    for (auto _ : state) {
        xmlDoc* tree = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        const xmlNode* image = xmlDocGetRootElement(tree)->children->children->children;
        const auto raw = quorvel::epos::decode_base64(reinterpret_cast<const char*>(image->children->content));
        benchmark::DoNotOptimize(raw.data());
        xmlFreeDoc(tree);
    }
    state.counters["peak_heap_x_body"] =
        static_cast<double>(heap::peak.load() - before) / static_cast<double>(doc.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

}  // namespace

BENCHMARK(BM_RasterReceipt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RasterFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextReceipt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogoReceipt)->Unit(benchmark::kMicrosecond);
