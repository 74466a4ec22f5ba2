#include "service/log.h"
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
// Placeholder until the real application log lands.
namespace quorvel {
std::shared_ptr<spdlog::logger> get_logger() {
    static auto lg = std::make_shared<spdlog::logger>("quorvel", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return lg;
}
void log(std::string_view msg, std::string_view) { get_logger()->info("{}", msg); }
std::shared_ptr<spdlog::logger> printer_logger() { return get_logger(); }
std::vector<spdlog::sink_ptr> log_sinks() { return get_logger()->sinks(); }
std::optional<std::string> log_path() { return std::nullopt; }
}  // namespace quorvel
