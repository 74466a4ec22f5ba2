#include "service/native_epos.h"

#include <fstream>
#include <string>
#include <system_error>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "service/envelope.h"
#include "base/errors.h"
#include "service/index.h"
#include "base/log.h"
#include "base/log_text.h"
#include "service/target_printer.h"
#include "platform/text.h"

namespace quorvel {

boost::asio::awaitable<http::Response> native_epos(http::Request& req, WorkerPool& pool) {
    const std::string& xml_data = req.message.body();
    // Read once: a setting changed while the job runs applies to the next one.
    const std::string printer = target_printer_ip();
    const std::string shown = printer.empty() ? "NOT SET" : printer;
    log(fmt::format("PRINT request (native Epson) from {} -> printer {} ({} bytes of XML)",
                    req.client_host, log_value(shown), xml_data.size()));

    std::string kind, message;
    bool busy = false;
    try {
        if (printer.empty())
            throw ValueError("No target printer set (QUORVEL_PRINTER_IP or printer_ip.txt)");
        co_await index::parse_and_print_epos(pool, printer, xml_data, req.client_host);
        log("PRINT OK -> " + log_value(printer));
        co_return http::text_response(200, "application/xml", envelope(true));
    } catch (const std::exception& e) {
        kind = error_kind(e);
        message = e.what();
        busy = dynamic_cast<const BusyError*>(&e) != nullptr;
    }
    // The message may quote the document: one request, one line.
    log(fmt::format("PRINT FAILED -> {}: {}: {}", log_value(shown), kind, log_text(message)), "error");
    // The client reads only the envelope; the HTTP status stays 200 for a job
    // that failed, and is 503 only for one refused as busy, so that other
    // clients (and proxies) see a refusal to retry.
    if (busy) co_return http::busy_response("application/xml", envelope(false, message));
    co_return http::text_response(200, "application/xml", envelope(false, message));
}

boost::asio::awaitable<http::Response> allow_private_network(http::Request& request,
                                                             const http::Handler& call_next) {
    http::Response res = co_await call_next(request);
    res.set("Access-Control-Allow-Private-Network", "true");
    co_return res;
}

boost::asio::awaitable<http::Response> download_cert(std::filesystem::path cert_file) {
    std::error_code ec;
    if (!std::filesystem::exists(cert_file, ec))
        co_return http::text_response(404, "text/plain", "no cert");
    if (!std::filesystem::is_regular_file(cert_file, ec))
        throw OSError("not a file: " + platform::utf8_from_path(cert_file));
    std::ifstream in(cert_file, std::ios::binary);
    if (!in) throw OSError("cannot open " + platform::utf8_from_path(cert_file));
    std::string bytes;
    char chunk[8192];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw OSError("cannot read " + platform::utf8_from_path(cert_file));
    auto res = http::text_response(200, "application/x-x509-ca-cert", std::move(bytes));
    res.set(boost::beast::http::field::content_disposition,
            "attachment; filename=\"quorvel-box.crt\"");
    co_return res;
}

void add_server_routes(http::App& app, const std::string& base, WorkerPool& pool) {
    app.add_middleware(allow_private_network);
    const std::filesystem::path cert_file = platform::path_from_utf8(base) / u8"cert.pem";
    app.add_route(http::Verb::get, "/cert",
                  [cert_file](http::Request&) { return download_cert(cert_file); });
    app.add_route(http::Verb::post, "/cgi-bin/epos/service.cgi",
                  [&pool](http::Request& req) { return native_epos(req, pool); });
}

}  // namespace quorvel
