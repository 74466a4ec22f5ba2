// The pieces only a server run adds to the application: the native ePOS
// route of the point-of-sale client, the private-network header, and the
// download of the box's certificate.
#pragma once

#include <filesystem>
#include <string>

#include "service/http_app.h"
#include "service/worker_pool.h"

namespace quorvel {

// Adds what a server run serves beyond the application's own routes, in this
// order: the private-network middleware (outside the cross-origin layer),
// GET /cert with `cert.pem` of `base`, and the native ePOS route.
void add_server_routes(http::App& app, const std::string& base, WorkerPool& pool);

// POST /cgi-bin/epos/service.cgi: prints the body on the target printer and
// answers 200 with the one-line envelope, success or failure; a job refused
// as busy (BusyError: render slots, decode memory, job memory or the
// printer's delivery turns stayed taken) gets the failure envelope with 503
// and Retry-After
// (http::busy_response).
boost::asio::awaitable<http::Response> native_epos(http::Request& req, WorkerPool& pool);

// Middleware marking every answer made inside it as open to pages of public
// origins (Private Network Access).
boost::asio::awaitable<http::Response> allow_private_network(http::Request& request,
                                                             const http::Handler& call_next);

// GET /cert: `cert_file` as the download "quorvel-box.crt", or 404 "no cert".
boost::asio::awaitable<http::Response> download_cert(std::filesystem::path cert_file);

}  // namespace quorvel
