#include "service/server.h"

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange unincluded

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "host/certificates.h"
#include "platform/text.h"
#include "base/errors.h"
#include "service/http_server.h"
#include "service/index.h"
#include "service/interrupt.h"
#include "base/log.h"
#include "service/native_epos.h"
#include "service/quorvel_core.h"
#include "base/stdout_lines.h"
#include "base/settings.h"
#include "service/worker_pool.h"

namespace quorvel::server {

namespace {

namespace fs = std::filesystem;

// The server's own loggers write through the application log's very outputs.
http::ServerLoggers server_loggers() {
    auto make = [](const char* name) {
        auto sinks = log_sinks();
        auto lg = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
        lg->set_level(spdlog::level::info);
        lg->flush_on(spdlog::level::info);
        return lg;
    };
    return {make("quorvel.server"), make("quorvel.server.error"), make("quorvel.server.access")};
}

bool exists(const std::optional<std::string>& path) {
    std::error_code ec;
    return path && !path->empty() && fs::exists(platform::path_from_utf8(*path), ec);
}

}  // namespace

void run_server_mode(const std::string& base) {
    auto [key, cert] = certificates::ensure_certs(base);
    certificates::trust_cert(cert);
    certificates::log_cert_status(cert);

    // Declared before the application: its handlers hand work to the pool,
    // which outlives them and waits for running jobs when the run ends.
    WorkerPool pool;
    http::App app = index::make_app(pool);
    add_server_routes(app, base, pool);

    http::ServerSettings settings;
    settings.host = "0.0.0.0";
    settings.port = port();
    const bool tls = exists(key) && exists(cert);
    if (tls) {
        settings.key_file = key;
        settings.cert_file = cert;
        log(fmt::format("LISTENING on https://0.0.0.0:{} (TLS enabled)", port()));
    } else {
        log(fmt::format("LISTENING on http://0.0.0.0:{} - TLS DISABLED. Odoo's native Epson "
                        "printer needs HTTPS, so printing will fail.",
                        port()),
            "error");
    }

    http::Server server(app, settings, server_loggers());
    auto on_interrupt = interrupt::on_interrupt([&server] { server.stop(); });
    try {
        server.run();
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        log(fmt::format("SERVER FAILED to start on port {}: {}: {}", port(), error_kind(e), e.what()),
            "error");
        throw;
    }
    on_interrupt.reset();
    // Lines still queued for standard output get a moment, not a wait on a
    // console that takes nothing.
    drain_stdout_lines(STDOUT_DRAIN_WAIT);
    if (server.stopped_at_once()) {
        pool.abandon();
        log("Server shut down cleanly.");
        end_process_now(0);
    }
    log("Server shut down cleanly.");
}

}  // namespace quorvel::server
