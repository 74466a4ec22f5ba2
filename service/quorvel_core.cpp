#include "service/quorvel_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>

#include "host/host_setup.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/host.h"
#include "platform/text.h"
#include "service/banner.h"
#include "base/errors.h"
#include "service/interrupt.h"
#include "base/log.h"
#include "service/server.h"
#include "base/settings.h"
#include "base/stdout_lines.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;

std::mutex g_hook_mutex;
bool g_hook_registered = false;
bool g_hook_done = false;

void register_exit_hook() {
    std::lock_guard lock(g_hook_mutex);
    g_hook_registered = true;
}

bool has(const std::vector<std::string>& args, const char* flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

// The report's last line names the kind and the message; no other lines.
std::string error_report(const std::exception& e) {
    std::string message = e.what();
    return error_kind(e) + (message.empty() ? "" : ": " + message) + "\n";
}

void write_stderr(const std::string& text) { platform::write_output(stderr, text); }

// Appends the report to the first crash log that takes it; its path, or none.
std::optional<std::string> write_crash(const std::string& tb) {
    std::vector<fs::path> candidates;
    try {
        candidates.push_back(platform::path_from_utf8(platform::base_dir()) / u8"crash.log");
    } catch (...) {
    }
    try {
        candidates.push_back(platform::temp_dir() / u8"QuorvelEPOSPrinter-crash.log");
    } catch (...) {
    }
    for (const auto& path : candidates) {
        std::ofstream out(path, std::ios::out | std::ios::app);  // text mode: CR LF on Windows
        if (!out.is_open()) continue;
        out << tb << '\n';
        out.close();
        if (!out.fail()) return platform::utf8_from_path(path);
    }
    return std::nullopt;
}

void handle_crash(const std::string& report, bool interactive) {
    auto path = write_crash(report);
    log("QuorvelEPOSPrinter CRASHED - unhandled exception:", "error");
    log(report, "error");
    // Lines the routes queued before the crash come before the report, and
    // are not lost when the process ends after it.
    drain_stdout_lines(STDOUT_DRAIN_WAIT);
    write_stdout_blocking(report + "\n");
    write_stdout_blocking("\nCrash log written to: " + path.value_or("None") + "\n");
    if (!interactive) return;
    try {
        write_stdout_blocking("\nAn error occurred (details above). Press Enter to close...");
        std::string line;
        std::getline(std::cin, line);
    } catch (...) {
        // No console to wait on: the run just ends.
    }
}

}  // namespace

void run_exit_hook() {
    std::lock_guard lock(g_hook_mutex);
    if (!g_hook_registered || g_hook_done) return;
    g_hook_done = true;
    log("QuorvelEPOSPrinter STOPPED");
}

void end_process_now(int status) {
    run_exit_hook();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

void main(const std::vector<std::string>& args) {
    const std::string base = platform::base_dir();
    get_logger();
    log_startup_banner(base, args);
    register_exit_hook();

    // First match wins; this order differs from the banner's mode word on purpose.
    if (has(args, "--uninstall")) {
        host_setup::uninstall();
    } else if (has(args, "--regen-cert")) {
        host_setup::regen_cert(base);
    } else if (has(args, "--install")) {
        host_setup::install(base);
    } else {
        server::run_server_mode(base);
    }
}

void entry(const std::vector<std::string>& args) {
    if (has(args, "--service")) platform::hide_console();
    const bool interactive = !has(args, "--service") && !has(args, "--uninstall") &&
                             !has(args, "--regen-cert") && !has(args, "--install");
    interrupt::install();
    try {
        main(args);
    } catch (const ExitRequest&) {
        throw;
    } catch (const KeyboardInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        handle_crash(error_report(e), interactive);
    } catch (...) {
        handle_crash("Error: unknown exception\n", interactive);
    }
}

int run(int argc, char** argv) {
    std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    if (!args.empty()) args.erase(args.begin());
    try {
        load_settings();
    } catch (const std::exception& e) {
        // Before the log exists: standard error only, no crash log.
        write_stderr(error_report(e));
        return 1;
    }
    try {
        entry(args);
    } catch (const ExitRequest& request) {
        end_process_now(request.status);
    } catch (const KeyboardInterrupt&) {
        write_stderr("KeyboardInterrupt\n");
        end_process_now(1);
    } catch (const std::exception& e) {
        write_stderr(error_report(e));
        end_process_now(1);
    } catch (...) {
        write_stderr("Error: unknown exception\n");
        end_process_now(1);
    }
    end_process_now(0);
}

}  // namespace quorvel
