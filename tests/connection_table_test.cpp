// The connection bound and who gives way at it: one address may fill the
// box while nobody else waits; at the bound a newcomer from an address that
// holds less is served by an idle connection of the one holding the most.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/connection_table.h"

namespace quorvel::http {
namespace {

TEST(ConnectionBound, LeavesTheReserveToEverythingElse) {
    const struct {
        std::optional<std::size_t> limit;
        std::size_t bound;
    } cases[] = {
        {1024, 768},                 // systemd's soft limit: the floor of 256 kept back
        {4096, 3072},                // a quarter kept back
        {524'288, 4096},             // systemd's hard limit: memory bounds them
        {std::nullopt, 4096},        // Windows counts no descriptors
        {400, 200},                  // too small for the floor: half each
        {1, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connection_bound(c.limit), c.bound) << (c.limit ? *c.limit : 0);
}

TEST(YieldingAddresses, OnlyThoseHoldingMoreThanTheNewcomerWouldMostFirst) {
    const struct {
        const char* name;
        std::vector<AddressShare> others;
        std::size_t newcomer_holds;
        std::vector<std::string> expected;
    } cases[] = {
        {"the flood gives way to a till", {{"flood", 700}, {"till", 3}}, 0, {"flood", "till"}},
        {"most first, ties by address", {{"b", 5}, {"c", 9}, {"a", 5}}, 0, {"c", "a", "b"}},
        {"an address holding none is always served", {{"b", 1}, {"a", 1}}, 0, {"a", "b"}},
        {"equal shares stand", {{"a", 2}, {"b", 2}}, 2, {}},
        {"one more than the newcomer would hold stands", {{"a", 4}, {"b", 5}}, 3, {"b"}},
        {"the flood's own newcomer is not served", {{"till", 3}}, 700, {}},
        {"nobody else", {}, 0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(yielding_addresses(c.others, c.newcomer_holds), c.expected) << c.name;
}

struct FakeSession : SessionBase {
    explicit FakeSession(bool idle) { idle_ = idle; }
    void close_if_idle() override {}
    void evict() override { evicted = true; }
    bool evicted = false;
};

// A table whose sessions stay open as long as the test holds them.
struct Table {
    explicit Table(std::size_t bound) : table(bound) {}

    ConnectionTable::Joined join(const std::string& address, bool idle = true) {
        auto s = std::make_shared<FakeSession>(idle);
        const auto joined = table.join(s, address);
        if (joined.id) held.push_back({s, address, joined.id});
        return joined;
    }
    // The sessions of `address` evicted so far, by age (0 the oldest).
    std::vector<int> evicted_from(const std::string& address) const {
        std::vector<int> out;
        int age = 0;
        for (const auto& h : held)
            if (h.address == address) {
                if (h.session->evicted) out.push_back(age);
                ++age;
            }
        return out;
    }

    struct Held {
        std::shared_ptr<FakeSession> session;
        std::string address;
        std::uint64_t id;
    };
    ConnectionTable table;
    std::vector<Held> held;
};

TEST(ConnectionTable, OneAddressMayFillTheBoxWhileNobodyElseWaits) {
    Table t(8);
    for (int i = 0; i < 8; ++i) EXPECT_NE(t.join("load").id, 0u) << i;
    const auto ninth = t.join("load");
    EXPECT_EQ(ninth.id, 0u);
    EXPECT_TRUE(ninth.at_bound);
    EXPECT_EQ(t.table.counted_from("load"), 8u);
    EXPECT_TRUE(t.evicted_from("load").empty());
}

TEST(ConnectionTable, AtTheBoundTheOldestIdleConnectionOfTheBiggestAddressGivesWay) {
    Table t(8);
    t.join("flood", false);  // busy: a request under way is never cut
    for (int i = 0; i < 5; ++i) t.join("flood");
    t.join("other", true);
    t.join("other", true);

    const auto till = t.join("till");
    EXPECT_NE(till.id, 0u);
    EXPECT_TRUE(till.at_bound);
    EXPECT_EQ(t.evicted_from("flood"), std::vector<int>{1});
    EXPECT_TRUE(t.evicted_from("other").empty());
    EXPECT_EQ(t.table.counted(), 8u);

    // The flood's own newcomers are closed at once; the till's next one is served.
    EXPECT_EQ(t.join("flood").id, 0u);
    EXPECT_NE(t.join("till").id, 0u);
    EXPECT_EQ(t.evicted_from("flood"), (std::vector<int>{1, 2}));
}

TEST(ConnectionTable, ABusyBiggestAddressLeavesTheNextToGiveWay) {
    Table t(6);
    for (int i = 0; i < 4; ++i) t.join("busy", false);
    t.join("idle");
    t.join("idle");
    EXPECT_NE(t.join("till").id, 0u);
    EXPECT_EQ(t.evicted_from("idle"), std::vector<int>{0});
    // Now "idle" holds 1, "till" 1: nobody idle holds more than a till would.
    EXPECT_EQ(t.join("till").id, 0u);
}

TEST(ConnectionTable, ALeavingConnectionFreesItsPlace) {
    Table t(2);
    t.join("a");
    t.join("a");
    EXPECT_EQ(t.join("a").id, 0u);
    t.table.leave(t.held.front().id);
    EXPECT_EQ(t.table.counted_from("a"), 1u);
    EXPECT_NE(t.join("a").id, 0u);
    // An evicted one no longer counts, and leaving later changes nothing.
    t.join("b");
    EXPECT_EQ(t.table.counted(), 2u);
    for (const auto& h : t.held)
        if (h.session->evicted) t.table.leave(h.id);
    EXPECT_EQ(t.table.counted(), 2u);
}

}  // namespace
}  // namespace quorvel::http
