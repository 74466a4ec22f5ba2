// Cheap attacks on the memory of request bodies, from one device on the
// shop's network: connections that announce bodies and send nothing, idle
// keep-alive connections after large bodies, a chunked body beside what a
// connection kept, a body that stalls or trickles, many bodies from one
// address. Each must hold no more of the budget than it really sent, and a
// receipt from another till must print byte-exact meanwhile. When the
// attacking connections end, however they end, the budget is empty again.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange unincluded

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "epos/capabilities.h"
#include "service/body_budget.h"
#include "service/index.h"
#include "service/native_epos.h"
#include "service/worker_pool.h"
#include "support/epos_fixtures.h"
#include "support/fake_printer.h"
#include "support/http_client.h"
#include "support/in_process_server.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::MiB;

const std::string ATTACKER = "127.0.0.3";
const std::string TILL = "127.0.0.2";
// A reserve of 1 MiB for receipt-sized bodies, 2 MiB for each address.
constexpr std::size_t BUDGET = 8 * MiB;

std::string head(std::size_t length, const std::string& target = "/cgi-bin/epos/service.cgi") {
    return fmt::format("POST {} HTTP/1.1\r\nHost: box\r\nContent-Length: {}\r\n\r\n", target, length);
}

std::string chunks(std::size_t size) {
    std::string out;
    for (std::size_t at = 0; at < size; at += 40'000) {
        const std::size_t n = std::min<std::size_t>(40'000, size - at);
        out += fmt::format("{:x}\r\n", n) + std::string(n, 'c') + "\r\n";
    }
    return out;
}

struct Attackers {
    int port;
    bool tls;
    std::vector<std::unique_ptr<HttpConnection>> connections;

    HttpConnection& open() {
        connections.push_back(std::make_unique<HttpConnection>(port, tls, "127.0.0.1", ATTACKER));
        return *connections.back();
    }
};

// The service ends every attacking connection itself, well within the 30 s
// a request may take.
void dropped_by_the_service(Attackers& a) {
    for (auto& c : a.connections) EXPECT_TRUE(c->closed_within(15s)) << "still open";
}

void closed_by_the_attacker(Attackers& a) { a.connections.clear(); }

struct Attack {
    const char* name;
    // Opens the attacking connections and leaves them holding what they can.
    std::function<void(Attackers&)> start;
    // What the budget holds for them meanwhile.
    std::size_t least_held, most_held;
    std::function<void(Attackers&)> end;
};

const Attack ATTACKS[] = {
    {"32 connections announcing 1 MiB and sending nothing",
     [](Attackers& a) {
         for (int i = 0; i < 32; ++i) a.open().write_raw(head(MiB));
     },
     0, 32 * http::BODY_STEP, dropped_by_the_service},
    {"8 connections idling after a 1 MiB body each",
     [](Attackers& a) {
         for (int i = 0; i < 8; ++i) EXPECT_EQ(a.open().request("POST", "/nowhere", std::string(MiB, 'b')).status, 404);
     },
     0, 0, closed_by_the_attacker},
    {"a chunked body of 400,000 bytes after a 1 MiB body on the same connection",
     [](Attackers& a) {
         auto& c = a.open();
         EXPECT_EQ(c.request("POST", "/nowhere", std::string(MiB, 'b')).status, 404);
         c.write_raw("POST /nowhere HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks(400'000));
     },
     400'000, 3 * 400'000, closed_by_the_attacker},
    {"a body that stops after 100,000 bytes and then trickles",
     [](Attackers& a) { a.open().write_raw(head(MiB) + std::string(100'000, 'b')); },
     100'000, 131'072,
     [](Attackers& a) {
         bool taken = true;
         for (int i = 0; i < 30 && taken; ++i) {
             std::this_thread::sleep_for(500ms);
             taken = a.connections.front()->try_write_raw("b");
         }
         EXPECT_FALSE(taken) << "still taken after 15 s";
     }},
    {"8 bodies of 1 MiB from one address, each but for its last byte",
     [](Attackers& a) {
         for (int i = 0; i < 8; ++i) a.open().write_raw(head(MiB) + std::string(MiB - 1, 'b'));
     },
     MiB, BUDGET / http::CLIENT_SHARE, closed_by_the_attacker},
};

// The service's application on threads of the test process, printing to a
// fake printer, with a budget small enough to fill in a test.
class BodyAttacks : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { capabilities::load_from(fs::path(QUORVEL_SOURCE_DIR) / "resources"); }

    BodyAttacks() {
        app_ = index::build_app(pool_);
        add_server_routes(app_, fs::temp_directory_path().string(), pool_);
        http::ServerSettings settings;
        settings.body_budget = BUDGET;
        server_.emplace(app_, GetParam(), settings);
    }
    std::size_t held() const { return server_->body_bytes_held(); }

    void expect_receipt_prints() {
        const std::string text = "Receipt " + std::to_string(++receipts_);
        HttpConnection till(server_->port(), GetParam(), "127.0.0.1", TILL);
        const HttpReply reply = till.request("POST", "/cgi-bin/epos/service.cgi",
                                             epos_document("<text>" + text + "</text><cut/>"));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, SUCCESS_ENVELOPE);
        const auto job = printer_.wait_for_job();
        ASSERT_TRUE(job.has_value()) << "the printer got nothing";
        EXPECT_EQ(to_hex(*job), to_hex(from_hex(TEXT_START_HEX) + text + "\n" + from_hex(CUT_HEX)));
    }

    FakePrinter printer_;
    // Named before any thread of the service starts.
    const bool printer_named_ = ::setenv("QUORVEL_PRINTER_IP", printer_.address().c_str(), 1) == 0;
    WorkerPool pool_;
    http::App app_;
    std::optional<InProcessServer> server_;
    int receipts_ = 0;
};

TEST_P(BodyAttacks, HoldOnlyWhatTheySentAndReceiptsStillPrint) {
    for (const auto& attack : ATTACKS) {
        SCOPED_TRACE(attack.name);
        Attackers attackers{server_->port(), GetParam(), {}};
        attack.start(attackers);
        // Until the service has taken in what was sent.
        for (int i = 0; i < 500 && held() < attack.least_held; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
        EXPECT_GE(held(), attack.least_held);
        EXPECT_LE(held(), attack.most_held);

        expect_receipt_prints();

        attack.end(attackers);
        attackers.connections.clear();
        for (int i = 0; i < 500 && held() > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(held(), 0u) << "bytes of ended connections still counted";
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, BodyAttacks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace quorvel::testing
