// Soak: many mixed requests against one running service over TLS, from
// several clients at once. Good jobs to several printers, malformed
// documents, pre-flights, oversized bodies, dead and silent printers. Every
// good job must reach its printer byte-exact and exactly once, every failed
// one must get its failure envelope, and the service's memory and open
// descriptors must stay flat: from the middle of the run to its end, resident
// memory may grow by at most --max-rss-growth-kb and descriptors by at most
// --max-fd-growth (worker threads' event loops included), and sockets, pipes
// and files outside event loops not at all.
//
//   soak [--requests N] [--clients C] [--max-rss-growth-kb K] [--max-fd-growth F]
//        (defaults: 100000, 16, 16384 and 12)
//
// Prints the figures; the exit status is 0 only when every check held.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_printer.h"
#include "support/http_client.h"
#include "support/install_dir.h"
#include "support/epos_fixtures.h"
#include "support/proc_stats.h"
#include "support/server_process.h"

namespace {

using namespace quorvel::testing;
using namespace std::chrono_literals;

const std::string TEXT_START = from_hex(TEXT_START_HEX);
const std::string CUT = from_hex(CUT_HEX);
const std::string INDENTED_FAILURE = R"(<response success="false" code="500" message=")";
const std::string INDENTED_SUCCESS = R"(<response success="true" code="0"/>)";

const std::string CHECKER_BASE64 = [] {
    // 384 x 24 raster, 48 bytes a row: AA 55 alternating rows, as Base64.
    std::string raw;
    for (int row = 0; row < 24; ++row) raw += std::string(48, row % 2 ? '\x55' : '\xAA');
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < raw.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) |
                           (static_cast<unsigned char>(raw[i + 1]) << 8) | static_cast<unsigned char>(raw[i + 2]);
        for (int k = 3; k >= 0; --k) out += abc[(v >> (6 * k)) & 63];
    }
    return out;
}();

// The same picture centred on 512 dots: GS v 0, 64 bytes a row, 24 rows,
// 8 blank bytes on either side of each row.
const std::string CHECKER_COMMAND = [] {
    std::string out = from_hex("1D 76 30 00 40 00 18 00");
    for (int row = 0; row < 24; ++row)
        out += std::string(8, '\0') + std::string(48, row % 2 ? '\x55' : '\xAA') + std::string(8, '\0');
    return out;
}();


const HeaderList POS = {{"Content-Type", "text/plain;charset=UTF-8"}, {"Origin", "https://pos.test"}};

struct Sample {
    int fds = 0;
    int other_fds = 0;  // sockets, pipes, files: what a leaked connection would add
    long threads = 0;
    long hwm_kb = 0, rss_kb = 0;
};

long threads_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
    return -1;
}

// Open descriptors by kind ("socket", "pipe", a file's path), to show what grew.
std::map<std::string, int> descriptor_kinds(pid_t pid) {
    std::map<std::string, int> kinds;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (const auto colon = target.find(":["); colon != std::string::npos) target.resize(colon);
        ++kinds[target];
    }
    return kinds;
}

Sample sample(pid_t pid) {
    return {open_descriptors(pid), open_descriptors_outside_event_loops(pid), threads_of(pid),
            status_kb(pid, "VmHWM"), status_kb(pid, "VmRSS")};
}

struct Soak {
    std::vector<std::unique_ptr<FakePrinter>> printers;  // [0] is the native route's target
    std::unique_ptr<FakePrinter> silent;                 // drops every connection attempt
    std::string dead;                                    // nothing listens
    int port = 0;

    std::mutex mutex;
    std::vector<std::multiset<std::string>> expected;  // per printer
    std::map<std::string, long> counts;                // kinds sent
    std::vector<std::string> failures;                 // first few, for the report
    std::atomic<long> failed{0};

    void fail(long i, const std::string& what) {
        ++failed;
        const std::lock_guard lock(mutex);
        if (failures.size() < 20) failures.push_back("request " + std::to_string(i) + ": " + what);
    }
    void count(const char* kind) {
        const std::lock_guard lock(mutex);
        ++counts[kind];
    }
    void expect_job(std::size_t printer, std::string bytes) {
        const std::lock_guard lock(mutex);
        expected[printer].insert(std::move(bytes));
    }

    // One request of the mix, chosen by its number. Returns false when the
    // connection must be opened anew.
    bool one(long i, HttpConnection& c) {
        const int kind = static_cast<int>(i % 100);
        const std::string text = "soak " + std::to_string(i);
        const std::size_t n = printers.size();
        if (i % 1000 == 999) {
            count("silent printer");
            auto r = c.request("POST", "/" + silent->address() + "/cgi-bin/epos/service.cgi",
                               epos_document("<text>" + text + "</text>"), POS);
            if (r.status != 500 || r.body.find(INDENTED_FAILURE) == std::string::npos)
                fail(i, "silent printer: " + std::to_string(r.status) + " " + r.body);
            return true;
        }
        if (kind < 40 || (kind >= 50 && kind < 60)) {
            const bool image = kind >= 50;
            const std::size_t p = 1 + static_cast<std::size_t>(i) % (n - 1);
            count(image ? "job with picture" : "job");
            const std::string inner = "<text>" + text + "</text>" +
                                      (image ? "<image width=\"384\" height=\"24\">" + CHECKER_BASE64 + "</image>" : "") +
                                      "<cut/>";
            expect_job(p, TEXT_START + text + "\n" + (image ? CHECKER_COMMAND : "") + CUT);
            auto r = c.request("POST", "/" + printers[p]->address() + "/cgi-bin/epos/service.cgi",
                               epos_document(inner), POS);
            if (r.status != 200 || r.body.find(INDENTED_SUCCESS) == std::string::npos)
                fail(i, "job: " + std::to_string(r.status) + " " + r.body);
            return true;
        }
        if (kind < 50) {
            count("native job");
            expect_job(0, TEXT_START + text + "\n" + CUT);
            auto r = c.request("POST", "/cgi-bin/epos/service.cgi?devid=local_printer",
                               epos_document("<text>" + text + "</text><cut/>"), POS);
            if (r.status != 200 || r.body != SUCCESS_ENVELOPE)
                fail(i, "native job: " + std::to_string(r.status) + " " + r.body);
            return true;
        }
        if (kind < 70) {
            count("malformed document");
            static const std::string broken[] = {
                "", "<s:Envelope><broken", "<a/>", "not xml at all \xff\xfe",
                epos_document("<text align=\"Center\">x</text>"), epos_document("<image width=\"abc\">AA==</image>"),
                R"(<epos-print xmlns="http://www.epson-pos.com/schemas/2011/03/epos-print"><text>x</text></epos-print>)"};
            const std::string& body = broken[static_cast<std::size_t>(i / 100) % std::size(broken)];
            if (kind % 2) {
                auto r = c.request("POST", "/cgi-bin/epos/service.cgi", body, POS);
                if (r.status != 200 || r.body.rfind(FAILURE_ENVELOPE_HEAD, 0) != 0)
                    fail(i, "malformed (native): " + std::to_string(r.status) + " " + r.body);
            } else {
                auto r = c.request("POST", "/" + printers[1]->address() + "/cgi-bin/epos/service.cgi", body, POS);
                if (r.status != 500 || r.body.find(INDENTED_FAILURE) == std::string::npos)
                    fail(i, "malformed: " + std::to_string(r.status) + " " + r.body);
            }
            return true;
        }
        if (kind < 85) {
            count("pre-flight");
            auto r = c.request("OPTIONS", "/cgi-bin/epos/service.cgi", "",
                               {{"Origin", "https://pos.test"},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "content-type"},
                                {"Access-Control-Request-Private-Network", "true"}});
            if (r.status != 200 || r.header("Access-Control-Allow-Private-Network") != "true" ||
                r.header("Access-Control-Allow-Origin").empty())
                fail(i, "pre-flight: " + std::to_string(r.status) + " " + r.raw_headers);
            return true;
        }
        if (kind < 87) {
            count("oversized body");
            c.write_raw("POST /cgi-bin/epos/service.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Length: 16777217\r\n\r\n");
            auto r = c.receive();
            if (r.status != 413) fail(i, "oversized: " + std::to_string(r.status));
            return false;  // the service closes after refusing
        }
        if (kind < 97) {
            count("dead printer");
            auto r = c.request("POST", "/" + dead + "/cgi-bin/epos/service.cgi",
                               epos_document("<text>" + text + "</text>"), POS);
            if (r.status != 500 || r.body.find(INDENTED_FAILURE) == std::string::npos)
                fail(i, "dead printer: " + std::to_string(r.status) + " " + r.body);
            return true;
        }
        count("home page");
        auto r = c.request("GET", "/");
        if (r.status != 200 || r.body.find("<html") == std::string::npos) fail(i, "home page");
        return true;
    }

    void run(long from, long to, int clients) {
        std::atomic<long> next{from};
        std::vector<std::thread> threads;
        for (int t = 0; t < clients; ++t) {
            threads.emplace_back([&] {
                std::optional<HttpConnection> c;
                for (long i = next++; i < to; i = next++) {
                    try {
                        if (!c) c.emplace(port, true);
                        if (!one(i, *c)) c.reset();
                    } catch (const std::exception& e) {
                        fail(i, std::string("transport: ") + e.what());
                        c.reset();
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
    }
};

}  // namespace

int main(int argc, char** argv) {
    long requests = 100000;
    int clients = 16;
    // The first half of the run fills caches, pools and the allocator's free
    // lists; after that a flat service holds its level. The bounds leave room
    // for the allocator's own drift and a few worker threads (3 descriptors
    // each) that have not yet retired, not for a per-request leak.
    long max_rss_growth_kb = 16384;
    int max_fd_growth = 12;
    for (int a = 1; a + 1 < argc; a += 2) {
        const std::string flag = argv[a];
        if (flag == "--requests") requests = std::atol(argv[a + 1]);
        else if (flag == "--clients") clients = std::atoi(argv[a + 1]);
        else if (flag == "--max-rss-growth-kb") max_rss_growth_kb = std::atol(argv[a + 1]);
        else if (flag == "--max-fd-growth") max_fd_growth = std::atoi(argv[a + 1]);
    }

    Soak soak;
    for (int p = 0; p < 4; ++p) soak.printers.push_back(std::make_unique<FakePrinter>());
    soak.silent = std::make_unique<FakePrinter>(FakePrinter::Mode::drops_packets);
    soak.dead = free_loopback_address();
    soak.expected.resize(soak.printers.size());

    InstallDir dir;
    dir.write("printer_ip.txt", soak.printers[0]->address());
    ServerProcess server(dir, {{"QUORVEL_PRINTER_IP", std::nullopt}});
    if (!server.serving() || !server.tls()) {
        std::fprintf(stderr, "soak: the service did not start over TLS\n%s", server.err().c_str());
        return 1;
    }
    soak.port = server.port();
    const pid_t pid = pid_of(dir.exe());

    // A first round brings up what stays (worker threads, sessions, log file).
    const long warm = std::min<long>(200, requests / 10);
    soak.run(0, warm, clients);
    std::this_thread::sleep_for(1s);
    const Sample start = sample(pid);

    std::atomic<bool> running{true};
    std::atomic<int> peak_fds{start.fds};
    std::thread monitor([&] {
        while (running) {
            peak_fds = std::max(peak_fds.load(), open_descriptors(pid));
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const long middle_at = warm + (requests - warm) / 2;
    soak.run(warm, middle_at, clients);
    std::this_thread::sleep_for(1s);
    const Sample middle = sample(pid);
    soak.run(middle_at, requests, clients);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    running = false;
    monitor.join();
    std::this_thread::sleep_for(1s);
    const Sample end = sample(pid);

    // Every printer got exactly the jobs sent to it: none lost, none twice.
    long missing = 0, extra = 0, delivered = 0;
    for (std::size_t p = 0; p < soak.printers.size(); ++p) {
        auto left = soak.expected[p];
        while (auto job = soak.printers[p]->wait_for_job(left.empty() ? 500ms : 5s)) {
            ++delivered;
            auto it = left.find(*job);
            if (it == left.end()) ++extra;
            else left.erase(it);
        }
        missing += static_cast<long>(left.size());
    }

    std::printf("soak: %ld requests from %d clients in %.1f s (%.0f/s)\n", requests, clients, seconds,
                static_cast<double>(requests - warm) / seconds);
    for (const auto& [kind, n] : soak.counts) std::printf("  %-20s %ld\n", kind.c_str(), n);
    std::printf("  jobs delivered %ld, missing %ld, unexpected or duplicated %ld\n", delivered, missing, extra);
    // Each worker thread keeps an event loop (3 descriptors) until it retires.
    std::printf("  %-8s %6s %14s %8s %10s %10s\n", "", "fds", "non-loop fds", "threads", "VmHWM kB",
                "VmRSS kB");
    for (const auto& [name, s] : {std::pair{"start", start}, {"middle", middle}, {"end", end}})
        std::printf("  %-8s %6d %14d %8ld %10ld %10ld\n", name, s.fds, s.other_fds, s.threads, s.hwm_kb,
                    s.rss_kb);
    std::printf("  peak fds during the run: %d\n", peak_fds.load());
    std::printf("  failed checks: %ld\n", soak.failed.load());
    for (const auto& f : soak.failures) std::printf("    %s\n", f.c_str());

    const long rss_growth = end.rss_kb - middle.rss_kb;
    const int fd_growth = end.fds - middle.fds;
    const bool rss_flat = rss_growth <= max_rss_growth_kb;
    const bool fds_flat = fd_growth <= max_fd_growth && end.other_fds <= middle.other_fds;
    std::printf("  middle to end: resident memory %+ld kB (bound %ld), descriptors %+d (bound %d), "
                "non-loop descriptors %+d (bound 0)\n",
                rss_growth, max_rss_growth_kb, fd_growth, max_fd_growth, end.other_fds - middle.other_fds);
    if (!rss_flat) std::printf("  resident memory grew past its bound between the middle and the end\n");
    if (!fds_flat) std::printf("  descriptors grew past their bound between the middle and the end\n");

    const bool ok = soak.failed == 0 && missing == 0 && extra == 0 && end.other_fds <= start.other_fds &&
                    rss_flat && fds_flat;
    if (end.other_fds > start.other_fds) {
        std::printf("  sockets, pipes and files grew from %d to %d; now open:\n", start.other_fds,
                    end.other_fds);
        for (const auto& [kind, n] : descriptor_kinds(pid)) std::printf("    %4d %s\n", n, kind.c_str());
    }
    std::printf("soak: %s\n", ok ? "PASSED" : "FAILED");
    return ok ? 0 : 1;
}
