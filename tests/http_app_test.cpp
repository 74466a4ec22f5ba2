// The HTTP application without sockets: its route table, the framework's own
// answers, the cross-origin and private-network layers, the error guard, and
// the routes' answers (printing to fake printers on loopback).
#include <unistd.h>

#include <utility>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "epos/capabilities.h"
#include "epos/render_slots.h"
#include "service/cors.h"
#include "base/errors.h"
#include "service/http_server.h"
#include "service/index.h"
#include "service/native_epos.h"
#include "base/stdout_lines.h"
#include "support/captured_stdout.h"
#include "support/epos_fixtures.h"
#include "support/fake_printer.h"
#include "support/relocated_host.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

// One request of a test table. It stays an aggregate so that rows can be written as nested braces,
// and the defaults let {"GET", "/"} stand for a request with no headers and no body.
struct Call {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
};

Request make_request(const Call& c) {
    Request req;
    req.message.method_string(c.method);
    req.message.target(c.target);
    req.message.version(11);
    // set() replaces a field of the same name, compared without regard to case, so a name repeated
    // in one row keeps its last value.
    for (const auto& [k, v] : c.headers) req.message.set(k, v);
    req.message.body() = c.body;
    // Has to follow the body, because the length header is worked out from the body's size at this
    // point.
    req.message.prepare_payload();
    req.client_host = "127.0.0.1";
    req.client_port = 50000;
    return req;
}

// Gives a missing header the value "<absent>", so the tables can demand absence with the same
// string comparison as a value, and a header that is present but empty stays distinct from one
// that is not there.
std::string header(const Response& res, const char* name) {
    auto it = res.find(name);
    return it == res.end() ? "<absent>" : std::string(it->value());
}

// Each test gets a new fixture, so the application, the pool and the captured error text start
// afresh. Only the capabilities loaded for the suite and the process environment are shared
// between tests.
class AppTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        capabilities::load_from(fs::path(QUORVEL_SOURCE_DIR) / "resources");
    }

    // Drops any QUORVEL_PRINTER_IP inherited from the shell, since the tests that expect no target
    // printer, or one named by printer_ip.txt, would otherwise use it. Tests that set the variable
    // later have to unset it again themselves.
    void SetUp() override {
        // The process id and the test's name keep test processes running side by side from seeing
        // each other's cert.pem.
        base_ = fs::temp_directory_path() / ("quorvel-app-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(base_);
        ::unsetenv("QUORVEL_PRINTER_IP");
        app_ = index::build_app(pool_);
        // base_ is the directory /cert is answered from. It is empty at this point, so a test has
        // no certificate until it writes one.
        add_server_routes(app_, base_.string(), pool_);
        error_log_ = std::make_shared<spdlog::logger>(
            "test.error", std::make_shared<spdlog::sinks::ostream_sink_mt>(errors_));
        // Level and message only: a time stamp would make the exact comparison of errors_
        // impossible.
        error_log_->set_pattern("[%l] %v");
    }

    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    // One request through the error guard and the whole chain, as a server
    // session would run it.
    Response call(const http::App& app, const Call& c) {
        // A private context for each request: run() returns once the coroutine has finished and
        // its handler has stored the answer. That makes the call synchronous, and it is why the
        // coroutine and the handler may refer to locals of this frame. An exception that gets past
        // the guard is rethrown in the handler, leaves through run() and fails the test.
        boost::asio::io_context ioc;
        Request req = make_request(c);
        std::optional<Response> out;
        boost::asio::co_spawn(ioc, http::answer(app, req, *error_log_),
                              [&](std::exception_ptr e, Response res) {
                                  if (e) std::rethrow_exception(e);
                                  out = std::move(res);
                              });
        ioc.run();
        // Holds a value here, because run() returns normally only after the handler has stored
        // one.
        return *out;
    }
    Response call(const Call& c) { return call(app_, c); }

    // Declared before app_ and so destroyed after it, since the routes are built with a reference
    // to this pool or a use of it.
    WorkerPool pool_;
    http::App app_;
    fs::path base_;
    // The logger's sink writes into this stream, so it is declared first and outlives the
    // fixture's own hold on the logger.
    std::ostringstream errors_;
    std::shared_ptr<spdlog::logger> error_log_;
};

// A known path with the wrong method answers 405 and names the right one in Allow; a path that
// matches no route answers 404 without Allow. An empty printer segment ("/test-print/",
// "//cgi-bin/...") matches nothing, nor does one with an encoded slash. "no cert" is the /cert
// route's own 404, told apart from the framework's "Not Found" by its body, and a query string
// does not disturb the match.
TEST_F(AppTest, RouteTableAndFrameworkAnswers) {
    struct Case {
        Call call;
        unsigned status;
        std::string content_type, body, allow;
    } cases[] = {
        {{"GET", "/cgi-bin/epos/service.cgi"}, 405, "text/plain; charset=utf-8", "Method Not Allowed", "POST"},
        {{"GET", "/10.0.0.9/cgi-bin/epos/service.cgi"}, 405, "text/plain; charset=utf-8", "Method Not Allowed", "POST"},
        {{"POST", "/test-print/10.0.0.9", {}, "x"}, 405, "text/plain; charset=utf-8", "Method Not Allowed", "GET"},
        {{"POST", "/"}, 405, "text/plain; charset=utf-8", "Method Not Allowed", "GET"},
        {{"GET", "/nothing/here"}, 404, "text/plain; charset=utf-8", "Not Found", "<absent>"},
        {{"GET", "/test-print/a%2Fb"}, 404, "text/plain; charset=utf-8", "Not Found", "<absent>"},
        {{"GET", "/test-print/"}, 404, "text/plain; charset=utf-8", "Not Found", "<absent>"},
        {{"POST", "//cgi-bin/epos/service.cgi"}, 404, "text/plain; charset=utf-8", "Not Found", "<absent>"},
        {{"GET", "/cert"}, 404, "text/plain; charset=utf-8", "no cert", "<absent>"},
        {{"GET", "/cert?x=1"}, 404, "text/plain; charset=utf-8", "no cert", "<absent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call.method + " " + c.call.target);
        Response res = call(c.call);
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(header(res, "Content-Type"), c.content_type);
        EXPECT_EQ(res.body(), c.body);
        EXPECT_EQ(header(res, "Allow"), c.allow);
        // Every answer made inside the private-network middleware carries it.
        EXPECT_EQ(header(res, "Access-Control-Allow-Private-Network"), "true");
        // No row sends an Origin, so the cross-origin layer has nothing to add.
        EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "<absent>");
    }
}

TEST_F(AppTest, HomePage) {
    Response res = call({"GET", "/"});
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
    for (const char* part : {"<!DOCTYPE html>", "<meta charset=\"utf-8\">",
                             "content=\"width=device-width, initial-scale=1\"", "<title>Quorvel EPOS</title>",
                             "<h1>Quorvel EPOS</h1>", "Send a test print", "id=\"ip\"",
                             "placeholder=\"Printer IP (e.g. 192.168.2.245)\"", ">Test print</button>",
                             "id=\"out\"", "Enter a printer IP", "'/test-print/' + encodeURIComponent(ip)"})
        EXPECT_NE(res.body().find(part), std::string::npos) << part;
    // Enter in the entry must not submit anything: there is no form.
    EXPECT_EQ(res.body().find("<form"), std::string::npos);
}

// A pre-flight is an OPTIONS request with both Origin and Access-Control-Request-Method; with just
// one of them it goes on to the routes and gets their 405. The requested headers are echoed as
// they were sent. A Cookie turns the "*" into the caller's own origin, and Vary: Origin then tells
// caches that the answer differs by origin; a Cookie without an Origin changes nothing.
TEST_F(AppTest, CrossOriginTable) {
    // The same list is sent with a refused pre-flight: PROPFIND is not in it and gets 400, yet the
    // answer still carries the cross-origin headers.
    const std::string methods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
    struct Case {
        Call call;
        unsigned status;
        std::string body, allow_origin, allow_methods, max_age, allow_headers, vary;
    } cases[] = {
        // Pre-flights are answered by the layer, whatever the path.
        {{"OPTIONS", "/no/route", {{"Origin", "https://pos.example"}, {"Access-Control-Request-Method", "PUT"}}},
         200, "OK", "*", methods, "600", "<absent>", "<absent>"},
        {{"OPTIONS", "/cgi-bin/epos/service.cgi",
          {{"origin", "https://pos.example"}, {"access-control-request-method", "POST"},
           {"Access-Control-Request-Headers", "content-type, X-Custom"},
           {"Access-Control-Request-Private-Network", "true"}}},
         200, "OK", "*", methods, "600", "content-type, X-Custom", "<absent>"},
        {{"OPTIONS", "/", {{"Origin", "null"}, {"Access-Control-Request-Method", "PROPFIND"}}},
         400, "Disallowed CORS method", "*", methods, "600", "<absent>", "<absent>"},
        // Not pre-flights: they reach the routes.
        {{"OPTIONS", "/", {{"Origin", "https://pos.example"}}},
         405, "Method Not Allowed", "*", "<absent>", "<absent>", "<absent>", "<absent>"},
        {{"OPTIONS", "/", {{"Access-Control-Request-Method", "POST"}}},
         405, "Method Not Allowed", "<absent>", "<absent>", "<absent>", "<absent>", "<absent>"},
        {{"GET", "/cert", {{"Origin", "https://pos.example"}}},
         404, "no cert", "*", "<absent>", "<absent>", "<absent>", "<absent>"},
        {{"GET", "/cert", {{"Origin", "https://pos.example"}, {"Cookie", "session=1"}}},
         404, "no cert", "https://pos.example", "<absent>", "<absent>", "<absent>", "Origin"},
        {{"GET", "/cert", {{"Cookie", "session=1"}}},
         404, "no cert", "<absent>", "<absent>", "<absent>", "<absent>", "<absent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call.method + " " + c.call.target);
        Response res = call(c.call);
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.body);
        EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), c.allow_origin);
        EXPECT_EQ(header(res, "Access-Control-Allow-Methods"), c.allow_methods);
        EXPECT_EQ(header(res, "Access-Control-Max-Age"), c.max_age);
        EXPECT_EQ(header(res, "Access-Control-Allow-Headers"), c.allow_headers);
        EXPECT_EQ(header(res, "Vary"), c.vary);
        EXPECT_EQ(header(res, "Access-Control-Allow-Credentials"), "<absent>");
        // Holds for the pre-flights as well, which never reach a route, and whether or not the
        // request asked for it: a single row sends Access-Control-Request-Private-Network.
        EXPECT_EQ(header(res, "Access-Control-Allow-Private-Network"), "true");
    }
}

TEST_F(AppTest, CookieRequestJoinsAnExistingVary) {
    // An application with the cross-origin layer alone, because the route has to set a Vary of its
    // own for the layer to extend.
    http::App app;
    app.add_middleware(http::cors_layer);
    app.add_route(http::Verb::get, "/", [](Request&) -> boost::asio::awaitable<Response> {
        auto res = http::text_response(200, "text/plain", "hi");
        res.set("Vary", "Accept-Encoding");
        co_return res;
    });
    Response res = call(app, {"GET", "/", {{"Origin", "http://a.test"}, {"Cookie", "k=v"}}});
    // Origin is appended to the route's value. Overwriting it would let a cache hand a compressed
    // answer to a client that cannot read it.
    EXPECT_EQ(header(res, "Vary"), "Accept-Encoding, Origin");
    EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "http://a.test");
}

// The guard's 500 is made outside the middleware chain, so it carries neither layer's headers even
// though the request has an Origin.
TEST_F(AppTest, ErrorGuardAnswersOutsideBothLayers) {
    http::App app;
    app.add_middleware(http::cors_layer);
    app.add_middleware(allow_private_network);
    // The handler has no co_return and so is a plain function: it throws while being called,
    // before there is any awaitable to wait for. The guard has to catch that case too.
    app.add_route(http::Verb::get, "/boom",
                  [](Request&) -> boost::asio::awaitable<Response> { throw ValueError("boom"); });
    Response res = call(app, {"GET", "/boom?q=1", {{"Origin", "http://a.test"}}});
    EXPECT_EQ(res.result_int(), 500u);
    EXPECT_EQ(res.body(), "Internal Server Error");
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(res, "Access-Control-Allow-Private-Network"), "<absent>");
    EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "<absent>");
    // The log names the request with its query string and the client, then the error's type and
    // text on a second line; the answer itself gives away none of this.
    EXPECT_EQ(errors_.str(),
              "[error] Exception in application answering \"GET /boom?q=1\" from 127.0.0.1:50000\n"
              "ValueError: boom\n");
}

// One application answers before and after the file is removed, so the route has to look at the
// file on each request and not just when the application is built.
TEST_F(AppTest, CertificateDownloadFollowsTheFile) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\n";
    // Binary mode keeps the mixed line ends as written, and the temporary stream is closed at the
    // end of this statement, so the whole file is on disk before the request.
    std::ofstream(base_ / "cert.pem", std::ios::binary) << pem;
    Response res = call({"GET", "/cert"});
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), pem);
    EXPECT_EQ(header(res, "Content-Type"), "application/x-x509-ca-cert");
    EXPECT_EQ(header(res, "Content-Disposition"), "attachment; filename=\"quorvel-box.crt\"");
    fs::remove(base_ / "cert.pem");
    EXPECT_EQ(call({"GET", "/cert"}).body(), "no cert");
}

// This route reports a failed job inside the envelope: the HTTP status stays 200 while the
// response element says success="false" and code="500". The body is no print document, yet the
// missing printer is what gets reported.
TEST_F(AppTest, NativeRouteWithoutTargetPrinterAnswersFailureEnvelope) {
    Response res = call({"POST", "/cgi-bin/epos/service.cgi?devid=local_printer", {}, "<x/>"});
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(header(res, "Content-Type"), "application/xml");
    EXPECT_EQ(res.body(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><response "
              "success=\"false\" code=\"500\" message=\"No target printer set (QUORVEL_PRINTER_IP or "
              "printer_ip.txt)\"/></s:Body></s:Envelope>");
}

// The smallest job with a visible result: the printer receives six line feeds, more than the two
// the feed element asks for, and then 1D 56 00, the ESC/POS cut command.
const std::string FEED_AND_CUT =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">"
    "<feed line=\"2\"/><cut type=\"feed\"/></epos-print></s:Body></s:Envelope>";

// Two printers, so that a job sent by one route to the other route's target shows up. The variable
// is set after the application was built, which shows that the native route reads it when the
// request comes in.
TEST_F(AppTest, BothEposRoutesPrint) {
    testing::FakePrinter native, per_printer;
    ::setenv("QUORVEL_PRINTER_IP", native.address().c_str(), 1);
    Response res = call({"POST", "/cgi-bin/epos/service.cgi", {}, FEED_AND_CUT});
    ::unsetenv("QUORVEL_PRINTER_IP");
    // "<response" and the blank after it are 10 characters, so success has to be the first
    // attribute. If both searches fail, the left side is npos and the right side wraps round to 9,
    // and the check still fails.
    EXPECT_EQ(res.body().find("success=\"true\""), res.body().find("<response") + 10);
    // A job that never arrives becomes an empty string, so a timeout shows as a plain mismatch
    // instead of an exception.
    EXPECT_EQ(testing::to_hex(native.wait_for_job().value_or("")), "0A 0A 0A 0A 0A 0A 1D 56 00");

    res = call({"POST", "/" + per_printer.address() + "/cgi-bin/epos/service.cgi", {}, FEED_AND_CUT});
    EXPECT_EQ(res.result_int(), 200u);
    // Pins the length of the success envelope, its indentation included, without repeating its
    // text.
    EXPECT_EQ(res.body().size(), 256u);
    EXPECT_EQ(testing::to_hex(per_printer.wait_for_job().value_or("")), "0A 0A 0A 0A 0A 0A 1D 56 00");
}

// A setting that holds a control character names no printer: a NUL would
// have the socket layer print to the address before it (a printer_ip.txt
// saved as UTF-16 reads as "1", NUL, "2", NUL...). The job fails with the
// value shown escaped, and nothing reaches the printer.
TEST_F(AppTest, NativeRouteRefusesATargetPrinterWithAControlCharacter) {
    // A listening printer at the very address that stands before the control character, so a value
    // cut short there would really print.
    testing::FakePrinter printer;
    const std::string a = printer.address();
    const struct {
        const char* name;
        bool in_file;  // else in QUORVEL_PRINTER_IP, which cannot hold a NUL
        // For the NUL row the length 5 is given because a C string would end at once: the bytes
        // are NUL, 2, NUL, 7, NUL. The literal is in pieces so that the 2 and the 7 are not read
        // as part of an octal escape.
        std::string value;
        // The value as the error message quotes it. The file in the second row ends in a line
        // break that is missing here: a line end after the address is trimmed, not refused.
        std::string shown;
    } cases[] = {
        {"NUL in the file", true, a + std::string("\0" "2\0" "7\0", 5), a + "\\x002\\x007\\x00"},
        {"escape in the file", true, a + "\x1b[2J\n", a + "\\x1B[2J"},
        {"control character in the environment", false, a + "\x01", a + "\\x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each row, so a printer_ip.txt written by one row is not there for the
        // next.
        testing::TempInstallHost host;
        if (c.in_file) host.write("printer_ip.txt", c.value);
        else ::setenv("QUORVEL_PRINTER_IP", c.value.c_str(), 1);
        Response res = call({"POST", "/cgi-bin/epos/service.cgi", {}, FEED_AND_CUT});
        ::unsetenv("QUORVEL_PRINTER_IP");
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_EQ(res.body(), std::string(testing::FAILURE_ENVELOPE_HEAD) +
                                  "Target printer address (QUORVEL_PRINTER_IP or printer_ip.txt) holds a control "
                                  "character: '" + c.shown + "'\"/></s:Body></s:Envelope>");
    }
    // One wait after the loop covers all rows; the connection count below also rules out a
    // connection that sent nothing.
    EXPECT_FALSE(printer.wait_for_job(std::chrono::milliseconds(200))) << "a job reached the printer";
    EXPECT_EQ(printer.connections(), 0u);
}

// This route answers a failed job with HTTP 500 and an indented envelope, where the native route
// uses 200 and a single line.
TEST_F(AppTest, PerPrinterFailureWritesStandardOutputAndIndentedEnvelope) {
    const std::string address = testing::free_loopback_address();
    ::testing::internal::CaptureStdout();
    // Invalid UTF-8 is dropped from the echo only.
    Response res = call({"POST", "/" + address + "/cgi-bin/epos/service.cgi", {}, "not \xFF<xml"});
    // The echo lines go through a queue that is written out separately, so they must be drained
    // before the capture ends or they would miss it.
    ASSERT_TRUE(drain_stdout_lines(std::chrono::seconds(10)));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.result_int(), 500u);
    EXPECT_EQ(header(res, "Content-Type"), "application/xml");
    // Skips the 9 characters of message=" to reach the text. The text is cut out of the answer and
    // put back into the expected envelope, so its wording is left open while everything around it
    // is compared exactly.
    const auto message_at = res.body().find("message=\"") + 9;
    const std::string message = res.body().substr(message_at, res.body().find("\"/>") - message_at);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(res.body(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "                <s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
              "                <s:Body>\n"
              "                    <response success=\"false\" code=\"500\" message=\"" + message + "\"/>\n"
              "                </s:Body>\n"
              "                </s:Envelope>");
    // rfind with position 0 tests for a prefix. The \xFF between "not " and "<xml" has gone from
    // the echo.
    EXPECT_EQ(out.rfind("\xF0\x9F\x93\xA8 Received XML: not <xml\n\xE2\x9D\x8C Middleware error: ", 0), 0u)
        << out;
    EXPECT_EQ(out.back(), '\n');
}

// A body is shown as text, never obeyed by the console: a screen clear and
// a forged log line stay escaped on the one line, which ends after 4096
// bytes of the escaped body, whatever the body's size.
TEST_F(AppTest, PerPrinterEchoIsEscapedAndCut) {
    const std::string address = testing::free_loopback_address();
    // The raw size is 4 + 2 + 35 + 3 + 20000 = 20044 bytes: the screen clear, the line break, the
    // forged line, U+202E (which reverses the direction of text) and the filling. The cut notice
    // gives this raw size, although the cut itself is measured on the escaped text.
    const std::string body = "\x1b[2J\r\n2026-01-01 00:00:00 [INFO] PRINT OK\xE2\x80\xAE" + std::string(20000, 'a');
    ::testing::internal::CaptureStdout();
    Response res = call({"POST", "/" + address + "/cgi-bin/epos/service.cgi", {}, body});
    ASSERT_TRUE(drain_stdout_lines(std::chrono::seconds(10)));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.result_int(), 500u);
    const std::string shown = "\\x1B[2J\\x0D\\x0A2026-01-01 00:00:00 [INFO] PRINT OK\\u{202E}";
    // Escaping makes the 44 bytes before the filling into 7 + 8 + 35 + 8 = 58, which leaves room
    // for 4096 - 58 = 4038 of the 20000 letters.
    ASSERT_EQ(shown.size(), 58u);
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "\xF0\x9F\x93\xA8 Received XML: " + shown + std::string(4096 - 58, 'a') +
                  "...[cut, 20044 bytes in all]\n")
        << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find("\xE2\x80\xAE"), std::string::npos);
    // One line for the echo and one for the error; a third would mean that a line break from the
    // body got through.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

// An error that quotes the document (a character reference makes a line
// break the parser hands over) stays on its one line.
TEST_F(AppTest, PerPrinterErrorLineIsEscaped) {
    const std::string address = testing::free_loopback_address();
    // The break has to be written as &#10;, since an XML parser turns a literal line break in an
    // attribute into a blank and the value would then hold nothing to escape.
    const std::string body = testing::epos_document(
        "<image width=\"1&#10;2026-01-01 00:00:00 [INFO] PRINT OK\" height=\"1\">AA==</image>");
    ::testing::internal::CaptureStdout();
    Response res = call({"POST", "/" + address + "/cgi-bin/epos/service.cgi", {}, body});
    ASSERT_TRUE(drain_stdout_lines(std::chrono::seconds(10)));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.result_int(), 500u);
    const auto error_at = out.find("\xE2\x9D\x8C Middleware error: ");
    ASSERT_NE(error_at, std::string::npos) << out;
    // Compared up to the end of the output, so nothing may follow the error line.
    EXPECT_EQ(out.substr(error_at),
              "\xE2\x9D\x8C Middleware error: invalid whole number for image width: "
              "'1\\x0A2026-01-01 00:00:00 [INFO] PRINT OK'\n");
}

// Standard output that nobody reads (a pipe left full, a paused console)
// costs the route its echo lines, never its answers: every request is
// answered while the writer is stuck, and the lines that did not fit are
// counted and the count written once the output moves again.
TEST_F(AppTest, BlockedStandardOutputHoldsUpNoAnswer) {
    const std::string address = testing::free_loopback_address();
    testing::StdoutPipe pipe;
    // The counter runs for the whole process, so only its growth during this test counts.
    const auto dropped_before = stdout_lines_dropped();
    int answered = 0;
    // Each echo is cut at 4096 bytes, so 400 requests offer over 1.6 MB of lines, enough to fill
    // both the pipe and the queue behind it.
    for (int i = 0; i < 400; ++i) {
        Response res = call({"POST", "/" + address + "/cgi-bin/epos/service.cgi", {}, std::string(8000, 'x')});
        if (res.result_int() == 500u) ++answered;
    }
    EXPECT_EQ(answered, 400);
    const auto dropped = stdout_lines_dropped() - dropped_before;
    EXPECT_GT(dropped, 0u);
    // Free the writer: read the pipe until the queue is empty.
    pipe.start_reading();
    const bool drained = drain_stdout_lines(std::chrono::seconds(30));
    const std::string seen = pipe.finish();
    // Checked only after finish(), so that a drain that timed out does not leave the test before
    // the pipe is dealt with.
    ASSERT_TRUE(drained);
    // The count in front of this text depends on timing and is not compared.
    EXPECT_NE(seen.find(" lines left out: standard output was not keeping up)\n"), std::string::npos);
}

// The queue's bound is on lines waiting, not on lines ever written: a run
// that has written many times STDOUT_QUEUE_LIMIT still takes new lines.
TEST(StdoutLines, WrittenLinesGiveTheirRoomBack) {
    // A quarter of the limit, so the twelve lines add up to about three times the limit. If
    // written lines kept their room, the queue would be full after the first few and refuse the
    // rest.
    const std::string line(STDOUT_QUEUE_LIMIT / 4, 'x');
    ::testing::internal::CaptureStdout();
    int taken = 0;
    for (int i = 0; i < 12; ++i) {
        if (post_stdout_line(line + "\n")) ++taken;
        // Waits until the line is out, so that no more than one line is ever waiting.
        ASSERT_TRUE(drain_stdout_lines(std::chrono::seconds(10)));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(taken, 12);
    // Every line came out whole, each with its line break.
    EXPECT_EQ(out.size(), 12 * (line.size() + 1));
}

TEST_F(AppTest, BothEposRoutesAnswerBusyWith503AndRetryAfter) {
    // Every render slot of the process is taken: each job waits out
    // RENDER_SLOT_WAIT and is refused.
    std::vector<std::unique_ptr<epos::RenderSlots::Held>> taken;
    // Has to match the number of slots the process has: at least 4, at most 16, otherwise one for
    // each hardware thread, so 2 threads give 4 and 32 give 16. The lower bound also covers
    // hardware_concurrency() returning 0 for unknown. With fewer held, a slot would stay free and
    // the job would print.
    for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 4u, 16u); ++i)
        taken.push_back(std::make_unique<epos::RenderSlots::Held>(epos::render_slots(), "127.0.0.1"));
    testing::FakePrinter printer;
    ::setenv("QUORVEL_PRINTER_IP", printer.address().c_str(), 1);
    Response native = call({"POST", "/cgi-bin/epos/service.cgi", {}, FEED_AND_CUT});
    ::testing::internal::CaptureStdout();
    Response per_printer = call({"POST", "/" + printer.address() + "/cgi-bin/epos/service.cgi", {}, FEED_AND_CUT});
    ASSERT_TRUE(drain_stdout_lines(std::chrono::seconds(10)));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string busy = "Too many documents rendering at once; try again in a few seconds";

    // Being busy is the exception to this route's habit of answering failures with 200: the 503
    // and Retry-After tell the client to send the same job again.
    EXPECT_EQ(native.result_int(), 503u);
    EXPECT_EQ(header(native, "Retry-After"), "5");
    EXPECT_EQ(header(native, "Content-Type"), "application/xml");
    EXPECT_EQ(native.body(), std::string(testing::FAILURE_ENVELOPE_HEAD) + busy + "\"/></s:Body></s:Envelope>");

    EXPECT_EQ(per_printer.result_int(), 503u);
    EXPECT_EQ(header(per_printer, "Retry-After"), "5");
    // The envelope keeps code="500" although the HTTP status is 503.
    EXPECT_NE(per_printer.body().find("<response success=\"false\" code=\"500\" message=\"" + busy + "\"/>\n"),
              std::string::npos)
        << per_printer.body();
    EXPECT_NE(out.find("\xE2\x9D\x8C Middleware error: " + busy + "\n"), std::string::npos) << out;
    // The refusal comes before any connection to the printer is made, so a job sent again cannot
    // print twice.
    EXPECT_EQ(printer.connections(), 0u);

    // Slots given back, the same job prints.
    taken.clear();
    // The variable is still set from above, so this is the same request as the refused one, with
    // free slots as the only difference.
    native = call({"POST", "/cgi-bin/epos/service.cgi", {}, FEED_AND_CUT});
    ::unsetenv("QUORVEL_PRINTER_IP");
    EXPECT_EQ(native.result_int(), 200u);
    EXPECT_EQ(testing::to_hex(printer.wait_for_job().value_or("")), "0A 0A 0A 0A 0A 0A 1D 56 00");
}

TEST_F(AppTest, TestPrintDecodesThePathAndReportsFailures) {
    testing::FakePrinter printer;
    std::string encoded;
    for (char c : printer.address()) encoded += c == '.' ? std::string("%2E") : std::string(1, c);
    Response res = call({"GET", "/test-print/" + encoded});
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body(), "Test print sent to " + printer.address() + ":9100");
    // 1B 40 resets the printer; then come the lines "Quorvel EPOS" and "TEST PRINT OK", seven line
    // feeds, the first of which ends the second line, and the cut.
    EXPECT_EQ(testing::to_hex(printer.wait_for_job().value_or("")),
              "1B 40 51 75 6F 72 76 65 6C 20 45 50 4F 53 0A 54 45 53 54 20 50 52 49 4E 54 20 4F 4B "
              "0A 0A 0A 0A 0A 0A 0A 1D 56 00");

    res = call({"GET", "/test-print/" + testing::free_loopback_address()});
    EXPECT_EQ(res.result_int(), 500u);
    // The reason after the prefix comes from the failed connection and is not compared, but the
    // next check demands that there is one.
    EXPECT_EQ(res.body().rfind("Test print failed: ", 0), 0u) << res.body();
    EXPECT_GT(res.body().size(), std::string("Test print failed: ").size());
}

}  // namespace
}  // namespace quorvel
