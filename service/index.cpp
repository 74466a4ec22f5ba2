#include "service/index.h"

#include <optional>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "epos/capabilities.h"
#include "epos/epos_print.h"
#include "epos/printer_link.h"
#include "service/cors.h"
#include "service/delivery_turns.h"
#include "service/envelope.h"
#include "service/request_checks.h"
#include "base/errors.h"
#include "base/log_text.h"
#include "base/stdout_lines.h"

namespace quorvel::index {

namespace {

// One self-contained page: the box has no other files to serve.
constexpr std::string_view HOME_HTML = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvel EPOS</title>
<style>
  html, body { margin: 0; height: 100%; }
  body {
    background: #0f1113; color: #f2f4f3;
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif;
    display: flex; align-items: center; justify-content: center;
  }
  .card {
    width: 320px; background: #1b1e20; padding: 28px; border-radius: 22px;
    box-shadow: 0 12px 40px rgba(0, 0, 0, 0.45);
  }
  h1 { font-size: 20px; margin: 0 0 6px; }
  .sub { font-size: 13px; color: #9aa0a6; margin: 0 0 20px; }
  input {
    box-sizing: border-box; width: 100%; padding: 14px; border-radius: 14px;
    background: #26292c; border: 1px solid #2a2f33; color: #f2f4f3; font-size: 15px;
    margin-bottom: 12px; outline: none;
  }
  button {
    box-sizing: border-box; width: 100%; padding: 14px; border: 0; border-radius: 999px;
    background: #225dab; color: #fff; font-weight: 600; font-size: 15px; cursor: pointer;
  }
  #out { font-size: 13px; margin-top: 16px; min-height: 1em; word-break: break-word; }
</style>
</head>
<body>
<div class="card">
  <h1>Quorvel EPOS</h1>
  <p class="sub">Send a test print</p>
  <input id="ip" type="text" placeholder="Printer IP (e.g. 192.168.2.245)" autocomplete="off">
  <button id="go" type="button">Test print</button>
  <div id="out"></div>
</div>
<script>
  const out = document.getElementById('out');
  function show(text, colour) { out.textContent = text; out.style.color = colour; }
  document.getElementById('go').addEventListener('click', async () => {
    const ip = document.getElementById('ip').value.trim();
    if (!ip) { show('Enter a printer IP', '#ff6b6b'); return; }
    show('Sending\u2026', '#9aa0a6');
    try {
      const res = await fetch('/test-print/' + encodeURIComponent(ip));
      const text = await res.text();
      show(text, res.status >= 200 && res.status <= 299 ? '#8be85b' : '#ff6b6b');
    } catch (e) {
      show('Error: ' + e.message, '#ff6b6b');
    }
  });
</script>
</body>
</html>
)HTML";

}  // namespace

boost::asio::awaitable<void> parse_and_print_epos(WorkerPool& pool, const std::string& printer_ip,
                                                  std::string_view xml_data, const std::string& client) {
    DeliveryTurns& turns = delivery_turns();
    // Sent from the worker that rendered it when the printer has a turn free:
    // one trip to the pool for most jobs.
    std::optional<epos::RenderedJob> job = co_await run_blocking(
        pool,
        [&]() -> std::optional<epos::RenderedJob> {
            epos::RenderedJob rendered = epos::render_job(xml_data, client);
            const auto turn = turns.try_take(printer_ip, client);
            if (!turn) return rendered;
            epos::deliver_job(printer_ip, rendered.bytes);
            return std::nullopt;
        },
        client);
    if (!job) co_return;
    // The wait for a turn holds no worker: a printer that does not answer
    // keeps at most its own share of them.
    const DeliveryTurns::Turn turn = co_await turns.take(printer_ip, client);
    co_await run_blocking(pool, [&printer_ip, &job] { epos::deliver_job(printer_ip, job->bytes); }, client);
}

boost::asio::awaitable<http::Response> home() {
    co_return http::text_response(200, "text/html", std::string(HOME_HTML));
}

boost::asio::awaitable<http::Response> test_print_route(std::string printer_ip, std::string client,
                                                        WorkerPool& pool) {
    std::string failure;
    bool busy = false;
    try {
        http::check_printer_address(printer_ip);
        const DeliveryTurns::Turn turn = co_await delivery_turns().take(printer_ip, client);
        co_await run_blocking(pool, [&printer_ip] { epos::send_test_receipt(printer_ip); }, client);
        co_return http::text_response(200, "text/plain", "Test print sent to " + printer_ip + ":9100");
    } catch (const std::exception& e) {
        failure = e.what();
        busy = is_busy(e);
    }
    if (busy) co_return http::busy_response("text/plain", "Test print failed: " + failure);
    co_return http::text_response(500, "text/plain", "Test print failed: " + failure);
}

boost::asio::awaitable<http::Response> epos_middleware(std::string printer_ip, http::Request& req,
                                                       WorkerPool& pool) {
    const std::string& xml_data = req.message.body();
    // The route's diagnostics go to standard output, not to the log: the
    // body's first bytes only, on one line, queued so that a blocked console
    // cannot hold up the loop.
    post_stdout_line("\xF0\x9F\x93\xA8 Received XML: " +
                     log_value(xml_data, STDOUT_BODY_LIMIT, BadUtf8::drop) + "\n");
    std::string failure;
    bool busy = false;
    try {
        http::check_printer_address(printer_ip);
        // On the worker pool, not the loop: an unreachable printer would
        // otherwise hold every other request for up to 10 s.
        co_await parse_and_print_epos(pool, printer_ip, xml_data, req.client_host);
        co_return http::text_response(200, "application/xml", indented_envelope(true));
    } catch (const std::exception& e) {
        failure = e.what();
        busy = is_busy(e);
    }
    post_stdout_line("\xE2\x9D\x8C Middleware error: " + log_text(failure) + "\n");
    // A job refused as busy (BusyError) is answered 503 with Retry-After.
    if (busy) co_return http::busy_response("application/xml", indented_envelope(false, failure));
    co_return http::text_response(500, "application/xml", indented_envelope(false, failure));
}

http::App make_app(WorkerPool& pool) {
    capabilities::load();
    http::App app = build_app(pool);
    epos::load_print_width();
    return app;
}

http::App build_app(WorkerPool& pool) {
    http::App app;
    app.add_middleware(http::cors_layer);
    app.add_route(http::Verb::get, "/", [](http::Request&) { return home(); });
    app.add_route(http::Verb::get, "/test-print/{printer_ip}", [&pool](http::Request& r) {
        return test_print_route(r.param("printer_ip"), r.client_host, pool);
    });
    app.add_route(http::Verb::post, "/{printer_ip}/cgi-bin/epos/service.cgi",
                  [&pool](http::Request& r) { return epos_middleware(r.param("printer_ip"), r, pool); });
    return app;
}

}  // namespace quorvel::index
