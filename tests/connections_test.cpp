// Connections against the running service under a small descriptor limit:
// a flood of silent connections from one address fills its share and no
// more, and a till on another address still prints. The soft limit a
// service manager sets is raised to the hard one as the service starts.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/epos_fixtures.h"
#include "support/http_client.h"
#include "support/printing_service.h"
#include "support/proc_stats.h"
#include "support/raw_socket.h"
#include "support/skip.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

const char* const FLOOD = "127.0.66.1";
const char* const TILL = "127.0.77.1";

// "Max open files            1024                 524288               files"
rlim_t soft_open_file_limit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);)
        if (line.rfind("Max open files", 0) == 0) return std::strtoull(line.c_str() + 26, nullptr, 10);
    return 0;
}

class Connections : public ::testing::Test, protected PrintingService {};

TEST_F(Connections, SoftOpenFileLimitRaisedToTheHardOneAtStart) {
    start(true, {}, {"/usr/bin/prlimit", "--nofile=512:4096", "--"});
    EXPECT_EQ(soft_open_file_limit(pid_), 4096u);
}

// 400 descriptors: 200 for connections, 200 kept back for the rest.
TEST_F(Connections, SilentFloodFromOneAddressLeavesRoomForATill) {
    if (!allow_descriptors(1000)) QUORVEL_SKIP("this test needs 1,000 descriptors");
    start(true, {}, {"/usr/bin/prlimit", "--nofile=400:400", "--"});
    // More than the service has descriptors for: without a bound the listener
    // runs out and the till's connection waits behind the flood's.
    std::vector<std::unique_ptr<RawSocket>> flood;
    for (int i = 0; i < 450; ++i) flood.push_back(std::make_unique<RawSocket>(server_->port(), FLOOD));
    // Beyond its share, the flood's connections are closed as they come.
    EXPECT_TRUE(flood.back()->closed_by_peer());
    EXPECT_TRUE(server_->wait_for_log("Connections at their bound of 200")) << server_->err();

    // A till's receipt takes the place of the flood's oldest idle connection,
    // quietly: an eviction is no failed handshake.
    HttpConnection till(server_->port(), true, "127.0.0.1", TILL);
    const auto reply = till.request("POST", "/cgi-bin/epos/service.cgi",
                                    epos_document("<text>Till</text><cut/>"),
                                    {{"Content-Type", "text/plain;charset=UTF-8"}});
    EXPECT_EQ(reply.body, SUCCESS_ENVELOPE);
    EXPECT_EQ(printer_.wait_for_job(), from_hex(TEXT_START_HEX) + "Till\n" + from_hex(CUT_HEX));
    EXPECT_TRUE(flood.front()->closed_by_peer());
    EXPECT_EQ(count_of(server_->err(), "TLS handshake failed"), 0) << server_->err();
    // While the till keeps its connection, the flood's next one finds no room.
    auto late = std::make_unique<RawSocket>(server_->port(), FLOOD);
    EXPECT_TRUE(late->closed_by_peer());
    // Another till beside it prints too.
    expect_prints();

    till.close();
    late.reset();
    flood.clear();
    expect_descriptors_back();
    EXPECT_EQ(count_of(server_->err(), "Cannot accept a connection"), 0) << server_->err();
}

}  // namespace
}  // namespace quorvel::testing
