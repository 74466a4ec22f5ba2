// The one capture of log lines for tests: a sink added to a logger (the
// application log unless told otherwise) for as long as the capture lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace quorvel::testing {

class LogCapture {
public:
    // Captures `logger`; the application logger when none is given.
    explicit LogCapture(std::shared_ptr<spdlog::logger> logger = nullptr);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "[INFO] message", "[WARNING] ...", "[ERROR] ...", in the order logged.
    std::vector<std::string> lines() const;
    // The messages alone.
    std::vector<std::string> messages() const;
    void clear();

private:
    class Sink;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace quorvel::testing
