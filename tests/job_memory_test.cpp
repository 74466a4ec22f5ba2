// Job memory: a job's buffer never outgrows its charge, an address holds at
// most its share, and the charge goes back when the job is dropped after its
// delivery, whether the delivery worked or not; past its share an address is
// answered busy while others print.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange unincluded

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "epos/quota.h"
#include "epos/epos_print.h"
#include "epos/job_memory.h"
#include "support/epos_fixtures.h"
#include "service/index.h"
#include "service/worker_pool.h"
#include "support/fake_printer.h"
#include "support/http_client.h"
#include "support/in_process_server.h"

namespace quorvel::epos {
namespace {

using namespace std::chrono_literals;
using testing::base64;
using testing::epos_document;
using testing::printer_80mm;

constexpr std::size_t STEP = JOB_MEMORY_FIRST_STEP;
constexpr std::size_t MiB = std::size_t{1} << 20;

// The buffer holds no more than was charged for it: its capacity and the
// terminator, checked after every growth, up to a job of exactly the limit.
TEST(JobCharge, TheBufferNeverHoldsMoreThanItsCharge) {
    struct Case {
        const char* name;
        std::vector<std::size_t> appends;
    };
    const Case cases[] = {
        {"small appends", {30, 3, 2, 1, 100, 7}},
        {"past the first step", {STEP - 10, 20, STEP, 3 * STEP}},
        {"a picture in one piece", {30, 5 * MiB, 7}},
        // Doubling from 40 MiB would pass the limit: the last step stops at it.
        {"up to the limit", {40 * MiB, 20 * MiB, 4 * MiB}},
    };
    JobMemory memory(JOB_MEMORY_BUDGET, JOB_MEMORY_SHARE, 0ms);
    for (const auto& c : cases) {
        JobCharge charge(memory, "10.0.0.1");
        std::string out;
        std::size_t total = 0;
        for (const std::size_t more : c.appends) {
            charge.make_room(out, more);
            ASSERT_GE(out.capacity(), out.size() + more) << c.name;
            out.append(more, 'x');
            total += more;
            EXPECT_EQ(out.capacity() + 1, charge.charged()) << c.name << " after " << total << " bytes";
            EXPECT_EQ(memory.in_use(), charge.charged()) << c.name;
        }
    }
    EXPECT_EQ(memory.in_use(), 0u);
}

TEST(JobCharge, PastTheJobLimitNothingIsChargedOrChanged) {
    JobMemory memory(JOB_MEMORY_BUDGET, JOB_MEMORY_SHARE, 0ms);
    JobCharge charge(memory, "10.0.0.1");
    std::string out(100, 'x');
    charge.make_room(out, 0);
    for (std::size_t more : {MAX_JOB_BYTES - 99, MAX_JOB_BYTES, SIZE_MAX})
        EXPECT_THROW(charge.make_room(out, more), ValueError) << more;
    EXPECT_EQ(out, std::string(100, 'x'));
    EXPECT_EQ(charge.charged(), STEP);
    EXPECT_EQ(memory.in_use(), STEP);
}

// Growing copies the bytes to a larger block: both blocks are held, and
// charged, until the copy is done.
TEST(JobCharge, TheOldBlockIsChargedWhileTheBytesMove) {
    // From 100 bytes in the first step (capacity STEP - 1) to 20,100: a step
    // of 2 * STEP - 1 bytes, 3 * STEP - 1 in use while the old block is held.
    for (const std::size_t capacity : {3 * STEP - 2, 3 * STEP - 1}) {
        JobMemory memory(capacity, JOB_MEMORY_SHARE, 0ms);
        JobCharge charge(memory, "10.0.0.1");
        std::string out;
        charge.make_room(out, 100);
        out.append(100, 'x');
        if (capacity < 3 * STEP - 1) {
            EXPECT_THROW(charge.make_room(out, 20000), BusyError);
            EXPECT_EQ(out.capacity(), STEP - 1);
        } else {
            charge.make_room(out, 20000);
            EXPECT_EQ(out.capacity(), 2 * STEP - 2);
        }
        EXPECT_EQ(out, std::string(100, 'x'));
    }
}

// Rendering with a charge: every kind of element grows the buffer only
// through it, and the output is the same bytes as without one.
TEST(JobCharge, ARenderedJobIsChargedForItsWholeBuffer) {
    std::string texts;
    for (int i = 0; i < 2000; ++i) texts += "<text>Line " + std::to_string(i) + " of the receipt</text>";
    const std::string picture = "<image width=\"512\" height=\"1000\">" + base64(std::string(64 * 1000, '\x55')) +
                                "</image>";
    const std::string documents[] = {
        texts,
        "<feed line=\"100000\"/>" + texts,
        picture + texts + "<cut/>",
        texts + picture + "<feed line=\"3\"/><cut/>",
    };
    JobMemory memory(JOB_MEMORY_BUDGET, JOB_MEMORY_SHARE, 0ms);
    for (const auto& body : documents) {
        const std::string xml = epos_document(body);
        JobCharge charge(memory, "10.0.0.1");
        const std::string out = render_epos(xml, 512, printer_80mm(), &charge);
        EXPECT_EQ(out, render_epos(xml, 512, printer_80mm()));
        EXPECT_GT(out.size(), STEP);
        EXPECT_EQ(out.capacity() + 1, charge.charged()) << out.size() << " bytes";
    }
}

TEST(JobMemory, AnAddressPastItsShareWaitsAndIsRefusedWhileOthersGetMemory) {
    JobMemory memory(8 * STEP, 2 * STEP, 50ms);
    std::optional<JobCharge> first(std::in_place, memory, "10.0.0.1");
    const JobCharge second(memory, "10.0.0.1");
    EXPECT_THROW(JobCharge third(memory, "10.0.0.1"), BusyError);
    EXPECT_NO_THROW(JobCharge other(memory, "10.0.0.2"));

    // Growing counts against the share as a new job does.
    std::string out;
    EXPECT_THROW(first->make_room(out, STEP + 1), BusyError);
    EXPECT_EQ(memory.in_use(), 2 * STEP);

    // Memory given back by the address's own job during the wait is taken.
    JobMemory patient(8 * STEP, 2 * STEP, 60s);
    std::optional<JobCharge> held(std::in_place, patient, "10.0.0.1");
    const JobCharge also_held(patient, "10.0.0.1");
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        held.reset();
    });
    EXPECT_NO_THROW(JobCharge waiting(patient, "10.0.0.1"));
    release.join();
}

TEST(JobMemory, WhenTheWholeBudgetIsTakenEveryAddressIsRefused) {
    JobMemory memory(3 * STEP, 2 * STEP, 20ms);
    std::optional<JobCharge> a(std::in_place, memory, "10.0.0.1");
    std::optional<JobCharge> b(std::in_place, memory, "10.0.0.2");
    const JobCharge c(memory, "10.0.0.3");
    EXPECT_THROW(JobCharge d(memory, "10.0.0.4"), BusyError);
    EXPECT_THROW(JobCharge again(memory, "10.0.0.2"), BusyError);
    // That refusal kept nothing of the address's share: it fits two jobs again.
    b.reset();
    a.reset();
    const JobCharge again(memory, "10.0.0.2");
    EXPECT_NO_THROW(JobCharge more(memory, "10.0.0.2"));
}

// Under its cap, one address's takes are served in the order they came: a
// job waiting to grow large is not passed over by the address's small first
// steps.
TEST(JobMemory, AnAddressIsServedInOrderUnderItsShare) {
    Quota shares(100, 10);
    std::optional<Quota::Lease> held = shares.take(8, "10.0.0.1", 0ms);
    std::thread large([&] { EXPECT_TRUE(shares.take(5, "10.0.0.1", 60s)); });
    std::this_thread::sleep_for(50ms);  // the large take is waiting
    EXPECT_FALSE(shares.take(2, "10.0.0.1", 50ms)) << "fits, but came after the large one";
    EXPECT_TRUE(shares.take(2, "10.0.0.2", 0ms)) << "another address does not wait in that line";
    held.reset();
    large.join();
    EXPECT_EQ(shares.in_use(), 0u);
}

// The process's job memory is charged while the job waits on its printer
// and empty once the job is done, printed or not.
TEST(JobMemory, TheChargeLastsUntilTheDeliveryEnds) {
    capabilities::load_from(QUORVEL_SOURCE_DIR "/resources");
    const std::string xml = epos_document("<text>Hi</text><feed line=\"4000000\"/><cut/>");

    testing::FakePrinter printer;
    parse_and_print_epos(printer.address(), xml, "10.0.0.1");
    EXPECT_EQ(printer.wait_for_job().value_or("").size(), 4000000u + 43);
    EXPECT_EQ(job_memory().in_use(), 0u) << "after a delivery";

    EXPECT_THROW(parse_and_print_epos(testing::free_loopback_address(), xml, "10.0.0.1"), NetworkError);
    EXPECT_EQ(job_memory().in_use(), 0u) << "after a refused connection";

    testing::FakePrinter stalled(testing::FakePrinter::Mode::stops_reading);
    std::thread job([&] { EXPECT_THROW(parse_and_print_epos(stalled.address(), xml, "10.0.0.1"), TimeoutError); });
    while (stalled.connections() == 0) std::this_thread::sleep_for(10ms);
    EXPECT_GT(job_memory().in_use(), 4000000u) << "while the printer stalls";
    job.join();
    EXPECT_EQ(job_memory().in_use(), 0u) << "after a time-out";
}

// A job past its address's share gets the route's busy answer while a till
// at another address prints. The first job holds the share while its printer
// stalls, until the printer's time-out.
TEST(JobMemory, PastItsShareAnAddressIsAnsweredBusyWhileOthersPrint) {
    capabilities::load_from(QUORVEL_SOURCE_DIR "/resources");
    testing::FakePrinter till_printer;
    testing::FakePrinter stalled(testing::FakePrinter::Mode::stops_reading);
    WorkerPool pool;
    const http::App app = index::build_app(pool);
    testing::InProcessServer server(app, false);
    const std::string to_stalled = "/" + stalled.address() + "/cgi-bin/epos/service.cgi";
    const std::string feed = epos_document("<feed line=\"67000000\"/>");
    auto post = [&](const std::string& from, const std::string& target, const std::string& body) {
        testing::HttpConnection c(server.port(), false, "127.0.0.1", from);
        return c.request("POST", target, body);
    };

    std::thread first([&] { EXPECT_EQ(post("127.0.0.41", to_stalled, feed).status, 500); });
    for (int i = 0; i < 500 && job_memory().in_use() < 67'000'000; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(job_memory().in_use(), 67'000'000u);

    std::thread second([&] {
        const testing::HttpReply reply = post("127.0.0.41", to_stalled, feed);
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.header("Retry-After"), "5");
        EXPECT_NE(reply.body.find("success=\"false\""), std::string::npos) << reply.body;
    });
    std::this_thread::sleep_for(200ms);  // the second job is waiting for memory
    const testing::HttpReply receipt = post("127.0.0.42", "/" + till_printer.address() + "/cgi-bin/epos/service.cgi",
                                            epos_document("<text>Receipt</text><cut/>"));
    EXPECT_EQ(receipt.status, 200);
    EXPECT_TRUE(till_printer.wait_for_job().has_value());

    second.join();
    first.join();
    EXPECT_EQ(job_memory().in_use(), 0u);
}

}  // namespace
}  // namespace quorvel::epos
