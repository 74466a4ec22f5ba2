// What a print job pays for its printer profile, and what a server start pays
// for reading the capability database.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "epos/capabilities.h"

namespace {

const std::filesystem::path SHIPPED = 
    std::filesystem::path(__FILE__).parent_path().parent_path() / "resources";

void BM_LoadShippedDatabase(benchmark::State& state) {
    for (auto _ : state) quorvel::capabilities::load_from(SHIPPED);
}
BENCHMARK(BM_LoadShippedDatabase);

// Once per generator: get the profile, then the font number of every style block.
void BM_ProfilePerJob(benchmark::State& state) {
    quorvel::capabilities::load_from(SHIPPED);
    for (auto _ : state) {
        auto profile = quorvel::capabilities::get_profile();
        benchmark::DoNotOptimize(std::get<int>(profile->get_font("a")));
    }
}
BENCHMARK(BM_ProfilePerJob)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
