// Delivery turns: deliveries in flight are bounded per printer and per client
// address, addresses take turns at a printer, a job that gets no turn in
// time is refused as busy, and nothing is left counted once jobs are done.
// Then the service: a printer that never answers holds up only its own jobs.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange unincluded

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "epos/capabilities.h"
#include "service/delivery_turns.h"
#include "service/index.h"
#include "service/worker_pool.h"
#include "support/epos_fixtures.h"
#include "support/fake_printer.h"
#include "support/http_client.h"
#include "support/in_process_server.h"

namespace quorvel {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// A job asking for a turn: it holds the turn until the test drops it.
struct Job {
    std::string printer, client;
    std::optional<DeliveryTurns::Turn> turn;
    std::atomic<bool> granted{false};
    bool refused = false;
};

net::awaitable<void> take_turn(DeliveryTurns& turns, std::shared_ptr<Job> job, std::vector<Job*>* order) {
    try {
        job->turn.emplace(co_await turns.take(job->printer, job->client));
        if (order) order->push_back(job.get());
        job->granted = true;
    } catch (const BusyError&) {
        job->refused = true;
    }
}

// Runs what is ready on `io` (a loop that ran out of work must be restarted).
void settle(net::io_context& io) {
    io.restart();
    io.poll();
}

std::shared_ptr<Job> ask(net::io_context& io, DeliveryTurns& turns, std::string printer, std::string client,
                         std::vector<Job*>* order = nullptr) {
    auto job = std::make_shared<Job>();
    job->printer = std::move(printer);
    job->client = std::move(client);
    net::co_spawn(io, take_turn(turns, job, order), net::detached);
    settle(io);
    return job;
}

// Ends held turns until every job has had one; false if some never did.
bool serve_all(net::io_context& io, const std::vector<std::shared_ptr<Job>>& jobs) {
    for (int round = 0; round < 100; ++round) {
        settle(io);
        bool all = true;
        for (const auto& job : jobs) {
            if (!job->granted) all = false;
            job->turn.reset();
        }
        if (all) return true;
    }
    return false;
}

TEST(DeliveryTurns, InFlightStaysWithinThePrinterAndClientBounds) {
    // Two per printer, three per client.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> asks;  // printer, client
        std::size_t granted;
    };
    const Case cases[] = {
        {"one client, one printer", {{"P", "A"}, {"P", "A"}, {"P", "A"}, {"P", "A"}}, 2},
        {"clients of their own, one printer", {{"P", "A"}, {"P", "B"}, {"P", "C"}}, 2},
        {"one client, printers of their own", {{"P", "A"}, {"Q", "A"}, {"R", "A"}, {"S", "A"}}, 3},
        {"a full client leaves room for another at the same printer",
         {{"P", "A"}, {"P", "A"}, {"Q", "A"}, {"Q", "A"}, {"Q", "B"}},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryTurns turns(2, 3, 60s);
        net::io_context io;
        std::vector<std::shared_ptr<Job>> jobs;
        for (const auto& [printer, client] : c.asks) jobs.push_back(ask(io, turns, printer, client));
        std::size_t granted = 0;
        for (const auto& job : jobs) granted += job->granted ? 1 : 0;
        EXPECT_EQ(granted, c.granted);
        EXPECT_EQ(turns.waiting(), c.asks.size() - c.granted);
        // Nor does a job that asks without waiting get past the bounds.
        EXPECT_FALSE(turns.try_take(c.asks.back().first, c.asks.back().second).has_value());
        for (const char* printer : {"P", "Q", "R", "S"}) EXPECT_LE(turns.in_flight_to(printer), 2u);
        for (const char* client : {"A", "B", "C"}) EXPECT_LE(turns.in_flight_from(client), 3u);
        // Turns ended hand over to the waiting jobs, and the tables empty.
        EXPECT_TRUE(serve_all(io, jobs));
        EXPECT_EQ(turns.entries(), 0u);
    }
}

TEST(DeliveryTurns, AddressesTakeTurnsAtAPrinterThatTakesOneJob) {
    DeliveryTurns turns(1, 8, 60s);
    net::io_context io;
    std::vector<Job*> order;
    auto a1 = ask(io, turns, "P", "A", &order);
    auto a2 = ask(io, turns, "P", "A", &order);
    auto a3 = ask(io, turns, "P", "A", &order);
    auto b1 = ask(io, turns, "P", "B", &order);
    auto c1 = ask(io, turns, "P", "C", &order);
    ASSERT_TRUE(serve_all(io, {a1, a2, a3, b1, c1}));
    const std::vector<Job*> expected = {a1.get(), b1.get(), c1.get(), a2.get(), a3.get()};
    EXPECT_EQ(order, expected);
}

TEST(DeliveryTurns, TheAddressWithFewerInFlightGoesBeforeOneServedLongerAgo) {
    DeliveryTurns turns(3, 8, 60s);
    net::io_context io;
    auto a1 = ask(io, turns, "P", "A");
    auto a2 = ask(io, turns, "P", "A");
    auto b1 = ask(io, turns, "P", "B");
    auto a3 = ask(io, turns, "P", "A");
    auto b2 = ask(io, turns, "P", "B");
    b1->turn.reset();  // B: none in flight, A: two
    settle(io);
    EXPECT_TRUE(b2->granted);
    EXPECT_FALSE(a3->granted);
    EXPECT_TRUE(serve_all(io, {a1, a2, a3, b2}));
}

TEST(DeliveryTurns, AJobWithoutATurnInTimeIsBusyAndLeavesNothingCounted) {
    DeliveryTurns turns(1, 1, 20ms);
    net::io_context io;
    auto held = ask(io, turns, "P", "A");
    auto same_printer = ask(io, turns, "P", "B");  // the printer's bound
    auto same_client = ask(io, turns, "Q", "A");   // the client's bound
    io.restart();
    io.run_for(200ms);
    EXPECT_TRUE(held->granted);
    EXPECT_TRUE(same_printer->refused);
    EXPECT_TRUE(same_client->refused);
    EXPECT_EQ(turns.waiting(), 0u);
    held->turn.reset();
    EXPECT_EQ(turns.entries(), 0u);
    // The refusals took nothing: the next job goes at once.
    auto next = ask(io, turns, "P", "B");
    EXPECT_TRUE(next->granted);
}

TEST(DeliveryTurns, AJobWhoseLoopEndsWhileItWaitsLeavesNothingCounted) {
    DeliveryTurns turns(1, 8, 60s);
    net::io_context holder;
    auto held = ask(holder, turns, "P", "A");
    {
        net::io_context gone;
        ask(gone, turns, "P", "B");
        ask(gone, turns, "P", "B");
        EXPECT_EQ(turns.waiting(), 2u);
    }
    EXPECT_EQ(turns.waiting(), 0u);
    held->turn.reset();
    EXPECT_EQ(turns.entries(), 0u);
}

TEST(DeliveryTurns, ATurnEndedOnAnotherThreadWakesTheWaitingJobOnItsOwnLoop) {
    DeliveryTurns turns(1, 8, 60s);
    net::io_context io;
    auto held = ask(io, turns, "P", "A");
    auto waiting = ask(io, turns, "P", "B");
    ASSERT_FALSE(waiting->granted);
    auto guard = net::make_work_guard(io);
    io.restart();
    std::thread loop([&] { io.run(); });
    held->turn.reset();  // on this thread, not the waiter's loop
    for (int i = 0; i < 1000 && !waiting->granted; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(waiting->granted);
    EXPECT_EQ(turns.in_flight_to("P"), 1u);
    guard.reset();
    loop.join();
    waiting->turn.reset();
    EXPECT_EQ(turns.entries(), 0u);
}

// The service: jobs for a printer that drops connection attempts, more than
// its share, from one address; receipts for a live printer, from a till and
// from that same address, print at once all the same.
TEST(DeliveryTurnsInService, ADeadPrinterHoldsUpOnlyItsOwnJobs) {
    namespace fs = std::filesystem;
    using testing::FakePrinter;
    capabilities::load_from(fs::path(QUORVEL_SOURCE_DIR) / "resources");
    FakePrinter dead(FakePrinter::Mode::drops_packets);
    FakePrinter live;
    WorkerPool pool;
    const http::App app = index::build_app(pool);
    testing::InProcessServer server(app, false);
    const std::string FLOOD = "127.0.0.3", TILL = "127.0.0.4";
    const std::string document = testing::epos_document("<text>x</text>");
    auto route = [](const std::string& printer) { return "/" + printer + "/cgi-bin/epos/service.cgi"; };

    constexpr std::size_t STUCK = MAX_IN_FLIGHT_PER_PRINTER + 8;
    std::atomic<int> answered{0};
    std::vector<testing::HttpReply> replies(STUCK);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < STUCK; ++i)
        clients.emplace_back([&, i] {
            testing::HttpConnection c(server.port(), false, "127.0.0.1", FLOOD);
            replies[i] = c.request("POST", route(dead.address()), document);
            ++answered;
        });
    DeliveryTurns& turns = delivery_turns();
    for (int i = 0; i < 1000 && turns.waiting() < STUCK - MAX_IN_FLIGHT_PER_PRINTER; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(turns.in_flight_to(dead.address()), MAX_IN_FLIGHT_PER_PRINTER);
    EXPECT_EQ(turns.waiting(), STUCK - MAX_IN_FLIGHT_PER_PRINTER);

    for (const std::string& from : {TILL, FLOOD}) {
        testing::HttpConnection till(server.port(), false, "127.0.0.1", from);
        EXPECT_EQ(till.request("POST", route(live.address()), document).status, 200) << from;
        EXPECT_TRUE(live.wait_for_job(1s).has_value()) << from;
    }
    testing::HttpConnection till(server.port(), false, "127.0.0.1", TILL);
    EXPECT_EQ(till.request("GET", "/test-print/" + live.address()).status, 200);
    // A margin, not an event: the dead printer's jobs end only after its 5 s
    // connect time-out, and the receipts above take a small part of that.
    EXPECT_EQ(answered.load(), 0) << "the dead printer's jobs had already ended";
    EXPECT_EQ(turns.in_flight_to(dead.address()), MAX_IN_FLIGHT_PER_PRINTER);

    for (auto& t : clients) t.join();
    int timed_out = 0;
    for (const auto& reply : replies) {
        // Timed out at the printer, or refused as busy while waiting for a turn.
        if (reply.status == 500) {
            EXPECT_NE(reply.body.find("timed out"), std::string::npos) << reply.body;
            ++timed_out;
        } else {
            EXPECT_EQ(reply.status, 503) << reply.body;
            EXPECT_EQ(reply.header("Retry-After"), "5");
        }
    }
    EXPECT_GE(timed_out, static_cast<int>(MAX_IN_FLIGHT_PER_PRINTER));
    EXPECT_EQ(turns.entries(), 0u);
}

}  // namespace
}  // namespace quorvel
