#include "base/stdout_lines.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/errors.h"
#include "platform/console.h"

namespace quorvel {

namespace {

class StdoutWriter {
public:
    StdoutWriter() {
        // Detached: at exit it may be blocked on a full pipe, and the process
        // must end all the same.
        std::thread([this] { run(); }).detach();
    }

    bool post(std::string line) {
        std::lock_guard lock(mutex_);
        if (queued_bytes_ + line.size() > STDOUT_QUEUE_LIMIT) {
            ++dropped_total_;
            ++dropped_unreported_;
            return false;
        }
        queued_bytes_ += line.size();
        queue_.push_back(std::move(line));
        wake_.notify_one();
        return true;
    }

    bool drain(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !writing_; });
    }

    std::uint64_t dropped() {
        std::lock_guard lock(mutex_);
        return dropped_total_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            std::string line = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= line.size();
            const std::uint64_t dropped = std::exchange(dropped_unreported_, 0);
            writing_ = true;
            lock.unlock();
            if (dropped)
                line = fmt::format("({} lines left out: standard output was not keeping up)\n", dropped) +
                       line;
            // A failed write is nobody's to answer: the request that made the
            // line has long been answered.
            (void)platform::write_output(stdout, line);
            lock.lock();
            writing_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t dropped_total_ = 0, dropped_unreported_ = 0;
    bool writing_ = false;
};

StdoutWriter& writer() {
    // Never destroyed: its thread may outlive every static.
    static StdoutWriter* w = new StdoutWriter;
    return *w;
}

}  // namespace

bool post_stdout_line(std::string line) { return writer().post(std::move(line)); }

bool drain_stdout_lines(std::chrono::milliseconds limit) { return writer().drain(limit); }

std::uint64_t stdout_lines_dropped() { return writer().dropped(); }

void write_stdout_blocking(const std::string& text) {
    if (!platform::write_output(stdout, text)) {
        const int error = errno != 0 ? errno : EIO;
        std::clearerr(stdout);
        throw OSError("cannot write to standard output: " + std::generic_category().message(error));
    }
}

}  // namespace quorvel
