// Cost of one application-log line to the rotating file (the stderr output
// is left out: a terminal's speed is not ours), and of resolving the target
// printer, which the native ePOS route does for every request.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <spdlog/logger.h>

#include "base/log.h"
#include "service/target_printer.h"

namespace {

namespace fs = std::filesystem;

// A folder for the log that goes again when the program ends.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-logbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void BM_LogLineToRotatingFile(benchmark::State& state) {
    static TempDir tmp;
    static const fs::path dir = tmp.path;
    static spdlog::logger logger("bench", quorvel::rotating_file_sink(dir / "quorvel.log"));
    for (auto _ : state) logger.info("PRINT request -> 192.168.1.50 (1234 bytes) from 192.168.1.20");
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) state.counters["bytes_on_disk"] = static_cast<double>(
        fs::file_size(dir / "quorvel.log"));
}
BENCHMARK(BM_LogLineToRotatingFile)->Threads(1)->Threads(8)->UseRealTime();

void BM_TargetPrinterFromFile(benchmark::State& state) {
    unsetenv("QUORVEL_PRINTER_IP");
    // printer_ip.txt beside the benchmark program, as beside the service.
    fs::path file = fs::canonical("/proc/self/exe").parent_path() / "printer_ip.txt";
    std::ofstream(file) << "192.168.1.50\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::target_printer_ip());
    fs::remove(file);
}
BENCHMARK(BM_TargetPrinterFromFile);

}  // namespace
