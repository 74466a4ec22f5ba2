// Hostile requests against the running service, plain and TLS: requests
// built to end it, to grow its memory, to be read two ways, to print where
// they should not or to write log lines of their own. After each one the
// service must still answer, print the next job byte-exact and hold no more
// descriptors than before.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/epos_fixtures.h"
#include "support/http_client.h"
#include "support/printing_service.h"
#include "support/proc_stats.h"

namespace quorvel::testing {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// One connection that writes raw request bytes and reads whatever comes back
// until the service closes it; plain or TLS.
class RawClient {
public:
    RawClient(int port, bool tls) : socket_(ioc_) {
        socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(port)));
        // A guard against a hung test, not a measurement.
        timeval limit{20, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (tls) {
            context_.set_verify_mode(net::ssl::verify_none);
            tls_.emplace(socket_, context_);
            tls_->handshake(net::ssl::stream_base::client);
        }
    }

    // False when the service stopped taking bytes (it may have answered and
    // closed first, which read_all() then shows).
    bool write(const std::string& bytes) {
        boost::system::error_code ec;
        if (tls_) {
            net::write(*tls_, net::buffer(bytes), ec);
        } else {
            net::write(socket_, net::buffer(bytes), ec);
        }
        return !ec;
    }

    // Everything up to the end of the connection; `closed` is false when it
    // was still open after the guard time.
    std::string read_all(bool& closed) {
        std::string got;
        char buf[16384];
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = tls_ ? tls_->read_some(net::buffer(buf), ec)
                                       : socket_.read_some(net::buffer(buf), ec);
            got.append(buf, n);
            if (!ec) continue;
            closed = ec != net::error::would_block && ec != net::error::try_again &&
                     ec != net::error::timed_out;
            end_ = ec;
            return got;
        }
    }

    // What one read brings; empty when the connection ended or the guard
    // time passed.
    std::string read_some() {
        char buf[16384];
        boost::system::error_code ec;
        const std::size_t n = tls_ ? tls_->read_some(net::buffer(buf), ec) : socket_.read_some(net::buffer(buf), ec);
        return std::string(buf, n);
    }

    // Over TLS, whether the service ended with close_notify (as read_all()
    // found it) rather than cutting the connection.
    bool cut_without_close_notify() const { return end_ == net::ssl::error::stream_truncated; }

private:
    net::io_context ioc_;
    net::ssl::context context_{net::ssl::context::tls_client};
    tcp::socket socket_;
    std::optional<net::ssl::stream<tcp::socket&>> tls_;
    boost::system::error_code end_;
};

int status_lines(const std::string& answer) {
    return count_of(answer, "HTTP/1.1 ") + count_of(answer, "HTTP/1.0 ");
}

struct Hostile {
    const char* name;
    // The request bytes, given the fake printer's address (requests that try
    // to print name it, so a fault shows on paper).
    std::function<std::string(const std::string& printer)> bytes;
    const char* answer_begins;  // the first status line
    int answers = 1;            // status lines in all (a 100 Continue counts)
    // The most the service's peak memory may grow by; 0 leaves it unchecked.
    long max_growth_kb = 8 * 1024;
    const char* holds = nullptr;  // text the answer must hold (a failure envelope's message)
};

const std::string CHUNKED_POST = "POST /cgi-bin/epos/service.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n";

std::string with_coding(const std::string& coding, const std::string& body) {
    return "POST /cgi-bin/epos/service.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " +
           coding + "\r\n\r\n" + body;
}

std::string trailer_flood() {
    std::string bytes = CHUNKED_POST + "2\r\nhi\r\n0\r\n";
    for (int i = 0; i < 140; ++i) bytes += "X-T" + std::to_string(i) + ": " + std::string(60000, 'a') + "\r\n";
    return bytes + "\r\n";
}

std::string chunked_body(std::size_t size) {
    std::string bytes = CHUNKED_POST;
    const std::size_t step = 1 << 20;
    for (std::size_t at = 0; at < size; at += step) {
        const std::size_t n = std::min(step, size - at);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        bytes += line + std::string(n, 'x') + "\r\n";
    }
    return bytes + "0\r\n\r\n";
}

std::string attributes(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=\"\"";
    return out;
}

std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    while (out.size() + unit.size() <= bytes) out += unit;
    return out;
}

std::string get_closing(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string post_closing(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `count` image elements (their sizes 0, so each is read as a file) holding `file`.
std::string pictures(int count, const std::string& file) {
    std::string elements;
    for (int i = 0; i < count; ++i) elements += "<image width=\"0\" height=\"0\">" + base64(file) + "</image>";
    return post_closing("/cgi-bin/epos/service.cgi", epos_document(elements + "<cut/>"));
}


// Refused requests keep the connection alive by default: the service must
// close it itself. Requests that are answered normally ask for the close.
const Hostile HOSTILE[] = {
    {"trailer field beyond the header limit",
     [](const std::string&) { return CHUNKED_POST + "2\r\nhi\r\n0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n"; },
     "HTTP/1.1 431"},
    {"8 MB of trailer fields", [](const std::string&) { return trailer_flood(); }, "HTTP/1.1 431"},
    {"32 MB chunk extension",
     [](const std::string&) { return CHUNKED_POST + "2;e=" + std::string(32 << 20, 'a') + "\r\nhi\r\n0\r\n\r\n"; },
     "HTTP/1.1 431"},
    {"short chunk extension and trailer still taken",
     [](const std::string&) {
         return "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                "Transfer-Encoding: chunked\r\n\r\n2;e=\"v\"\r\nhi\r\n0\r\nX-T: 1\r\n\r\n";
     },
     "HTTP/1.1 404"},
    {"gzip coding hiding a test print",
     [](const std::string& p) { return with_coding("gzip", get_closing("/test-print/" + p)); },
     "HTTP/1.1 400"},
    {"chunked not last",
     [](const std::string& p) {
         const std::string hidden = get_closing("/test-print/" + p);
         char size[16];
         std::snprintf(size, sizeof size, "%zx", hidden.size());
         return with_coding("chunked, identity", std::string(size) + "\r\n" + hidden + "\r\n0\r\n\r\n");
     },
     "HTTP/1.1 400"},
    {"unknown coding", [](const std::string&) { return with_coding("foo", "hi"); }, "HTTP/1.1 400"},
    {"chunked twice", [](const std::string&) { return with_coding("chunked, chunked", "0\r\n\r\n"); },
     "HTTP/1.1 400"},
    {"coding other than chunked before it",
     [](const std::string&) { return with_coding("gzip, chunked", "2\r\nhi\r\n0\r\n\r\n"); },
     "HTTP/1.1 501"},
    {"NUL in the test print address",
     [](const std::string& p) { return get_closing("/test-print/" + p + "%00.example"); },
     "HTTP/1.1 500"},
    {"NUL in the per-printer address",
     [](const std::string& p) {
         return post_closing("/" + p + "%00.example/cgi-bin/epos/service.cgi",
                             epos_document("<text>x</text><cut/>"));
     },
     "HTTP/1.1 500"},
    {"line break in the per-printer address",
     [](const std::string& p) {
         return post_closing("/" + p + "%0AFORGED%20[INFO]%20PRINTER%20OK/cgi-bin/epos/service.cgi",
                             epos_document("<text>x</text><cut/>"));
     },
     "HTTP/1.1 500"},
    {"line break in the test print address",
     [](const std::string& p) { return get_closing("/test-print/" + p + "%0D%0AFORGED"); },
     "HTTP/1.1 500"},
    {"line break in a document's error",
     [](const std::string&) {
         return post_closing("/cgi-bin/epos/service.cgi",
                             epos_document(R"(<image width="8&#10;FORGED" height="1">AA==</image>)"));
     },
     "HTTP/1.1 200"},
    {"HTTP/1.0 asking to continue",
     [](const std::string&) {
         return "POST /nowhere HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello";
     },
     "HTTP/1.0 404"},
    {"HTTP/1.1 asking to continue",
     [](const std::string&) {
         return "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello";
     },
     "HTTP/1.1 100 Continue", 2},
    {"chunked body one byte past 16 MiB", [](const std::string&) { return chunked_body((16 << 20) + 1); },
     "HTTP/1.1 413", 1, 0},
    // A 32 kB file each, one dot wide and 16,777,216 rows: decoding them all
    // took seconds of processor time and the job still answered success.
    {"twenty PNGs of 1 x 16,777,216 pixels",
     [](const std::string&) { return pictures(20, make_deflated_png({.width = 1, .height = 1 << 24, .colour_type = 0})); },
     "HTTP/1.1 200", 1, 8 * 1024, "Too much image decoding"},
    // 130 kB each, 256 MB each to decode at full depth.
    {"eight 16-bit RGBA PNGs of 4096 x 4096",
     [](const std::string&) { return pictures(8, make_deflated_png({.width = 4096, .height = 4096, .depth = 16})); },
     "HTTP/1.1 200", 1, 8 * 1024, "Too much image decoding"},
    // Documents that cost the parser or the job far more than they weigh.
    {"element carrying 65 attributes",
     [](const std::string&) {
         return post_closing("/cgi-bin/epos/service.cgi", epos_document("<text" + attributes(65) + ">x</text>"));
     },
     "HTTP/1.1 200", 1, 8 * 1024, "An element carries more than 64 attributes"},
    {"element carrying 40,000 attributes, per-printer route",
     [](const std::string& p) {
         return post_closing("/" + p + "/cgi-bin/epos/service.cgi",
                             epos_document("<text" + attributes(40000) + ">x</text>"));
     },
     "HTTP/1.1 500", 1, 8 * 1024, "An element carries more than 64 attributes"},
    {"16 MiB of elements",
     [](const std::string&) {
         return post_closing("/cgi-bin/epos/service.cgi", epos_document(repeated("<a/>", (16 << 20) - 200)));
     },
     "HTTP/1.1 200", 1, 64 * 1024, "Document holds more than 50000 elements"},
    {"an entity multiplying elements",
     [](const std::string&) {
         return post_closing("/cgi-bin/epos/service.cgi",
                             "<!DOCTYPE s:Envelope [<!ENTITY e \"" + repeated("<a/>", 100) + "\">]>" +
                                 epos_document(repeated("&e;", 1 << 20)));
     },
     "HTTP/1.1 200", 1, 8 * 1024, "Entity 'e' expands to markup"},
    {"text past the job limit",
     [](const std::string&) {
         return post_closing("/cgi-bin/epos/service.cgi",
                             epos_document("<feed line=\"67108800\"/><text>" + std::string(100, 'x') + "</text>"));
     },
     "HTTP/1.1 200", 1, 0, "Print job too large: more than 67108864 bytes"},
};

class HostileRequests : public ::testing::TestWithParam<bool>, protected PrintingService {
protected:
    void SetUp() override { start(GetParam()); }
};

TEST_P(HostileRequests, EachIsAnsweredAloneAndTheServiceGoesOn) {
    for (const auto& hostile : HOSTILE) {
        SCOPED_TRACE(hostile.name);
        const std::size_t connections = printer_.connections();
        const long peak_before = status_kb(pid_, "VmHWM");
        bool closed = false;
        bool cut = false;
        std::string answer;
        {
            RawClient client(server_->port(), GetParam());
            client.write(hostile.bytes(printer_.address()));
            answer = client.read_all(closed);
            cut = client.cut_without_close_notify();
        }
        EXPECT_EQ(answer.rfind(hostile.answer_begins, 0), 0u) << answer.substr(0, 300);
        EXPECT_EQ(status_lines(answer), hostile.answers) << answer.substr(0, 300);
        if (hostile.holds) {
            EXPECT_NE(answer.find("success=\"false\" code=\"500\" message=\"" + std::string(hostile.holds)),
                      std::string::npos)
                << answer.substr(0, 600);
        }
        EXPECT_TRUE(closed) << "the connection was still open";
        EXPECT_FALSE(cut) << "the answer ended without close_notify";
        EXPECT_EQ(answer.find('\0'), std::string::npos) << "a NUL byte in the answer";
        EXPECT_EQ(printer_.connections(), connections) << "the request printed";
        if (MEMORY_IS_THE_SERVICES_OWN && hostile.max_growth_kb > 0) {
            EXPECT_LE(status_kb(pid_, "VmHWM") - peak_before, hostile.max_growth_kb);
        }
        expect_recovered();
        EXPECT_EQ(server_->err().find("\nFORGED"), std::string::npos) << "a forged log line";
        if (HasFailure()) break;
    }
    EXPECT_EQ(count_of(server_->err(), "SERVER FAILED"), 0);
}

TEST_P(HostileRequests, BodyPastTheLimitIsAnsweredEveryTime) {
    // The whole body is sent before the answer is read, as simple clients do,
    // and many of them give up at a failed write: the service must take the
    // bytes it does not want until the client has read its answer.
    const std::string request = post_closing("/cgi-bin/epos/service.cgi", std::string((16 << 20) + 1, 'x'));
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        RawClient client(server_->port(), GetParam());
        EXPECT_TRUE(client.write(request)) << "the connection was reset while the body was sent";
        bool closed = false;
        const std::string answer = client.read_all(closed);
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
        EXPECT_FALSE(client.cut_without_close_notify()) << "the answer ended without close_notify";
    }
    expect_recovered();
}

// Long targets over one keep-alive connection, each worth a log line: the
// lines stay short, so the log keeps its start-up banner and every earlier
// line instead of rotating them all away.
TEST_P(HostileRequests, LongTargetsCannotWipeTheLog) {
    const auto log_before = std::filesystem::file_size(dir_.file("quorvel.log"));
    const std::string get = "GET /" + std::string(60000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    constexpr int REQUESTS = 400;
    bool closed = false;
    std::string answer;
    {
        RawClient client(server_->port(), GetParam());
        // Ten at a time, their answers read before the next ten are sent.
        constexpr int BATCH = 10;
        for (int sent = 0; sent < REQUESTS; sent += BATCH) {
            std::string batch;
            for (int i = 0; i < BATCH; ++i) batch += get;
            ASSERT_TRUE(client.write(batch));
            while (count_of(answer, "HTTP/1.1 404") < sent + BATCH) {
                const std::string got = client.read_some();
                ASSERT_FALSE(got.empty()) << "the connection ended after " << count_of(answer, "HTTP/1.1 404");
                answer += got;
            }
        }
        client.write(get_closing("/" + std::string(60000, 'b')));
        answer += client.read_all(closed);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(count_of(answer, "HTTP/1.1 404"), REQUESTS + 1);
    ASSERT_TRUE(server_->wait_for_log("/" + std::string(255, 'b') + "...[cut, 60001 bytes in all] HTTP/1.1\" 404"));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("quorvel.log.1")));
    const std::string log = dir_.read("quorvel.log");
    EXPECT_EQ(log.find(std::string(70, '=')), log.find(" [INFO] ") + 8) << "the banner is not the log's start";
    // An access line is the client's address, the cut target and the status.
    const auto grown = std::filesystem::file_size(dir_.file("quorvel.log")) - log_before;
    EXPECT_LT(grown, (REQUESTS + 1) * 400u);
    RecordProperty("log_bytes_per_request", static_cast<int>(grown / (REQUESTS + 1)));
    expect_recovered();
}

TEST_P(HostileRequests, StopDoesNotWaitForConnectionsInAnyState) {
    // One connection that sent nothing, one stopped in the middle of a
    // request line, and over TLS one stopped in the middle of its hello.
    RawClient silent(server_->port(), false);
    RawClient midway(server_->port(), false);
    midway.write(GetParam() ? std::string("\x16\x03\x01\x00\xc0\x01\x00\x00", 8) : "GET / HT");
    std::this_thread::sleep_for(200ms);  // lets the service take both in
    const auto asked = std::chrono::steady_clock::now();
    server_->signal(SIGINT);
    // Well below the 30 s read and handshake time-outs.
    EXPECT_TRUE(server_->wait_for_log("QuorvelEPOSPrinter STOPPED", 1, 10s)) << server_->err();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    RecordProperty("stop_ms", static_cast<int>(took.count()));
    const RunResult result = server_->wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("Server shut down cleanly."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Both, HostileRequests, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace quorvel::testing
