// The HTTP application: its cross-origin layer, the home page, the test
// print and the per-printer ePOS route.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/http_app.h"
#include "service/worker_pool.h"

namespace quorvel::index {

// Brings the application into use: loads the printer capability database,
// creates the application with its cross-origin layer and its own three
// routes, and reads the print width. Throws when either setting is unusable.
// Blocking work of the routes runs on `pool`.
http::App make_app(WorkerPool& pool);

// The application itself, without loading anything: the cross-origin layer
// and the home page, test print and per-printer ePOS routes.
http::App build_app(WorkerPool& pool);

// The one way both ePOS routes print: renders `xml_data` for the client at
// address `client` on `pool` and sends it to `printer_ip` from there when
// the printer has a delivery turn free (delivery_turns.h); otherwise waits
// for a turn in the calling coroutine, then sends the job on `pool`.
// Every error of the job passes through; BusyError when no turn came in time.
boost::asio::awaitable<void> parse_and_print_epos(WorkerPool& pool, const std::string& printer_ip,
                                                  std::string_view xml_data, const std::string& client);

// GET /: the page from which a test receipt is sent.
boost::asio::awaitable<http::Response> home();

// GET /test-print/{printer_ip}: sends the test receipt, a delivery like any
// other for the client at address `client` (503 when no turn came in time).
boost::asio::awaitable<http::Response> test_print_route(std::string printer_ip, std::string client,
                                                        WorkerPool& pool);

// POST /{printer_ip}/cgi-bin/epos/service.cgi: prints the body on the printer
// named in the path; 200 or 500 with the indented envelope (503 when busy).
boost::asio::awaitable<http::Response> epos_middleware(std::string printer_ip, http::Request& req,
                                                       WorkerPool& pool);

// Bytes of the escaped body that the per-printer route shows on standard
// output: enough to recognise a document, while a body may hold 16 MiB.
inline constexpr std::size_t STDOUT_BODY_LIMIT = 4096;

}  // namespace quorvel::index
