// The service end to end: the real executable from its own installation
// folder, on a free port, printing to fake printers on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/epos_fixtures.h"
#include "support/fake_printer.h"
#include "support/http_client.h"
#include "support/install_dir.h"
#include "support/server_process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

const std::string NATIVE = "/cgi-bin/epos/service.cgi?devid=local_printer";

const std::string FEED_AND_CUT = epos_document("<feed line=\"2\"/><cut type=\"feed\"/>");
const std::string FEED_AND_CUT_BYTES = "0A 0A 0A 0A 0A 0A 1D 56 00";


// Lines of `err` holding `text`, in order.
std::vector<std::string> lines_with(const std::string& err, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : log_messages(err))
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

// Index of the first log message starting with `prefix` at or after `from`; -1 when none.
int find_message(const std::vector<std::string>& lines, const std::string& prefix, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return i;
    return -1;
}

// A printer that lets the job's connection in but reads nothing until the
// test says so, with a tiny window: a large job stays in mid-send meanwhile.
class LatePrinter {
public:
    LatePrinter() : address_(free_loopback_address()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096, on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(9100);
        ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen on " + address_);
    }
    ~LatePrinter() { ::close(fd_); }
    const std::string& address() const { return address_; }

    // Takes the job's connection and returns once its first bytes are in:
    // from then on the sender is in mid-send, stalled on the tiny window.
    void accept_sending() {
        conn_ = ::accept(fd_, nullptr, nullptr);
        pollfd p{conn_, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    std::string read_all() {
        if (conn_ < 0) accept_sending();
        std::string bytes;
        char buf[65536];
        for (ssize_t n; (n = ::read(conn_, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
        ::close(conn_);
        conn_ = -1;
        return bytes;
    }

private:
    std::string address_;
    int fd_ = -1;
    int conn_ = -1;
};

// Eight million line feeds and a cut: more than the sender's socket buffers hold.
const std::string LONG_JOB = epos_document("<feed line=\"8000000\"/><cut/>");
const std::size_t LONG_JOB_SIZE = 8000007;

class ServerTest : public ::testing::Test {
protected:
    ServerProcess& start(ServerProcess::Env env = {}) {
        env.emplace("QUORVEL_PRINTER_IP", std::nullopt);
        server_.emplace(dir_, env);
        EXPECT_TRUE(server_->serving()) << server_->err();
        return *server_;
    }
    HttpReply request(const std::string& method, const std::string& target, const std::string& body = {},
                      const HeaderList& headers = {}) {
        return http_request(server_->port(), server_->tls(), method, target, body, headers);
    }

    InstallDir dir_;
    std::optional<ServerProcess> server_;
};

TEST_F(ServerTest, NativeRouteFollowsPrinterFileAndLogsEachJob) {
    FakePrinter first, second;
    const std::string dead = free_loopback_address();
    auto& server = start();
    ASSERT_TRUE(server.tls()) << "the box makes its own certificate at the first start";

    dir_.write("printer_ip.txt", first.address() + "\r\n");
    HttpReply reply = request("POST", NATIVE, FEED_AND_CUT);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/xml");
    EXPECT_EQ(reply.header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(reply.body, SUCCESS_ENVELOPE);
    EXPECT_EQ(to_hex(first.wait_for_job().value_or("")), FEED_AND_CUT_BYTES);

    // The file is read again for every request.
    dir_.write("printer_ip.txt", second.address());
    EXPECT_EQ(request("POST", NATIVE, FEED_AND_CUT).body, SUCCESS_ENVELOPE);
    EXPECT_EQ(to_hex(second.wait_for_job().value_or("")), FEED_AND_CUT_BYTES);

    dir_.write("printer_ip.txt", dead);
    reply = request("POST", NATIVE, FEED_AND_CUT);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
                               "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><response "
                               "success=\"false\" code=\"500\" message=\"",
                               0),
              0u)
        << reply.body;

    // Not XML: the parser's complaint quotes "<", which the envelope escapes.
    dir_.write("printer_ip.txt", second.address());
    reply = request("POST", NATIVE, "abc");
    EXPECT_NE(reply.body.find("success=\"false\" code=\"500\" message=\""), std::string::npos);
    EXPECT_NE(reply.body.find("&lt;"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("'<'"), std::string::npos);

    fs::remove(dir_.file("printer_ip.txt"));
    reply = request("POST", NATIVE, "");
    EXPECT_NE(reply.body.find("message=\"No target printer set (QUORVEL_PRINTER_IP or printer_ip.txt)\""),
              std::string::npos);

    ASSERT_TRUE(server.wait_for_log("POST " + NATIVE, 5));
    const auto lines = log_messages(server.err());
    const std::string size = std::to_string(FEED_AND_CUT.size());
    int at = find_message(lines, "[INFO] PRINT request (native Epson) from 127.0.0.1 -> printer " +
                                     first.address() + " (" + size + " bytes of XML)");
    ASSERT_GE(at, 0) << server.err();
    EXPECT_EQ(lines[at + 1], "[INFO] PRINTER OK: sent 9 bytes to " + first.address() + ":9100");
    EXPECT_EQ(lines[at + 2], "[INFO] PRINT OK -> " + first.address());
    EXPECT_EQ(lines[at + 3].rfind("[INFO] 127.0.0.1:", 0), 0u);
    EXPECT_EQ(lines[at + 3].substr(lines[at + 3].find(" - ")), " - \"POST " + NATIVE + " HTTP/1.1\" 200");

    at = find_message(lines, "[INFO] PRINT request (native Epson) from 127.0.0.1 -> printer " + dead);
    ASSERT_GE(at, 0);
    EXPECT_EQ(lines[at + 1].rfind("[ERROR] PRINTER ERROR: cannot reach " + dead + ":9100 - ", 0), 0u);
    EXPECT_EQ(lines[at + 2].rfind("[ERROR] PRINT FAILED -> " + dead + ": ", 0), 0u) << lines[at + 2];

    at = find_message(lines, "[INFO] PRINT request (native Epson) from 127.0.0.1 -> printer NOT SET (0 bytes of XML)");
    ASSERT_GE(at, 0);
    EXPECT_EQ(lines[at + 1], "[ERROR] PRINT FAILED -> NOT SET: ValueError: No target printer set "
                             "(QUORVEL_PRINTER_IP or printer_ip.txt)");
}

TEST_F(ServerTest, PerPrinterRoutePrintsToThePrinterInItsPath) {
    FakePrinter printer;
    auto& server = start();
    HttpReply reply = request("POST", "/" + printer.address() + "/cgi-bin/epos/service.cgi", FEED_AND_CUT);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/xml");
    EXPECT_EQ(reply.body, INDENTED_SUCCESS_ENVELOPE);
    EXPECT_EQ(to_hex(printer.wait_for_job().value_or("")), FEED_AND_CUT_BYTES);

    reply = request("POST", "/" + printer.address() + "/cgi-bin/epos/service.cgi", "abc");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "                <s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
                               "                <s:Body>\n"
                               "                    <response success=\"false\" code=\"500\" message=\"",
                               0),
              0u);
    EXPECT_NE(reply.body.find("&lt;"), std::string::npos);

    ASSERT_TRUE(server.wait_for_log("/cgi-bin/epos/service.cgi HTTP/1.1\" 500"));
    ASSERT_TRUE(server.wait_for_out("Middleware error: "));
    const std::string out = server.out();
    EXPECT_EQ(out.rfind("\xF0\x9F\x93\xA8 Received XML: " + FEED_AND_CUT + "\n"
                        "\xF0\x9F\x93\xA8 Received XML: abc\n"
                        "\xE2\x9D\x8C Middleware error: Start tag expected, '<' not found",
                        0),
              0u)
        << out;
    // The route keeps the application log to the printer layer's own line.
    EXPECT_TRUE(lines_with(server.err(), "PRINT request").empty());
    EXPECT_EQ(lines_with(server.err(), "PRINTER OK").size(), 1u);
}

TEST_F(ServerTest, HomePageTestPrintAndBrowserHeaders) {
    FakePrinter printer;
    start();
    HttpReply page = request("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Quorvel EPOS</title>"), std::string::npos);

    HttpReply sent = request("GET", "/test-print/" + printer.address());
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.body, "Test print sent to " + printer.address() + ":9100");
    EXPECT_EQ(to_hex(printer.wait_for_job().value_or("")),
              "1B 40 51 75 6F 72 76 65 6C 20 45 50 4F 53 0A 54 45 53 54 20 50 52 49 4E 54 20 4F 4B "
              "0A 0A 0A 0A 0A 0A 0A 1D 56 00");
    HttpReply failed = request("GET", "/test-print/" + free_loopback_address());
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body.rfind("Test print failed: ", 0), 0u);

    // A browser's private-network pre-flight gets everything in one answer.
    HttpReply preflight = request("OPTIONS", "/cgi-bin/epos/service.cgi",
                                  {}, {{"Origin", "https://shop.odoo.com"},
                                       {"Access-Control-Request-Method", "POST"},
                                       {"Access-Control-Request-Private-Network", "true"}});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "OK");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "600");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Private-Network"), "true");

    HttpReply wrong = request("GET", "/cgi-bin/epos/service.cgi");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.header("Access-Control-Allow-Private-Network"), "true");

    HttpReply cert = request("GET", "/cert");
    EXPECT_EQ(cert.status, 200);
    EXPECT_EQ(cert.body, dir_.read("cert.pem"));
    EXPECT_EQ(cert.header("Content-Disposition"), "attachment; filename=\"quorvel-box.crt\"");
}

TEST_F(ServerTest, KeepAliveAndBodyLimit) {
    auto& server = start();
    {
        HttpConnection connection(server.port(), server.tls());
        EXPECT_EQ(connection.request("GET", "/").status, 200);
        EXPECT_EQ(connection.request("GET", "/cert").status, 200);
        // A body of exactly the limit is taken.
        EXPECT_EQ(connection.request("POST", NATIVE, std::string(16 * 1024 * 1024, ' ')).status, 200);
        const std::string client = "127.0.0.1:" + std::to_string(connection.local_port()) + " - ";
        ASSERT_TRUE(server.wait_for_log(client, 3));
    }
    {
        HttpConnection connection(server.port(), server.tls());
        connection.write_raw("POST " + NATIVE + " HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n");
        HttpReply reply = connection.receive();
        EXPECT_EQ(reply.status, 413);
        EXPECT_EQ(reply.body, "Request body too large (limit 16 MiB)");
        EXPECT_EQ(reply.header("Connection"), "close");
    }
    {
        HttpConnection connection(server.port(), server.tls());
        connection.write_raw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
        EXPECT_EQ(connection.receive().status, 431);
    }
    // The server goes on serving.
    EXPECT_EQ(request("GET", "/").status, 200);
    EXPECT_TRUE(lines_with(server.err(), "PRINT request").size() == 1);
}

// Jobs stuck on a printer that never answers must hold neither the loop nor
// the workers that other requests need, however many there are.
TEST_F(ServerTest, BlackHolePrinterDoesNotHoldOtherRequests) {
    FakePrinter black_hole(FakePrinter::Mode::drops_packets);
    FakePrinter good;
    auto& server = start();
    dir_.write("printer_ip.txt", black_hole.address());

    constexpr int STUCK = 80;  // more than a fixed pool of 64 would have
    std::atomic<int> answered{0};
    std::vector<std::string> bodies(STUCK);
    std::vector<std::thread> clients;
    for (int i = 0; i < STUCK; ++i) {
        clients.emplace_back([&, i] {
            const std::string target = i % 4 == 0 ? "/" + black_hole.address() + "/cgi-bin/epos/service.cgi"
                                                  : NATIVE;
            bodies[i] = request("POST", target, FEED_AND_CUT).body;
            ++answered;
        });
    }
    ASSERT_TRUE(server.wait_for_log("PRINT request (native Epson)", STUCK - STUCK / 4));

    EXPECT_EQ(request("GET", "/").status, 200);
    EXPECT_EQ(request("POST", "/" + good.address() + "/cgi-bin/epos/service.cgi", FEED_AND_CUT).status, 200);
    EXPECT_EQ(request("GET", "/test-print/" + good.address()).status, 200);
    // A margin, not an event: a stuck job's connect fails only after 5 s
    // (SOCKET_TIMEOUT), and three loopback requests take a small part of that
    // even under the sanitizers; a server whose pool the stuck jobs held
    // would answer them only after the first time-outs.
    EXPECT_EQ(answered.load(), 0) << "the stuck jobs had not timed out yet";

    for (auto& t : clients) t.join();
    // Beyond the printer's share of deliveries in flight, a job may be
    // refused as busy before its turn comes.
    for (const auto& body : bodies)
        EXPECT_TRUE(body.find("message=\"timed out\"") != std::string::npos ||
                    body.find("is busy with other jobs") != std::string::npos)
            << body;
}

// A printer that resets the connection part-way through a job (switched off,
// rebooting): the job fails with its error line and failure envelope, nothing
// hangs, and the next job prints whole.
TEST_F(ServerTest, PrinterThatResetsMidJobFailsThatJobOnly) {
    FakePrinter printer(FakePrinter::Mode::resets_midway);
    auto& server = start({{"QUORVEL_PRINTER_IP", printer.address()}});

    // Larger than every socket buffer between us: the send is still under way at the reset.
    const HttpReply failed = request("POST", NATIVE, LONG_JOB);
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body.rfind(FAILURE_ENVELOPE_HEAD, 0), 0u) << failed.body;
    EXPECT_EQ(printer.resets(), 1u);
    ASSERT_TRUE(server.wait_for_log("PRINT FAILED"));
    const auto errors = lines_with(server.err(), "PRINTER ERROR: cannot reach " + printer.address() + ":9100 - ");
    EXPECT_EQ(errors.size(), 1u) << server.err();
    EXPECT_TRUE(lines_with(server.err(), "PRINTER OK").empty());

    EXPECT_EQ(request("POST", NATIVE, FEED_AND_CUT).body, SUCCESS_ENVELOPE);
    EXPECT_EQ(to_hex(printer.wait_for_job().value_or("")), FEED_AND_CUT_BYTES);
    EXPECT_TRUE(server.wait_for_log("PRINT OK -> " + printer.address()));
}

TEST_F(ServerTest, ClientThatLeavesDoesNotCancelItsJob) {
    LatePrinter printer;
    auto& server = start({{"QUORVEL_PRINTER_IP", printer.address()}});
    {
        HttpConnection connection(server.port(), server.tls());
        connection.send("POST", NATIVE, LONG_JOB);
        ASSERT_TRUE(server.wait_for_log("PRINT request (native Epson)"));
        printer.accept_sending();
        connection.close();
    }
    // Time for a wrongful cancel to act on the client's leaving. A margin, not
    // an event: the stalled send itself has 5 s (SOCKET_TIMEOUT), 16 times this.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string bytes = printer.read_all();
    EXPECT_EQ(bytes.size(), LONG_JOB_SIZE);
    EXPECT_EQ(to_hex(bytes.substr(bytes.size() - 7)), "0A 0A 0A 0A 1D 56 00");
    EXPECT_TRUE(server.wait_for_log("PRINT OK -> " + printer.address()));
}

TEST_F(ServerTest, InterruptStopsGracefullyAfterOpenRequests) {
    LatePrinter printer;
    auto& server = start({{"QUORVEL_PRINTER_IP", printer.address()}});
    HttpConnection idle(server.port(), server.tls());
    EXPECT_EQ(idle.request("GET", "/").status, 200);

    HttpConnection busy(server.port(), server.tls());
    busy.send("POST", NATIVE, LONG_JOB);
    ASSERT_TRUE(server.wait_for_log("PRINT request (native Epson)"));
    server.signal(SIGINT);
    ASSERT_TRUE(server.wait_for_log("Shutting down"));
    EXPECT_EQ(printer.read_all().size(), LONG_JOB_SIZE);
    HttpReply reply = busy.receive();
    EXPECT_EQ(reply.body, SUCCESS_ENVELOPE);
    EXPECT_EQ(reply.header("Connection"), "close");

    RunResult result = server.wait();
    EXPECT_EQ(result.status, 0);
    const auto lines = log_messages(result.err);
    const int down = find_message(lines, "[INFO] Shutting down");
    const int ok = find_message(lines, "[INFO] PRINT OK -> ", down);
    const int clean = find_message(lines, "[INFO] Server shut down cleanly.", ok);
    ASSERT_GE(clean, 0) << result.err;
    EXPECT_EQ(lines.back(), "[INFO] QuorvelEPOSPrinter STOPPED");
    EXPECT_FALSE(fs::exists(dir_.file("crash.log")));
}

TEST_F(ServerTest, SecondInterruptEndsTheWaitAtOnce) {
    FakePrinter black_hole(FakePrinter::Mode::drops_packets);
    auto& server = start({{"QUORVEL_PRINTER_IP", black_hole.address()}});
    std::thread client([&] {
        try {
            request("POST", NATIVE, FEED_AND_CUT);
        } catch (...) {
            // The connection ends without an answer.
        }
    });
    ASSERT_TRUE(server.wait_for_log("PRINT request (native Epson)"));
    server.signal(SIGINT);
    ASSERT_TRUE(server.wait_for_log("Shutting down"));
    server.signal(SIGINT);
    RunResult result = server.wait();
    client.join();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("[INFO] Server shut down cleanly."), std::string::npos);
    // The stuck job was not waited for: it would have failed after 5 s.
    EXPECT_EQ(result.err.find("PRINT FAILED"), std::string::npos);
}

TEST_F(ServerTest, PortInUseEndsWithStatusOneAndNoCrashLog) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    ServerProcess server(dir_, {}, port);
    RunResult result = server.wait();
    ::close(fd);
    EXPECT_EQ(result.status, 1);
    const auto lines = log_messages(result.err);
    const int listening = find_message(lines, "[INFO] LISTENING on https://0.0.0.0:" + std::to_string(port) +
                                                  " (TLS enabled)");
    ASSERT_GE(listening, 0) << result.err;
    EXPECT_GE(find_message(lines, "[ERROR] Cannot listen on 0.0.0.0:" + std::to_string(port) + ": ", listening), 0);
    EXPECT_EQ(lines.back(), "[INFO] QuorvelEPOSPrinter STOPPED");
    EXPECT_EQ(result.err.find("SERVER FAILED"), std::string::npos);
    EXPECT_EQ(result.err.find("CRASHED"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_.file("crash.log")));
}

TEST_F(ServerTest, UnusableSettingsEndTheStartBeforeListening) {
    struct Case {
        const char* name;
        ServerProcess::Env env;
        bool remove_capabilities;
    } cases[] = {
        {"print width not a number", {{"QUORVEL_PRINT_WIDTH", "512px"}}, false},
        {"print width empty", {{"QUORVEL_PRINT_WIDTH", ""}}, false},
        {"capability database missing", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallDir dir;
        if (c.remove_capabilities) fs::remove(dir.file("resources/capabilities_win.json"));
        ServerProcess server(dir, c.env);
        RunResult result = server.wait();
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.err.find("QuorvelEPOSPrinter CRASHED - unhandled exception:"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("LISTENING"), std::string::npos);
        EXPECT_EQ(result.err.find("SERVER FAILED"), std::string::npos);
        EXPECT_TRUE(fs::exists(dir.file("crash.log")));
    }
}

TEST_F(ServerTest, UnusableKeyFailsTheStartThroughTheCrashGuard) {
    ASSERT_EQ(run_exe(dir_, {"--regen-cert"}).status, 0);
    dir_.write("key.pem", "this is not a key\n");
    ServerProcess server(dir_);
    RunResult result = server.wait();
    EXPECT_EQ(result.status, 0);
    const auto lines = log_messages(result.err);
    const std::string port = std::to_string(server.configured_port());
    const int listening = find_message(lines, "[INFO] LISTENING on https://0.0.0.0:" + port);
    ASSERT_GE(listening, 0) << result.err;
    const int failed = find_message(lines, "[ERROR] SERVER FAILED to start on port " + port + ": OSError: ",
                                    listening);
    ASSERT_GE(failed, 0) << result.err;
    EXPECT_GE(find_message(lines, "[ERROR] QuorvelEPOSPrinter CRASHED", failed), 0);
    EXPECT_EQ(result.err.find("Server shut down cleanly."), std::string::npos);
    EXPECT_TRUE(fs::exists(dir_.file("crash.log")));
}

TEST_F(ServerTest, PlainHttpWhenNoCertificateCanBeMade) {
    // A certificate path that cannot be written: no certificate, no TLS.
    fs::create_directories(dir_.file("cert.pem") / "blocked");
    auto& server = start();
    ASSERT_FALSE(server.tls());
    EXPECT_NE(server.err().find("[ERROR] LISTENING on http://0.0.0.0:" + std::to_string(server.configured_port()) +
                                " - TLS DISABLED. Odoo's native Epson printer needs HTTPS, so printing will "
                                "fail.\n"),
              std::string::npos)
        << server.err();
    EXPECT_EQ(request("GET", "/").status, 200);
}

}  // namespace
}  // namespace quorvel::testing
