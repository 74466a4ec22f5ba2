// Standard output captured by GoogleTest, once the lines queued for it have
// been written: diagnostic lines go out on a writer thread of their own.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/stdout_lines.h"

namespace quorvel::testing {

inline std::string captured_stdout() {
    EXPECT_TRUE(drain_stdout_lines(std::chrono::seconds(10))) << "standard output did not take the queued lines";
    return ::testing::internal::GetCapturedStdout();
}

// Standard output on a pipe that nobody reads until start_reading(): once
// the pipe is full, a writer blocks on it, as on a console paused by a
// selection.
class StdoutPipe {
public:
    StdoutPipe() {
        EXPECT_EQ(::pipe(fds_), 0);
        std::fflush(stdout);
        saved_ = ::dup(1);
        EXPECT_GE(saved_, 0);
        EXPECT_GE(::dup2(fds_[1], 1), 0);
    }
    StdoutPipe(const StdoutPipe&) = delete;
    StdoutPipe& operator=(const StdoutPipe&) = delete;
    ~StdoutPipe() { finish(); }

    // Reads everything written from now on, after `delay`, on a thread of its own.
    void start_reading(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        reader_ = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            char buf[65536];
            for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;)
                seen_.append(buf, static_cast<std::size_t>(n));
        });
    }

    // Puts standard output back and returns what came through the pipe.
    std::string finish() {
        if (saved_ < 0) return seen_;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
        ::close(fds_[1]);
        if (!reader_.joinable()) start_reading();
        reader_.join();
        ::close(fds_[0]);
        return seen_;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::string seen_;
};

}  // namespace quorvel::testing
