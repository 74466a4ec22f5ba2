// Request bodies in memory across all connections stay within the budget:
// a body that does not fit is refused with 503 and Retry-After, small bodies
// keep the budget's last part for themselves, room comes back as bodies are
// answered; and a flood of large bodies against the service leaves its
// memory bounded while a receipt from another client still prints.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange unincluded

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/body_budget.h"
#include "support/epos_fixtures.h"
#include "support/fake_printer.h"
#include "support/http_client.h"
#include "support/in_process_server.h"
#include "support/install_dir.h"
#include "support/proc_stats.h"
#include "support/raw_socket.h"
#include "support/server_process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::MiB;

std::string chunked(const std::string& body) {
    std::string out = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
        const auto piece = body.substr(at, 64 * 1024);
        out += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

const std::string EXPECT_CONTINUE = "Expect: 100-continue\r\n";

TEST(BodyBudget, LargeBodiesLeaveRoomForSmallOnesAndRoomComesBack) {
    http::App app;
    app.add_route(http::Verb::post, "/echo", [](http::Request& req) -> boost::asio::awaitable<http::Response> {
        co_return http::text_response(200, "application/octet-stream", req.message.body());
    });
    http::ServerSettings settings;
    settings.body_budget = 8 * MiB;  // large bodies: 7 MiB in all; the last one is for small ones
    InProcessServer server(app, false, settings);
    const std::string six = patterned_bytes(6 * MiB, 1), two = patterned_bytes(2 * MiB, 2),
                      small = patterned_bytes(MiB / 2, 3);

    // Let in, and half sent: its 6 MiB are held while the rest comes.
    HttpConnection holder(server.port(), false);
    holder.write_raw(echo_request_head(six.size(), EXPECT_CONTINUE));
    ASSERT_EQ(holder.receive().status, 100);
    holder.write_raw(six.substr(0, 3 * MiB));

    {
        // Another large body does not fit: refused before it is sent.
        HttpConnection c(server.port(), false);
        c.write_raw(echo_request_head(two.size(), EXPECT_CONTINUE));
        const HttpReply reply = c.receive();
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.header("Retry-After"), "5");
    }
    {
        // Nor a chunked one, once it has grown past the room left.
        HttpConnection c(server.port(), false);
        c.write_raw(chunked(two));
        EXPECT_EQ(c.receive().status, 503);
    }
    // A small body still fits.
    EXPECT_TRUE(http_request(server.port(), false, "POST", "/echo", small).body == small);

    // Once the held body is answered, its room is free again.
    holder.write_raw(six.substr(3 * MiB));
    EXPECT_TRUE(holder.receive().body == six);
    {
        HttpConnection c(server.port(), false);
        c.write_raw(echo_request_head(two.size(), EXPECT_CONTINUE));
        ASSERT_EQ(c.receive().status, 100);
        c.write_raw(two);
        HttpReply r1 = c.receive();
        EXPECT_TRUE(r1.body == two) << r1.status << " " << r1.body.size();
        c.write_raw(chunked(two));
        HttpReply r2 = c.receive();
        EXPECT_TRUE(r2.body == two) << r2.status << " " << r2.body.size() << r2.body.substr(0, 100);
    }
}

const std::string SUCCESS_ENVELOPE =
    R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
    R"(<s:Body><response success="true" code="0"/></s:Body></s:Envelope>)";

long rss_mib(pid_t pid, const char* field) { return status_kb(pid, field) / 1024; }

// Several times the budget announced in bodies of 16 MiB, each sent but for
// its last MiB, so that the bodies let in are held until their time-out.
TEST(BodyFlood, MemoryStaysWithinTheBudgetAndOthersAreServed) {
    InstallDir dir;
    FakePrinter printer;
    fs::create_directories(dir.file("cert.pem") / "blocked");  // plain HTTP: the flood is cheap to send
    dir.write("printer_ip.txt", printer.address());
    ServerProcess server(dir, {{"QUORVEL_PRINTER_IP", std::nullopt}});
    ASSERT_TRUE(server.serving()) << server.err();
    const pid_t pid = pid_of(dir.exe());
    ASSERT_GT(pid, 0);
    const long before_mib = rss_mib(pid, "VmRSS");
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";  // peak := now

    constexpr int FLOOD = 64;
    constexpr std::size_t ANNOUNCED = 16 * MiB;
    static_assert(FLOOD * ANNOUNCED >= 4 * http::BODY_BUDGET);
    const std::string header = fmt::format(
        "POST /cgi-bin/epos/service.cgi HTTP/1.1\r\nHost: box\r\nOrigin: https://pos.test\r\n"
        "Content-Length: {}\r\n\r\n",
        ANNOUNCED);
    const std::string piece(MiB, '<');
    std::vector<std::unique_ptr<RawSocket>> flood;
    for (int i = 0; i < FLOOD; ++i) flood.push_back(std::make_unique<RawSocket>(server.port()));
    std::vector<std::thread> senders;
    for (auto& s : flood)
        senders.emplace_back([&s, &header, &piece] {
            if (!s->send(header)) return;
            for (std::size_t sent = 0; sent + MiB < ANNOUNCED; sent += MiB)
                if (!s->send(piece)) return;  // refused and closed: fine
        });
    for (auto& t : senders) t.join();

    // Meanwhile another client's receipt prints, and the home page comes.
    const HttpReply receipt = http_request(server.port(), false, "POST", "/cgi-bin/epos/service.cgi",
                                           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                                           "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">"
                                           "<text>during the flood</text><cut/></epos-print></s:Body></s:Envelope>");
    EXPECT_EQ(receipt.body, SUCCESS_ENVELOPE);
    const auto job = printer.wait_for_job();
    ASSERT_TRUE(job.has_value());
    EXPECT_NE(job->find("during the flood"), std::string::npos);
    EXPECT_EQ(http_request(server.port(), false, "GET", "/").status, 200);

    // Those not let in were told so at once; the others still wait for their last MiB.
    int refused = 0;
    for (auto& s : flood) {
        const std::string answer = s->arrived();
        if (answer.empty()) continue;
        EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos);
        ++refused;
    }
    EXPECT_GE(refused, FLOOD / 2);

    if (MEMORY_IS_THE_SERVICES_OWN) {
        const long peak_mib = rss_mib(pid, "VmHWM");
        RecordProperty("peak_resident_mib", static_cast<int>(peak_mib));
        EXPECT_LT(peak_mib, static_cast<long>(http::BODY_BUDGET / MiB) + 64) << "resident before: " << before_mib;
    }

    // Once the flood has gone, its memory goes back.
    flood.clear();
    if (MEMORY_IS_THE_SERVICES_OWN) {
        long now_mib = rss_mib(pid, "VmRSS");
        for (int i = 0; i < 100 && now_mib > before_mib + 32; ++i) {
            std::this_thread::sleep_for(100ms);
            now_mib = rss_mib(pid, "VmRSS");
        }
        EXPECT_LE(now_mib, before_mib + 32) << "resident before the flood: " << before_mib;
    }
    EXPECT_EQ(http_request(server.port(), false, "GET", "/").status, 200);
}

}  // namespace
}  // namespace quorvel::testing
