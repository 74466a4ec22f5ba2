// Render slots under contention: jobs per second when 128 workers share the
// process's 16 slots, all of one client address (a till's burst, which must
// render as fast as it did before the slots were shared in turn) or of two
// (a flood beside a till). Each job holds its slot for `work` microseconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "epos/render_slots.h"

namespace {

using quorvel::epos::RenderSlots;

void spin(std::chrono::microseconds work) {
    const auto end = std::chrono::steady_clock::now() + work;
    while (std::chrono::steady_clock::now() < end) {
    }
}

void BM_RenderSlotsContended(benchmark::State& state) {
    static RenderSlots slots(16, std::chrono::seconds(30));
    const std::chrono::microseconds work(state.range(0));
    const bool two = state.range(1) == 2;
    const std::string client = two && state.thread_index() % 2 ? "127.0.0.2" : "127.0.0.1";
    for (auto _ : state) {
        const RenderSlots::Held held(slots, client);
        spin(work);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderSlotsContended)
    ->ArgNames({"work_us", "addresses"})
    ->Args({50, 1})
    ->Args({200, 1})
    ->Args({200, 2})
    ->Threads(128)
    ->UseRealTime();

}  // namespace
