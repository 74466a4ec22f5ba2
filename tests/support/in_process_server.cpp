#include "support/in_process_server.h"

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "host/certificates.h"

namespace quorvel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LineLog::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> kept;

    std::vector<std::string> copy() {
        std::lock_guard lock(mutex_);
        return kept;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        kept.push_back("[" + std::string(spdlog::level::to_string_view(msg.level).data()) + "] " +
                       std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

LineLog::LineLog()
    : sink_(std::make_shared<Sink>()), logger_(std::make_shared<spdlog::logger>("test.lines", sink_)) {}

std::vector<std::string> LineLog::lines() const { return sink_->copy(); }

bool LineLog::wait_for(const std::string& text) const {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

InProcessServer::InProcessServer(const http::App& app, bool tls, http::ServerSettings settings) {
    settings.host = "127.0.0.1";
    settings.port = 0;
    if (tls) {
        std::string pattern = (fs::temp_directory_path() / "quorvel-server-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        auto [key, cert] = certificates::ensure_certs(dir_->string(), false, [] {
            return certificates::HostNames{"in-process-test", {}};
        });
        settings.key_file = key;
        settings.cert_file = cert;
    }
    auto quiet = std::make_shared<spdlog::logger>("test.quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
    server_.emplace(app, settings, http::ServerLoggers{quiet, quiet, access_.logger()});
    thread_ = std::thread([this] { server_->run(); });
    while (server_->bound_port() == 0) std::this_thread::sleep_for(5ms);
}

InProcessServer::~InProcessServer() {
    server_->stop();
    thread_.join();
    if (dir_) {
        std::error_code ec;
        fs::remove_all(*dir_, ec);
    }
}

}  // namespace quorvel::testing
