// Render time of the pure core (document bytes in, ESC/POS bytes out) for the
// three receipts the shops send, and the floor of the raster receipt: what
// parsing its document and decoding its payload alone cost. The "Charged"
// ones render as the service does, the job's bytes charged to job memory,
// from one client address on every thread.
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

#include "bench/printer_profile.h"
#include "bench/workloads.h"
#include "epos/base64.h"
#include "epos/capabilities.h"
#include "epos/epos_print.h"
#include "epos/job_memory.h"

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

using quorvel::bench::printer_80mm;

// Built once: the benchmarks time the render, not the making of the documents.
const std::string& raster_receipt() {
    static const std::string doc = quorvel::bench::raster_receipt();
    return doc;
}
const std::string& text_receipt() {
    static const std::string doc = quorvel::bench::text_receipt();
    return doc;
}
const std::string& logo_receipt() {
    static const std::string doc = quorvel::bench::logo_receipt();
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

void render_charged(benchmark::State& state, const std::string& doc) {
    using namespace quorvel::epos;
    static JobMemory memory(JOB_MEMORY_BUDGET, JOB_MEMORY_SHARE, JOB_MEMORY_WAIT);
    const auto profile = printer_80mm();
    for (auto _ : state) {
        JobCharge charge(memory, "192.0.2.10");
        std::string out = render_epos(doc, 512, profile, &charge);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_RasterReceipt(benchmark::State& state) { render(state, raster_receipt()); }
void BM_TextReceipt(benchmark::State& state) { render(state, text_receipt()); }
void BM_LogoReceipt(benchmark::State& state) { render(state, logo_receipt()); }
void BM_TextReceiptCharged(benchmark::State& state) { render_charged(state, text_receipt()); }
void BM_RasterReceiptCharged(benchmark::State& state) { render_charged(state, raster_receipt()); }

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
BENCHMARK(BM_TextReceipt)->Unit(benchmark::kMicrosecond)->Threads(16)->UseRealTime();
BENCHMARK(BM_TextReceiptCharged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextReceiptCharged)->Unit(benchmark::kMicrosecond)->Threads(16)->UseRealTime();
BENCHMARK(BM_RasterReceiptCharged)->Unit(benchmark::kMicrosecond);
