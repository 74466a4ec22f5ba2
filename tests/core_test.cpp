#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/stdout_lines.h"
#include "platform/host.h"
#include "service/banner.h"
#include "service/quorvel_core.h"
#include "support/captured_stdout.h"
#include "support/child.h"
#include "support/install_dir.h"
#include "support/relocated_host.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::Child;
using quorvel::testing::ChildOptions;
using quorvel::testing::InstallDir;
using quorvel::testing::RunResult;
using quorvel::testing::run_exe;

const std::string PROMPT = "\nAn error occurred (details above). Press Enter to close...";
const std::string STOPPED = " [INFO] QuorvelEPOSPrinter STOPPED\n";

TEST(Banner, ModeWordPrecedence) {
    using Args = std::vector<std::string>;
    struct Case { Args args; const char* mode; };
    const Case cases[] = {
        {{}, "interactive"},
        {{"--service"}, "service"},
        {{"x", "--service", "y"}, "service"},
        {{"--service", "--install"}, "install"},
        {{"--install", "--uninstall"}, "install"},
        {{"--regen-cert", "--install"}, "install"},
        {{"--uninstall", "--regen-cert"}, "regen-cert"},
        {{"--service", "--uninstall"}, "uninstall"},
        {{"--Service"}, "interactive"},
        {{"--service=1"}, "interactive"},
        {{"--install "}, "interactive"},
    };
    for (const auto& c : cases) EXPECT_EQ(quorvel::banner_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
}

TEST(Banner, EightLinesByteForByte) {
    quorvel::BannerFacts bare{
        .mode = "interactive", .log_path = std::nullopt, .base = "C:\\Quorvel", .frozen = true,
        .admin = false, .port = 8443, .ips = {}, .printer = "",
    };
    EXPECT_EQ(quorvel::banner_lines(bare), (std::vector<std::string>{
        "======================================================================",
        "QuorvelEPOSPrinter STARTING  (mode=interactive)",
        "  app log        : None",
        "  install dir    : C:\\Quorvel",
        "  frozen=True  admin=False  port=8443",
        "  this box's IPs : NONE DETECTED (network down?)",
        "  target printer : NOT SET -> create printer_ip.txt or set QUORVEL_PRINTER_IP",
        "  firewall       : inbound TCP 8443 rule 'QuorvelEPOSPrinter' (added at install)",
    }));

    quorvel::BannerFacts full{
        .mode = "service", .log_path = "/opt/q/quorvel.log", .base = "/opt/q", .frozen = false,
        .admin = true, .port = 9000, .ips = {"192.168.1.20", "192.168.1.100", "10.0.0.7"},
        .printer = "192.168.1.50",
    };
    EXPECT_EQ(quorvel::banner_lines(full), (std::vector<std::string>{
        "======================================================================",
        "QuorvelEPOSPrinter STARTING  (mode=service)",
        "  app log        : /opt/q/quorvel.log",
        "  install dir    : /opt/q",
        "  frozen=False  admin=True  port=9000",
        "  this box's IPs : ['10.0.0.7', '192.168.1.100', '192.168.1.20']",
        "  target printer : 192.168.1.50",
        "  firewall       : inbound TCP 9000 rule 'QuorvelEPOSPrinter' (added at install)",
    }));

    // A printer_ip.txt saved with a byte-order mark: the mark shows, escaped.
    full.printer = "\xEF\xBB\xBF" "192.168.1.50";
    EXPECT_EQ(quorvel::banner_lines(full)[6], "  target printer : \\u{FEFF}192.168.1.50");
}

std::string banner_mode_of(const std::string& log) {
    std::smatch m;
    static const std::regex mode(R"(STARTING  \(mode=([a-z-]+)\))");
    return std::regex_search(log, m, mode) ? m[1].str() : "<no banner>";
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Dispatch order differs from the banner's: the run does the first of
// uninstall, regen-cert, install; only the install mode prints its summary.
TEST(Core, ModeDispatch) {
    using Args = std::vector<std::string>;
    // Not Windows: the summary says what was left undone.
    const std::string summary = "Setup incomplete - done: new certificate; not done: autostart task";
    struct Case { Args args; const char* banner; bool installs; };
    const Case cases[] = {
        {{"--install"}, "install", true},
        {{"--service", "--install"}, "install", true},
        {{"--install", "--uninstall"}, "install", false},
        {{"--regen-cert", "--install"}, "install", false},
        {{"other", "--uninstall", "words"}, "uninstall", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        InstallDir dir;
        auto r = run_exe(dir, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string log = dir.read("quorvel.log");
        EXPECT_EQ(banner_mode_of(log), c.banner);
        EXPECT_EQ(r.out.find(summary) != std::string::npos, c.installs) << r.out;
        EXPECT_TRUE(ends_with(log, STOPPED)) << log;
        EXPECT_EQ(count(log, "QuorvelEPOSPrinter STOPPED"), 1u);
        EXPECT_FALSE(fs::exists(dir.file("crash.log")));
    }
}

// A server start that cannot succeed: no printer capability database and a
// print width that is no number. Both end the start through the crash guard.
std::map<std::string, std::optional<std::string>> crashing(InstallDir& dir) {
    fs::remove(dir.file("resources/capabilities_win.json"));
    return {{"QUORVEL_PRINT_WIDTH", "abc"}};
}

// Runs the executable until it has shown the crash lines; a run that never
// gets there is ended so the test fails rather than hangs.
struct CrashRun {
    Child child;
    bool crashed;
    CrashRun(const InstallDir& dir, const std::vector<std::string>& args, ChildOptions options)
        : child(with_exe(dir, args), options), crashed(child.wait_for_stdout("Crash log written to: ")) {
        if (!crashed) child.signal(SIGKILL);
    }
    static std::vector<std::string> with_exe(const InstallDir& dir, const std::vector<std::string>& args) {
        std::vector<std::string> argv{dir.exe().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

void expect_crash_logged(const std::string& log, const std::string& report) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    const std::string crashed = " [ERROR] QuorvelEPOSPrinter CRASHED - unhandled exception:\n";
    auto at = log.find(crashed);
    ASSERT_NE(at, std::string::npos) << log;
    std::string next = log.substr(at + crashed.size());
    ASSERT_GT(next.size(), 19u);
    EXPECT_TRUE(std::regex_match(next.substr(0, 19), stamp)) << next;
    // The report is logged unchanged; its own final line break leaves an empty line.
    EXPECT_EQ(next.substr(19, 9 + report.size() + 1), " [ERROR] " + report + "\n");
    EXPECT_TRUE(ends_with(log, STOPPED)) << log;
}

TEST(CrashGuard, ReportCrashLogAndPromptOnlyWhenInteractive) {
    using Args = std::vector<std::string>;
    struct Case { Args args; const char* banner; bool interactive; };
    const Case cases[] = {
        {{}, "interactive", true},
        {{"--Service"}, "interactive", true},
        {{"--service=yes"}, "interactive", true},
        {{"--service"}, "service", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        InstallDir dir;
        ChildOptions options;
        options.env = crashing(dir);
        CrashRun run(dir, c.args, options);
        ASSERT_TRUE(run.crashed);
        RunResult r = run.child.finish();  // standard input closes: the wait for Enter ends
        EXPECT_EQ(r.status, 0) << r.err;

        std::string crash = dir.read("crash.log");
        ASSERT_TRUE(ends_with(crash, "\n\n")) << crash;
        std::string report = crash.substr(0, crash.size() - 1);
        static const std::regex last_line(R"((.*\n)*[A-Za-z]+Error(: .+)?\n)");
        EXPECT_TRUE(std::regex_match(report, last_line)) << report;
        EXPECT_EQ(r.out, report + "\n\nCrash log written to: " + dir.file("crash.log").string() + "\n" +
                             (c.interactive ? PROMPT : ""));
        std::string log = dir.read("quorvel.log");
        EXPECT_EQ(banner_mode_of(log), c.banner);
        expect_crash_logged(log, report);
        EXPECT_EQ(log.find("LISTENING"), std::string::npos);
    }
}

TEST(CrashGuard, CrashLogGrowsOldestFirst) {
    InstallDir dir;
    auto env = crashing(dir);
    auto first = run_exe(dir, {"--service"}, env);
    std::string one = dir.read("crash.log");
    auto second = run_exe(dir, {"--service"}, env);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(second.status, 0);
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(dir.read("crash.log"), one + one);
}

TEST(CrashGuard, CrashLogFallbacks) {
    struct Case { bool install_ok; bool temp_ok; const char* where; };
    const Case cases[] = {{false, true, "temp"}, {false, false, "None"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        InstallDir dir;
        fs::path temp = dir.path() / "tmp";
        fs::create_directories(temp);
        // Directories where the crash logs would go fail even for root.
        if (!c.install_ok) fs::create_directory(dir.file("crash.log"));
        if (!c.temp_ok) fs::create_directory(temp / "QuorvelEPOSPrinter-crash.log");
        auto env = crashing(dir);
        env["TMPDIR"] = temp.string();
        auto r = run_exe(dir, {"--service"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string where = std::string(c.where) == "temp" ? (temp / "QuorvelEPOSPrinter-crash.log").string() : "None";
        EXPECT_TRUE(ends_with(r.out, "\n\nCrash log written to: " + where + "\n")) << r.out;
        if (std::string(c.where) == "temp") {
            std::ifstream in(temp / "QuorvelEPOSPrinter-crash.log");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(r.out.substr(0, text.size()), text);
        }
        expect_crash_logged(dir.read("quorvel.log"), r.out.substr(0, r.out.find("\n\nCrash log")));
    }
}

TEST(CrashGuard, EnterEndsTheWait) {
    InstallDir dir;
    ChildOptions options;
    options.env = crashing(dir);
    CrashRun run(dir, {}, options);
    ASSERT_TRUE(run.crashed);
    ASSERT_TRUE(run.child.wait_for_stdout(PROMPT));
    run.child.write_stdin("\n");
    EXPECT_EQ(run.child.finish().status, 0);
    EXPECT_TRUE(ends_with(dir.read("quorvel.log"), STOPPED));
}

// Outside the server an interrupt ends the run: status 1, a report on
// standard error, and the exit hook's line.
TEST(CrashGuard, InterruptDuringTheWaitEndsWithStatusOne) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        InstallDir dir;
        ChildOptions options;
        options.env = crashing(dir);
        CrashRun run(dir, {}, options);
        ASSERT_TRUE(run.crashed);
        ASSERT_TRUE(run.child.wait_for_stdout(PROMPT));
        run.child.signal(sig);
        RunResult r = run.child.finish(false);
        EXPECT_EQ(r.status, 1);
        auto at = r.err.rfind("KeyboardInterrupt\n");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_TRUE(ends_with(r.err, STOPPED)) << r.err;
        EXPECT_EQ(count(r.err, "QuorvelEPOSPrinter STOPPED"), 1u);
        EXPECT_TRUE(ends_with(dir.read("quorvel.log"), STOPPED));
    }
}

// The guard does not protect its own writes: a standard output that fails
// ends the run with status 1 and a report on standard error.
TEST(CrashGuard, FailingStandardOutputEndsWithStatusOne) {
    InstallDir dir;
    ChildOptions options;
    options.env = crashing(dir);
    options.stdout_file = "/dev/full";
    RunResult r = quorvel::testing::run_command(CrashRun::with_exe(dir, {"--service"}), options);
    EXPECT_EQ(r.status, 1);
    auto at = r.err.find("OSError: cannot write to standard output: No space left on device\n");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_TRUE(ends_with(r.err, STOPPED)) << r.err;
    EXPECT_TRUE(fs::exists(dir.file("crash.log")));
}

// Lines queued for standard output before a crash come out before the
// report, none lost: the writer, blocked on a pipe nobody reads yet, is
// waited for (briefly) before the report is written.
TEST(CrashGuard, QueuedLinesComeBeforeTheReport) {
    // The run crashes at once: the installation directory cannot be had.
    struct NoInstallDir final : quorvel::testing::RelocatedHost {
        using RelocatedHost::RelocatedHost;
        fs::path executable_path() const override { throw std::runtime_error("no executable path"); }
    };
    const fs::path temp = fs::temp_directory_path() / ("quorvel-crash-" + std::to_string(::getpid()));
    fs::create_directories(temp);
    const NoInstallDir host("/nowhere/QuorvelEPOSPrinter", temp);
    quorvel::platform::set_host(&host);

    quorvel::testing::StdoutPipe pipe;
    // More than the pipe holds: the writer is stuck midway when the crash comes.
    const std::string line = std::string(4095, 'q') + "\n";
    std::string queued;
    for (int i = 0; i < 64; ++i, queued += line) ASSERT_TRUE(quorvel::post_stdout_line(line));
    pipe.start_reading(std::chrono::milliseconds(100));
    quorvel::entry({"--service"});
    const std::string seen = pipe.finish();
    quorvel::platform::set_host(nullptr);
    std::error_code ec;
    fs::remove_all(temp, ec);

    ASSERT_EQ(seen.substr(0, queued.size()), queued);
    EXPECT_EQ(seen.substr(queued.size()), "Error: no executable path\n\n\nCrash log written to: " +
                                              (temp / "QuorvelEPOSPrinter-crash.log").string() + "\n");
}

}  // namespace
