#include "support/log_capture.h"

#include <mutex>
#include <utility>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/log.h"

namespace quorvel::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::pair<std::string, std::string>> entries() {
        const std::lock_guard lock(mutex_);
        return entries_;
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        entries_.clear();
    }

protected:
    // Called with the sink's own mutex held.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const char* level = msg.level == spdlog::level::warn   ? "WARNING"
                            : msg.level == spdlog::level::err  ? "ERROR"
                            : msg.level == spdlog::level::info ? "INFO"
                                                               : "OTHER";
        entries_.emplace_back(level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

LogCapture::LogCapture(std::shared_ptr<spdlog::logger> logger)
    : logger_(logger ? std::move(logger) : get_logger()), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() { std::erase(logger_->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink_)); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    for (const auto& [level, text] : sink_->entries()) out.push_back("[" + level + "] " + text);
    return out;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& [level, text] : sink_->entries()) out.push_back(text);
    return out;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace quorvel::testing
