// The start-up banner: the block of eight lines with which every run begins.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel {

// What the banner shows, gathered once.
struct BannerFacts {
    std::string mode;                     // install, regen-cert, uninstall, service or interactive
    std::optional<std::string> log_path;  // none without a log file
    std::string base;
    bool frozen = true;
    bool admin = false;
    int port = 0;
    std::set<std::string> ips;
    std::string printer;                  // empty when no target printer is set
};

// The banner's mode word. Its precedence differs from the mode dispatch:
// with --install and --uninstall it says install while the run uninstalls.
std::string banner_mode(const std::vector<std::string>& args);

// The eight lines, without line ends.
std::vector<std::string> banner_lines(const BannerFacts& facts);

// Gathers the facts for this run and writes the banner through `log`.
void log_startup_banner(const std::string& base, const std::vector<std::string>& args);

}  // namespace quorvel
