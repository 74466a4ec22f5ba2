#include "support/proc_stats.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

namespace quorvel::testing {

namespace fs = std::filesystem;

pid_t pid_of(const fs::path& exe) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(exe, ec);
    if (ec) return -1;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        if (fs::read_symlink(entry.path() / "exe", link_ec) == wanted) return std::atoi(name.c_str());
    }
    return -1;
}

namespace {

// Descriptors of `pid` whose target `counts`; -1 when they cannot be listed.
template <typename Filter>
int count_descriptors(pid_t pid, Filter counts) {
    std::error_code ec;
    auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return -1;
    int n = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return -1;
        if (counts(it->path())) ++n;
    }
    return n;
}

}  // namespace

int open_descriptors(pid_t pid) {
    return count_descriptors(pid, [](const fs::path&) { return true; });
}

int open_descriptors_outside_event_loops(pid_t pid) {
    return count_descriptors(pid, [](const fs::path& fd) {
        std::error_code link_ec;
        return fs::read_symlink(fd, link_ec).string().rfind("anon_inode:", 0) != 0;
    });
}

long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

int settled_descriptors(pid_t pid) {
    int last = open_descriptors_outside_event_loops(pid);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int now = open_descriptors_outside_event_loops(pid);
        if (now == last) return now;
        last = now;
    }
    return last;
}

int descriptors_back_to(pid_t pid, int baseline) {
    int now = open_descriptors_outside_event_loops(pid);
    for (int i = 0; i < 150 && now > baseline; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = open_descriptors_outside_event_loops(pid);
    }
    return now;
}

bool allow_descriptors(unsigned long wanted) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= wanted) return true;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < wanted) return false;
    lim.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

}  // namespace quorvel::testing
