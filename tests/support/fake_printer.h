// Fake network receipt printers for tests: a listener on its own loopback
// address at port 9100 that records what each connection sent, or that
// misbehaves the way real printers and networks do.
//
//   FakePrinter printer;                      // a free 127.x.y.z, normal mode
//   send_something(printer.address());
//   auto bytes = printer.wait_for_job();      // bytes of one finished connection
//
// "Printer off" needs no object: use free_loopback_address(), where nothing
// listens. Each object picks an address of its own, so tests may run in
// parallel (ctest -j) without meeting each other's printers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

// A loopback address 127.x.y.z (x from 128 up) on which nothing listens at
// port 9100 at the moment of the call; a different one at every call.
std::string free_loopback_address();

class FakePrinter {
public:
    enum class Mode {
        normal,          // accepts and reads every connection to its end
        drops_packets,   // backlog full and never accepting: connects time out
        stops_reading,   // accepts, never reads, tiny receive buffer: sends stall
        resets_midway,   // tiny receive buffer; the first connection is reset once
                         // RESET_AFTER bytes are in, later ones are read whole
    };
    static constexpr std::size_t RESET_AFTER = 16384;

    // Listens on a free loopback address of its own.
    explicit FakePrinter(Mode mode = Mode::normal);
    // Listens on `address`:9100 (SO_REUSEADDR); throws std::runtime_error when
    // the address cannot be bound.
    FakePrinter(const std::string& address, Mode mode);
    ~FakePrinter();
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;

    const std::string& address() const { return address_; }

    // The bytes of the next connection that the client closed, in the order
    // they finished; nullopt when none finishes within `timeout`.
    std::optional<std::string> wait_for_job(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Connections accepted so far (every mode but drops_packets).
    std::size_t connections() const;
    // Connections reset mid-job so far (resets_midway mode); they are no jobs.
    std::size_t resets() const;

private:
    void start(Mode mode);
    void serve();
    void fill_backlog();

    std::string address_;
    Mode mode_ = Mode::normal;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<int> dummies_;  // connections that fill the backlog
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::deque<std::string> jobs_;
    std::size_t connections_ = 0;
    std::size_t resets_ = 0;
};

}  // namespace quorvel::testing
