#include "base/log.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/base_sink-inl.h>  // the library is built for std::mutex only

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/host.h"
#include "platform/text.h"
#include "base/errors.h"
#include "base/settings.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;

const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "INFO";
    }
}

class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::tm t = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(msg.time));
        fmt::format_to(std::back_inserter(dest), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} [{}] ",
                       t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                       level_name(msg.level));
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// The lock of one output. A line is written in a few microseconds while the
// event loop and every print job log through the same outputs: a thread that
// finds it taken waits that long actively before it sleeps, because waking a
// sleeper costs more than the write (and stalls the loop when it waits).
class BriefLock {
public:
    void lock() {
        for (int i = 0; i < 2000; ++i) {
            if (mutex_.try_lock()) return;
            relax();
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }
    std::mutex mutex_;
};

// Both outputs hold the one line format for good: a logger that shares them
// (the HTTP server's) cannot swap it for its own pattern.
class FixedFormatSink : public spdlog::sinks::base_sink<BriefLock> {
public:
    FixedFormatSink() { formatter_ = line_formatter(); }

protected:
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}
};

// Failures of the log itself go straight to standard error, in one call so
// that stdio's own lock keeps the note whole.
void note_failure(const std::string& what) {
    platform::write_output(stderr, "--- Logging error ---\n" + what + "\n");
}

class StderrSink final : public FixedFormatSink {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        platform::write_output(stderr, std::string_view(line.data(), line.size()));
    }
    void flush_() override { std::fflush(stderr); }
};

class RotatingFileSink final : public FixedFormatSink {
public:
    explicit RotatingFileSink(fs::path path) : path_(std::move(path)) {
        open();
        if (!out_.is_open()) throw OSError("cannot open log file " + platform::utf8_from_path(path_));
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        try {
            if (!out_.is_open()) {
                open();
                if (!out_.is_open()) throw OSError("cannot open log file " + platform::utf8_from_path(path_));
            }
            // The size of the open file as it stands, other writers' lines
            // included, without looking the path up again for every line.
            const auto end = out_.rdbuf()->pubseekoff(0, std::ios_base::end, std::ios_base::out);
            std::uintmax_t size = end < 0 ? 0 : static_cast<std::uintmax_t>(end);
            // An empty file is never rotated: that would only push a real
            // backup out to make room for an empty one.
            if (size > 0 && size + line.size() >= LOG_MAX_BYTES) rotate();
            out_.write(line.data(), static_cast<std::streamsize>(line.size()));
            out_.flush();
            if (!out_) {
                out_.close();
                throw OSError("cannot write to log file " + platform::utf8_from_path(path_));
            }
        } catch (const std::exception& e) {
            // The line still reached standard error; the next one tries again.
            note_failure(error_kind(e) + ": " + e.what());
        }
    }

    void flush_() override {
        if (out_.is_open()) out_.flush();
    }

private:
    void open() {
        out_.clear();
        // Text mode: line ends become CR LF where the platform writes them so.
        out_.open(path_, std::ios::out | std::ios::app);
    }

    fs::path backup(int n) const {
        return platform::path_from_utf8(platform::utf8_from_path(path_) + "." + std::to_string(n));
    }

    void rotate() {
        out_.close();
        for (int i = LOG_BACKUPS - 1; i >= 1; --i) {
            fs::path from = backup(i), to = backup(i + 1);
            if (fs::exists(from)) {
                if (fs::exists(to)) fs::remove(to);
                fs::rename(from, to);
            }
        }
        fs::path first = backup(1);
        if (fs::exists(first)) fs::remove(first);
        fs::rename(path_, first);
        open();
        if (!out_.is_open()) throw OSError("cannot open log file " + platform::utf8_from_path(path_));
    }

    fs::path path_;
    std::ofstream out_;
};

std::optional<std::string> pick_log_dir() {
    std::vector<fs::path> candidates;
    try {
        candidates.push_back(platform::path_from_utf8(platform::base_dir()));
    } catch (...) {
    }
    if (const auto program_data = platform::environment_variable("ProgramData");
        program_data && !program_data->empty())
        candidates.push_back(platform::path_from_utf8(*program_data) / u8"QuorvelEPOSPrinter");
    try {
        candidates.push_back(platform::temp_dir());
    } catch (...) {
    }
    for (const auto& dir : candidates) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) continue;
        // Only the folder is probed; the probe is opened for appending so an
        // odd file of that name keeps its content.
        fs::path probe = dir / u8".quorvel_write_test";
        {
            std::ofstream test(probe, std::ios::out | std::ios::app);
            if (!test.is_open()) continue;
        }
        fs::remove(probe, ec);
        return platform::utf8_from_path(dir);
    }
    return std::nullopt;
}

struct LogState {
    std::shared_ptr<spdlog::logger> app;
    std::shared_ptr<spdlog::logger> printer;
    std::vector<spdlog::sink_ptr> sinks;
    std::optional<std::string> path;
};

LogState set_up() {
    LogState s;
    if (auto dir = pick_log_dir()) {
        fs::path path = platform::path_from_utf8(*dir) / platform::path_from_utf8(LOG_FILE);
        try {
            s.sinks.push_back(rotating_file_sink(path));
            s.path = platform::utf8_from_path(path);
        } catch (...) {
            // A folder that passed its probe may still refuse the file (a
            // read-only quorvel.log): standard error alone then.
        }
    }
    s.sinks.push_back(std::make_shared<StderrSink>());
    s.app = std::make_shared<spdlog::logger>("quorvel", s.sinks.begin(), s.sinks.end());
    s.app->set_level(spdlog::level::info);
    s.printer = std::make_shared<spdlog::logger>("quorvel.printer", s.sinks.begin(), s.sinks.end());
    s.printer->set_level(spdlog::level::info);
    return s;
}

// Made once and never destroyed: worker threads may still log while the
// process ends, and every line is flushed as it is written.
const LogState& state() {
    static const LogState* s = new LogState(set_up());
    return *s;
}

spdlog::level::level_enum level_from(std::string_view name) {
    if (name == "warning") return spdlog::level::warn;
    if (name == "error") return spdlog::level::err;
    if (name == "debug") return spdlog::level::debug;
    if (name == "critical") return spdlog::level::critical;
    return spdlog::level::info;
}

}  // namespace

std::unique_ptr<spdlog::formatter> line_formatter() { return std::make_unique<LineFormatter>(); }

spdlog::sink_ptr rotating_file_sink(const std::filesystem::path& path) {
    return std::make_shared<RotatingFileSink>(path);
}

std::shared_ptr<spdlog::logger> get_logger() { return state().app; }

std::shared_ptr<spdlog::logger> printer_logger() { return state().printer; }

std::vector<spdlog::sink_ptr> log_sinks() { return state().sinks; }

std::optional<std::string> log_path() { return state().path; }

void log(std::string_view msg, std::string_view level) {
    try {
        get_logger()->log(level_from(level), spdlog::string_view_t(msg.data(), msg.size()));
    } catch (...) {
        // Logging never takes the caller down.
    }
}

}  // namespace quorvel
