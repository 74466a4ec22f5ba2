// Request bodies in memory across all connections stay within the budget:
// a body holds memory only as its bytes arrive, one address holds at most a
// quarter, a body that does not fit is refused with 503 and Retry-After,
// small bodies keep the budget's last part for themselves, room comes back
// as bodies are answered; and a flood of large bodies against the service
// leaves its memory bounded while a receipt from another client prints.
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

struct Take {
    const char* client;
    std::size_t bytes;
    bool receipt_sized;
    bool taken;
};

TEST(BodyBudget, LargeBodiesLeaveTheReserveAndOneClientItsQuarter) {
    http::BodyBudget budget(8 * MiB);  // a reserve of 1 MiB, 2 MiB for each client
    const Take takes[] = {
        {"a", 2 * MiB, false, true},     {"a", 1, true, false},           {"b", 2 * MiB, false, true},
        {"c", 2 * MiB, false, true},     {"d", MiB + 1, false, false},    {"d", MiB, false, true},
        {"e", 1, false, false},          {"e", MiB, true, true},          {"f", 1, true, false},
    };
    for (const auto& t : takes)
        EXPECT_EQ(budget.take(t.client, t.bytes, t.receipt_sized), t.taken) << t.client << " " << t.bytes;
    EXPECT_EQ(budget.in_use(), 8 * MiB);

    budget.give_back("a", 2 * MiB);
    EXPECT_EQ(budget.in_use(), 6 * MiB);
    EXPECT_EQ(budget.in_use_by("a"), 0u);
    EXPECT_FALSE(budget.take("a", 2 * MiB, false));
    EXPECT_TRUE(budget.take("a", MiB, true));
    EXPECT_EQ(budget.in_use_by("a"), MiB);
    EXPECT_TRUE(budget.could_take("f", MiB, true));
    EXPECT_FALSE(budget.could_take("f", MiB, false));
    EXPECT_FALSE(budget.could_take("a", MiB + 1, true));
}

// A body of known length is given room a step ahead of what has come, never
// the announced length at once; the bytes that came survive every move.
TEST(BodyBudget, SizedBodyGrowsWithWhatHasArrived) {
    http::BodyBudget budget;
    const std::size_t length = 1'000'000;
    const std::string sent = patterned_bytes(length, 7);
    std::vector<std::size_t> room_ends;
    {
        http::BodyAllowance allowance(budget, "till");
        std::string body;
        std::size_t received = 0;
        while (received < length) {
            ASSERT_TRUE(allowance.make_room(body, received, length));
            room_ends.push_back(body.size());
            // Room left: nothing grows.
            ASSERT_TRUE(allowance.make_room(body, body.size() - 1, length));
            EXPECT_EQ(room_ends.back(), body.size());
            EXPECT_EQ(allowance.bytes(), body.capacity());
            EXPECT_EQ(budget.in_use_by("till"), body.capacity());
            body.replace(received, body.size() - received, sent, received, body.size() - received);
            received = body.size();
        }
        EXPECT_TRUE(body == sent);
    }
    EXPECT_EQ(room_ends, (std::vector<std::size_t>{16384, 32768, 65536, 131072, 262144, 524288, 1'000'000}));
    EXPECT_EQ(http::BodyAllowance::most_held_for(length), 524288u + 1'000'000u);
    EXPECT_EQ(http::BodyAllowance::most_held_for(32768), 16384u + 32768u);
    EXPECT_EQ(http::BodyAllowance::most_held_for(16384), 16384u);
    EXPECT_EQ(budget.in_use(), 0u) << "a connection's allowance gives everything back when it ends";
}

TEST(BodyBudget, MovingToALargerBlockCountsBothBlocks) {
    http::BodyBudget budget(4 * MiB);  // 1 MiB for each client
    http::BodyAllowance allowance(budget, "till");
    std::string body;
    std::size_t received = 0;
    while (body.size() < 524288) {
        ASSERT_TRUE(allowance.make_room(body, received, 1'000'000));
        received = body.size();
    }
    // 512 KiB held and 1,000,000 bytes more while they move: past the 1 MiB.
    EXPECT_FALSE(allowance.make_room(body, received, 1'000'000));
    EXPECT_EQ(body.size(), 524288u);
    EXPECT_EQ(budget.in_use(), body.capacity());
    allowance.reset();
    EXPECT_EQ(budget.in_use(), 0u);
}

// A chunked body grows as std::string does, inside the parser: while it moves
// to a larger block both are counted, and afterwards only the one it holds.
TEST(BodyBudget, ChunkedBodyIsNeverUnderCounted) {
    http::BodyBudget budget;
    http::BodyAllowance allowance(budget, "till");
    std::string body;
    const std::string piece(40'000, 'x');
    while (body.size() < 400'000) {
        ASSERT_TRUE(allowance.hold_chunked(body, piece.size()));
        const std::size_t before = body.capacity();
        body += piece;
        const std::size_t held = before != body.capacity() && before > std::string().capacity()
                                     ? before + body.capacity()
                                     : body.capacity();
        EXPECT_GE(allowance.bytes(), held) << body.size();
        EXPECT_EQ(budget.in_use(), allowance.bytes());
    }
    ASSERT_TRUE(allowance.hold_chunked(body, 0));
    EXPECT_EQ(allowance.bytes(), body.capacity());

    http::BodyBudget small(MiB);  // 256 KiB for each client
    http::BodyAllowance refused(small, "till");
    std::string grown;
    while (refused.hold_chunked(grown, piece.size())) grown += piece;
    EXPECT_LE(small.in_use(), MiB / 4);
    EXPECT_GE(grown.size(), 80'000u);
}

// Holders: six large bodies, each from an address of its own and sent but
// for its last KiB, so that they hold their room while the test goes on. A
// body moving to its last block holds both: 6 MiB for one of 4 MiB; a
// chunked one grows as a string does, up to three times its size.
TEST(BodyBudget, LargeBodiesLeaveRoomForSmallOnesAndRoomComesBack) {
    http::App app;
    app.add_route(http::Verb::post, "/echo", [](http::Request& req) -> boost::asio::awaitable<http::Response> {
        co_return http::text_response(200, "application/octet-stream", req.message.body());
    });
    http::ServerSettings settings;
    // Large bodies: 28 MiB in all, the last 4 MiB are for small ones; 8 MiB
    // for each client address.
    settings.body_budget = 32 * MiB;
    InProcessServer server(app, false, settings);
    const std::string four = patterned_bytes(4 * MiB, 1), two = patterned_bytes(2 * MiB, 2),
                      small = patterned_bytes(MiB / 2, 3);

    std::vector<std::unique_ptr<HttpConnection>> holders;
    for (int i = 0; i < 6; ++i) {
        holders.push_back(std::make_unique<HttpConnection>(server.port(), false, "127.0.0.1",
                                                           "127.0.0.2" + std::to_string(i)));
        holders.back()->write_raw(echo_request_head(four.size()) + four.substr(0, four.size() - 1024));
        // One after another: bodies moving at once would hold more.
        const std::size_t held = 4 * MiB * holders.size();
        for (int wait = 0; wait < 300 && server.body_bytes_held() != held; ++wait) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(server.body_bytes_held(), held);
    }

    {
        // Another large body would not fit: refused before it is sent.
        HttpConnection c(server.port(), false, "127.0.0.1", "127.0.0.15");
        c.write_raw(echo_request_head(four.size(), EXPECT_CONTINUE));
        const HttpReply reply = c.receive();
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.header("Retry-After"), "5");
    }
    {
        // Nor a chunked one, once it has grown past a receipt's size.
        HttpConnection c(server.port(), false, "127.0.0.1", "127.0.0.15");
        c.write_raw(chunked(four));
        EXPECT_EQ(c.receive().status, 503);
    }
    {
        // A small body from another address still fits.
        HttpConnection c(server.port(), false, "127.0.0.1", "127.0.0.15");
        EXPECT_TRUE(c.request("POST", "/echo", small).body == small);
    }

    // Once held bodies are answered, their room is free again.
    for (int i : {0, 1}) {
        holders[i]->write_raw(four.substr(four.size() - 1024));
        EXPECT_TRUE(holders[i]->receive().body == four);
    }
    {
        HttpConnection c(server.port(), false, "127.0.0.1", "127.0.0.15");
        c.write_raw(echo_request_head(four.size(), EXPECT_CONTINUE));
        ASSERT_EQ(c.receive().status, 100);
        c.write_raw(four);
        HttpReply r1 = c.receive();
        EXPECT_TRUE(r1.body == four) << r1.status << " " << r1.body.size();
        c.write_raw(chunked(two));
        HttpReply r2 = c.receive();
        EXPECT_TRUE(r2.body == two) << r2.status << " " << r2.body.size() << r2.body.substr(0, 100);
    }
}

const std::string SUCCESS_ENVELOPE =
    R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
    R"(<s:Body><response success="true" code="0"/></s:Body></s:Envelope>)";

long rss_mib(pid_t pid, const char* field) { return status_kb(pid, field) / 1024; }

// Several times the budget announced in bodies of 16 MiB from one address,
// each sent but for its last MiB, so that the bodies let in are held until
// they stall; the receipt comes from a till of its own.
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
    HttpConnection till(server.port(), false, "127.0.0.1", "127.0.0.2");
    const HttpReply receipt = till.request("POST", "/cgi-bin/epos/service.cgi",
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
        // The flood's address holds at most its quarter of the budget.
        EXPECT_LT(peak_mib, static_cast<long>(http::BODY_BUDGET / http::CLIENT_SHARE / MiB) + 64)
            << "resident before: " << before_mib;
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
