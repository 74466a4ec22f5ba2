#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <spdlog/logger.h>

#include "platform/host.h"
#include "base/log.h"
#include "support/relocated_host.h"
#include "support/install_dir.h"

namespace {

namespace fs = std::filesystem;
using quorvel::LOG_MAX_BYTES;
using quorvel::testing::InstallDir;
using quorvel::testing::run_exe;

fs::path make_temp_dir(const char* stem) {
    std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The process's log lives in a folder of this test program's own: the real
// host, installed there before the first line is written, and kept to the
// end; its folder goes as the program exits (an open log file on Linux only
// loses its name).
using quorvel::testing::TempInstallHost;

TempInstallHost& log_home() {
    static TempInstallHost* host = [] {
        auto* made = new TempInstallHost("quorvel-logtest");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(log_home().dir, ec);
        });
        return made;
    }();
    return *host;
}

std::string app_log() { return read_file(log_home().dir / "quorvel.log"); }

const std::regex LINE(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO|WARNING|ERROR|DEBUG|CRITICAL)\] .*)");

TEST(Log, OneLineFormatOnBothOutputsFileFirst) {
    log_home();
    ::testing::internal::CaptureStderr();
    quorvel::log("format probe 1");
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string file = app_log();
    ASSERT_GE(file.size(), err.size());
    EXPECT_EQ(file.substr(file.size() - err.size()), err);
    ASSERT_TRUE(std::regex_match(err.substr(0, err.size() - 1), LINE)) << err;
    EXPECT_EQ(err.substr(19), " [INFO] format probe 1\n");
    EXPECT_EQ(quorvel::log_path(), (log_home().dir / "quorvel.log").string());

    // The time stamp is the box's local time, whole seconds.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::tm parsed{};
    std::istringstream(err.substr(0, 19)) >> std::get_time(&parsed, "%Y-%m-%d %H:%M:%S");
    parsed.tm_isdst = -1;
    EXPECT_LE(std::abs(std::difftime(std::mktime(&parsed), now)), 5.0) << err;
}

TEST(Log, LevelNames) {
    log_home();
    struct Case { const char* level; const char* written; };
    const Case cases[] = {
        {"info", "[INFO]"},       {"warning", "[WARNING]"}, {"error", "[ERROR]"}, {"critical", "[CRITICAL]"},
        {"no-such-level", "[INFO]"}, {"WARNING", "[INFO]"}, {"", "[INFO]"},        {"debug", nullptr},
    };
    for (const auto& c : cases) {
        std::string msg = std::string("level probe ") + c.level + "|";
        quorvel::log(msg, c.level);
        std::string file = app_log();
        if (c.written)
            EXPECT_NE(file.find(std::string(c.written) + " " + msg + "\n"), std::string::npos) << c.level;
        else
            EXPECT_EQ(file.find(msg), std::string::npos) << c.level;
    }
}

TEST(Log, MessageWrittenUnchangedAndOnce) {
    log_home();
    quorvel::log("multi line probe\n  second line\nThird: {} %v", "error");
    std::string file = app_log();
    EXPECT_NE(file.find("[ERROR] multi line probe\n  second line\nThird: {} %v\n"), std::string::npos);
    EXPECT_EQ(file.find("multi line probe"), file.rfind("multi line probe"));
}

// The printer layer and the HTTP server write through the very same outputs,
// in the same format, with no logger name shown.
TEST(Log, OtherLoggersShareTheOutputs) {
    log_home();
    EXPECT_EQ(quorvel::get_logger(), quorvel::get_logger());
    EXPECT_EQ(quorvel::get_logger()->name(), "quorvel");
    EXPECT_EQ(quorvel::printer_logger()->name(), "quorvel.printer");
    auto sinks = quorvel::log_sinks();
    EXPECT_EQ(sinks, quorvel::get_logger()->sinks());
    EXPECT_EQ(sinks, quorvel::printer_logger()->sinks());

    quorvel::printer_logger()->warn("printer probe");
    auto server = std::make_shared<spdlog::logger>("server.access", sinks.begin(), sinks.end());
    server->set_pattern("%n %v");  // a server's own pattern must not change the line format
    server->info("access probe");
    quorvel::printer_logger()->debug("printer debug probe");
    std::string file = app_log();
    EXPECT_NE(file.find("[WARNING] printer probe\n"), std::string::npos);
    EXPECT_NE(file.find("[INFO] access probe\n"), std::string::npos);
    EXPECT_EQ(file.find("printer debug probe"), std::string::npos);
    EXPECT_EQ(file.find("quorvel.printer"), std::string::npos);
    EXPECT_EQ(file.find("server.access"), std::string::npos);
}

// A logger on a rotating file alone, so the rotation can be watched.
struct RotatingLog {
    fs::path dir = make_temp_dir("quorvel-rotation");
    fs::path log = dir / "quorvel.log";
    spdlog::logger logger{"rotation", quorvel::rotating_file_sink(log)};
    ~RotatingLog() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path backup(int n) const { return fs::path(log.string() + "." + std::to_string(n)); }
};

// "YYYY-MM-DD HH:MM:SS [INFO] " is 27 bytes, the line end one more.
constexpr std::size_t FRAME = 28;

TEST(Log, RotatesWhenTheLineWouldReachTheLimit) {
    struct Case { std::uintmax_t filled; std::size_t message; bool rotates; };
    const Case cases[] = {
        {LOG_MAX_BYTES - FRAME - 1, 1, true},   // reaches the limit exactly
        {LOG_MAX_BYTES - FRAME - 2, 1, false},  // one byte short of it
        {LOG_MAX_BYTES + 10, 1, true},          // already past it
        {100, 200, false},
    };
    for (const auto& c : cases) {
        RotatingLog r;
        write_file(r.log, std::string(c.filled, 'o'));
        write_file(r.backup(1), "one");
        write_file(r.backup(2), "two");
        write_file(r.backup(3), "three");
        std::string message(c.message, 'n');
        r.logger.info(message);
        SCOPED_TRACE(std::to_string(c.filled) + " + " + std::to_string(c.message));
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(r.backup(1)), c.filled);
            EXPECT_EQ(read_file(r.backup(2)), "one");
            EXPECT_EQ(read_file(r.backup(3)), "two");
            EXPECT_FALSE(fs::exists(r.backup(4)));
            EXPECT_EQ(fs::file_size(r.log), FRAME + c.message);
        } else {
            EXPECT_EQ(read_file(r.backup(1)), "one");
            EXPECT_EQ(read_file(r.backup(3)), "three");
            EXPECT_EQ(fs::file_size(r.log), c.filled + FRAME + c.message);
        }
    }
}

TEST(Log, FirstRotationsCreateBackupsInOrder) {
    RotatingLog r;
    const std::string big(LOG_MAX_BYTES - FRAME - 10, 'b');
    for (char tag : {'1', '2', '3', '4', '5'}) r.logger.info(std::string(1, tag) + big);
    // Five oversized lines: each after the first pushes the others up; .3 is the oldest kept.
    EXPECT_EQ(read_file(r.log)[27], '5');
    EXPECT_EQ(read_file(r.backup(1))[27], '4');
    EXPECT_EQ(read_file(r.backup(2))[27], '3');
    EXPECT_EQ(read_file(r.backup(3))[27], '2');
    EXPECT_FALSE(fs::exists(r.backup(4)));
}

// Rotating an empty file would only push the oldest backup out for nothing.
TEST(Log, OversizedLineIntoEmptyFileDoesNotRotate) {
    RotatingLog r;
    write_file(r.backup(1), "one");
    r.logger.info(std::string(LOG_MAX_BYTES, 'x'));
    EXPECT_EQ(read_file(r.backup(1)), "one");
    EXPECT_EQ(fs::file_size(r.log), LOG_MAX_BYTES + FRAME);
}

TEST(Log, ExistingFileIsAppendedTo) {
    RotatingLog r;
    // The sink opened the file already; earlier lines must survive its opening and writing.
    write_file(r.log, "earlier line\n");
    auto again = quorvel::rotating_file_sink(r.log);
    spdlog::logger logger("again", again);
    logger.info("later line");
    std::string text = read_file(r.log);
    EXPECT_EQ(text.substr(0, 13), "earlier line\n");
    EXPECT_EQ(text.substr(13 + 19), " [INFO] later line\n");
}

// A rotation that fails loses that line from the file, says so on standard
// error, never reaches the caller, and the next line tries again.
TEST(Log, FailedRotationIsNotedAndRetried) {
    RotatingLog r;
    write_file(r.log, std::string(LOG_MAX_BYTES - 5, 'o'));
    write_file(r.backup(2), "two");
    fs::create_directories(r.backup(3) / "in-the-way");  // the oldest backup cannot be deleted
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(r.logger.info("lost line"));
    EXPECT_NO_THROW(r.logger.info("lost again"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("--- Logging error ---\n"), std::string::npos);
    EXPECT_EQ(fs::file_size(r.log), LOG_MAX_BYTES - 5);

    fs::remove_all(r.backup(3));
    r.logger.info("kept line");
    EXPECT_EQ(fs::file_size(r.backup(1)), LOG_MAX_BYTES - 5);
    EXPECT_EQ(read_file(r.backup(3)), "two");
    EXPECT_EQ(read_file(r.log).substr(19), " [INFO] kept line\n");
}

TEST(Log, ThreadsNeverMixLinesEvenAcrossARotation) {
    RotatingLog r;
    constexpr int THREADS = 8, LINES = 4000;
    write_file(r.log, std::string(LOG_MAX_BYTES - 200'000, 'o') + "\n");
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&r, t] {
                for (int n = 0; n < LINES; ++n) r.logger.info("T{} N{} {}", t, n, std::string(40, 'x'));
            });
    }
    ASSERT_TRUE(fs::exists(r.backup(1)));
    std::set<std::pair<int, int>> seen;
    const std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] T(\d) N(\d+) x{40})");
    for (const auto& file : {r.backup(1), r.log}) {
        std::istringstream in(read_file(file));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line.front() == 'o') continue;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
            seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * LINES));
}

// Where a run of the executable puts its log.
std::string app_log_line(const std::string& text) {
    auto at = text.find("  app log        : ");
    return at == std::string::npos ? "<none>" : text.substr(at, text.find('\n', at) - at);
}

TEST(LogFolder, InstallationDirectoryFirst) {
    InstallDir dir;
    dir.write("quorvel.log", "line of an earlier run\n");
    auto r = run_exe(dir, {"--uninstall"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log = dir.read("quorvel.log");
    EXPECT_EQ(log.substr(0, 23), "line of an earlier run\n");
    EXPECT_EQ(app_log_line(log), "  app log        : " + dir.file("quorvel.log").string());
    EXPECT_FALSE(fs::exists(dir.file(".quorvel_write_test")));
    // Every line reaches standard error as well, in the same form.
    EXPECT_EQ(log.substr(23), r.err);
}

TEST(LogFolder, FallbacksInOrder) {
    struct Case {
        const char* name;
        bool install_ok;
        std::optional<std::string> program_data;  // "-" for a folder whose probe fails
        bool temp_ok;
        const char* expected;                     // "install", "programdata", "temp" or "none"
    };
    const Case cases[] = {
        {"ProgramData next", false, "ok", true, "programdata"},
        {"ProgramData unset", false, std::nullopt, true, "temp"},
        {"ProgramData empty", false, "", true, "temp"},
        {"ProgramData below a regular file", false, "file", true, "temp"},
        {"ProgramData probe fails", false, "-", true, "temp"},
        {"nothing writable", false, "-", false, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallDir dir;
        fs::path scratch = make_temp_dir("quorvel-logfolder");
        fs::path temp = scratch / "tmp";
        fs::create_directories(temp);
        // A directory where the probe file would go fails even for root.
        if (!c.install_ok) fs::create_directory(dir.file(".quorvel_write_test"));
        if (!c.temp_ok) fs::create_directory(temp / ".quorvel_write_test");
        std::optional<std::string> program_data;
        fs::path expected_pd = scratch / "pd" / "QuorvelEPOSPrinter";
        if (c.program_data == "ok") {
            program_data = (scratch / "pd").string();
        } else if (c.program_data == "file") {
            write_file(scratch / "plain", "x");
            program_data = (scratch / "plain" / "pd").string();
        } else if (c.program_data == "-") {
            program_data = (scratch / "pd").string();
            fs::create_directories(expected_pd / ".quorvel_write_test");
        } else {
            program_data = c.program_data;
        }
        auto r = run_exe(dir, {"--uninstall"}, {{"ProgramData", program_data}, {"TMPDIR", temp.string()}});
        ASSERT_EQ(r.status, 0) << r.err;
        fs::path log;
        std::string expected = c.expected;
        if (expected == "programdata") log = expected_pd / "quorvel.log";
        if (expected == "temp") log = temp / "quorvel.log";
        if (expected == "none") {
            EXPECT_EQ(app_log_line(r.err), "  app log        : None");
            EXPECT_NE(r.err.find("QuorvelEPOSPrinter STOPPED"), std::string::npos);
            EXPECT_FALSE(fs::exists(temp / "quorvel.log"));
            EXPECT_FALSE(fs::exists(expected_pd / "quorvel.log"));
        } else {
            EXPECT_EQ(app_log_line(read_file(log)), "  app log        : " + log.string());
            EXPECT_FALSE(fs::exists(log.parent_path() / ".quorvel_write_test"));
        }
        EXPECT_FALSE(fs::exists(dir.file("quorvel.log")));
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }
}

// A folder that passes its probe but whose log file cannot be opened: no
// file output at all, and no further candidate is tried.
TEST(LogFolder, UnopenableLogFileMeansStandardErrorAlone) {
    InstallDir dir;
    fs::path pd = make_temp_dir("quorvel-logfolder");
    fs::create_directory(dir.file("quorvel.log"));
    auto r = run_exe(dir, {"--uninstall"}, {{"ProgramData", pd.string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(app_log_line(r.err), "  app log        : None");
    EXPECT_FALSE(fs::exists(pd / "QuorvelEPOSPrinter"));
    fs::remove_all(pd);
}

TEST(LogFolder, RunRotatesAFullLog) {
    InstallDir dir;
    dir.write("quorvel.log", std::string(LOG_MAX_BYTES - 10, 'o'));
    auto r = run_exe(dir, {"--uninstall"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(dir.file("quorvel.log.1")), LOG_MAX_BYTES - 10);
    std::string log = dir.read("quorvel.log");
    EXPECT_EQ(log.substr(19, 79), " [INFO] ======================================================================\n");
}

}  // namespace
