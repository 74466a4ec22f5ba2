// The HTTP server on threads of the test process, on a free loopback port,
// plain or TLS (with a certificate made for it in a temporary folder), its
// access lines kept for the test to read.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/http_server.h"

namespace quorvel::testing {

// Log lines ("[level] message"), safe to read while server threads write.
class LineLog {
public:
    LineLog();
    std::shared_ptr<spdlog::logger> logger() const { return logger_; }
    std::vector<std::string> lines() const;
    // Waits until a line holding `text` has come (guard time 10 s).
    bool wait_for(const std::string& text) const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

class InProcessServer {
public:
    InProcessServer(const http::App& app, bool tls, http::ServerSettings settings = {});
    ~InProcessServer();  // stops the server and waits for it
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    int port() const { return server_->bound_port(); }
    // Bytes of request bodies the server holds now.
    std::size_t body_bytes_held() const { return server_->body_bytes_held(); }
    const LineLog& access() const { return access_; }

private:
    std::optional<std::filesystem::path> dir_;
    LineLog access_;
    std::optional<http::Server> server_;
    std::thread thread_;
};

}  // namespace quorvel::testing
