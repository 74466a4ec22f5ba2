// The fair quota behind render slots and decode memory: in turn across
// client addresses once anyone waits, whole to one address alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "epos/quota.h"

namespace quorvel::epos {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, for at most ten seconds.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A take waiting on a thread of its own, queued before the constructor
// returns; it holds what it got until released.
class Waiting {
public:
    Waiting(Quota& quota, std::string client, std::size_t units, std::chrono::milliseconds patience = 60s) {
        const std::size_t queued = quota.waiting();
        thread_ = std::thread([this, &quota, client, units, patience] {
            auto lease = quota.take(units, client, patience);
            state_ = lease ? GRANTED : REFUSED;
            release_.acquire();
        });
        EXPECT_TRUE(eventually([&] { return quota.waiting() > queued || state_ != WAITING; }));
    }
    ~Waiting() {
        release();
        thread_.join();
    }
    bool granted() const { return state_ == GRANTED; }
    bool refused() const { return state_ == REFUSED; }
    void release() {
        if (!released_.exchange(true)) release_.release();
    }

private:
    enum { WAITING, GRANTED, REFUSED };
    std::atomic<int> state_{WAITING};
    std::binary_semaphore release_{0};
    std::atomic<bool> released_{false};
    std::thread thread_;
};

void expect_empty(const Quota& quota) {
    EXPECT_EQ(quota.in_use(), 0u);
    EXPECT_EQ(quota.clients(), 0u);
    EXPECT_EQ(quota.waiting(), 0u);
}

TEST(Quota, UnitsComingFreeGoInTurnAcrossAddresses) {
    // The quota is full of `held` leases, one unit each, when the waiters
    // queue in the order listed. The leases held are then given back one at
    // a time, oldest first (the held ones, then each waiter's in the order it
    // was served), and each unit freed goes to one waiter: `served` lists
    // their addresses in turn (which of one address's jobs runs first is the
    // address's own affair).
    const struct {
        const char* name;
        std::vector<const char*> held;
        std::vector<const char*> waiters;
        std::string served;
    } cases[] = {
        {"an address with nothing running goes before one with a job running", {"x", "a"}, {"a", "a", "b"}, "baa"},
        {"ties go to the earliest arrival", {"x"}, {"a", "b", "c"}, "abc"},
        {"one address's jobs in arrival order, addresses taking turns", {"x", "x"}, {"a", "a", "a", "b", "b"},
         "ababa"},
        {"the address holding the least goes first", {"x", "x", "a", "a", "b"}, {"a", "b", "c"}, "cba"},
        {"alone, an address takes every unit in turn", {"a"}, {"a", "a", "a"}, "aaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Quota quota(c.held.size());
        std::vector<std::optional<Quota::Lease>> held;
        for (const char* client : c.held) held.push_back(quota.take(1, client, 0ms));
        std::vector<std::unique_ptr<Waiting>> waiters;
        for (const char* client : c.waiters) waiters.push_back(std::make_unique<Waiting>(quota, client, 1));

        std::vector<int> served;
        auto give_back_one = [&, next_held = std::size_t{0}]() mutable {
            if (next_held < held.size()) {
                held[next_held++].reset();
            } else {
                waiters[static_cast<std::size_t>(served.at(next_held++ - held.size()))]->release();
            }
        };
        while (served.size() < waiters.size()) {
            give_back_one();
            ASSERT_TRUE(eventually([&] {
                std::size_t granted = 0;
                for (const auto& w : waiters) granted += w->granted();
                return granted > served.size();
            }));
            for (std::size_t i = 0; i < waiters.size(); ++i)
                if (waiters[i]->granted() && std::find(served.begin(), served.end(), int(i)) == served.end())
                    served.push_back(static_cast<int>(i));
        }
        std::string addresses;
        for (const int i : served) addresses += c.waiters[static_cast<std::size_t>(i)];
        EXPECT_EQ(addresses, c.served);
        held.clear();
        waiters.clear();
        expect_empty(quota);
    }
}

TEST(Quota, ANewcomerWaitsBehindAQueuedTakeThatDoesNotFitYet) {
    Quota quota(2);
    std::optional<Quota::Lease> x = quota.take(1, "x", 0ms);
    Waiting large(quota, "a", 2);
    // One unit is free, but the two-unit take ranks first: small takes do
    // not get past it, however many come.
    EXPECT_FALSE(quota.take(1, "b", 0ms));
    EXPECT_FALSE(quota.take(1, "b", 50ms));
    EXPECT_EQ(quota.waiting(), 1u) << "a take that timed out stayed in the queue";
    Waiting small(quota, "b", 1);
    x.reset();
    EXPECT_TRUE(eventually([&] { return large.granted(); }));
    EXPECT_FALSE(small.granted());
    large.release();
    EXPECT_TRUE(eventually([&] { return small.granted(); }));
    small.release();
    EXPECT_TRUE(eventually([&] { return quota.in_use() == 0; }));
}

TEST(Quota, AWaiterThatTimesOutLetsThoseBehindItThrough) {
    Quota quota(2);
    std::optional<Quota::Lease> x = quota.take(1, "x", 0ms);
    Waiting large(quota, "a", 2, 100ms);
    Waiting small(quota, "b", 1);
    EXPECT_TRUE(eventually([&] { return large.refused(); }));
    EXPECT_TRUE(eventually([&] { return small.granted(); })) << "the unit free stayed behind the one gone";
    small.release();
    x.reset();
    EXPECT_TRUE(eventually([&] { return quota.in_use() == 0; }));
    expect_empty(quota);
}

TEST(Quota, AnAddressHoldsNoMoreThanItsCap) {
    Quota quota(4, 2);
    {
        auto a = quota.take(2, "a", 0ms);
        ASSERT_TRUE(a);
        EXPECT_FALSE(quota.take(1, "a", 0ms)) << "past the cap with units free";
        // More than one address may ever hold is refused at once, not waited for.
        EXPECT_FALSE(quota.take(3, "b", std::chrono::hours(1)));
        auto b = quota.take(2, "b", 0ms);
        ASSERT_TRUE(b);
        EXPECT_EQ(quota.held_by("a"), 2u);

        // A waiter at its address's cap is passed over, not in the way.
        Waiting more_a(quota, "a", 1);
        Waiting more_b(quota, "b", 1);
        b.reset();
        EXPECT_TRUE(eventually([&] { return more_b.granted(); }));
        const auto c = quota.take(1, "c", 0ms);
        EXPECT_TRUE(c);
        EXPECT_FALSE(more_a.granted());
        a.reset();
        EXPECT_TRUE(eventually([&] { return more_a.granted(); }));
        EXPECT_EQ(quota.clients(), 3u);
    }
    EXPECT_TRUE(eventually([&] { return quota.in_use() == 0; }));
    expect_empty(quota);
}

TEST(Quota, LeasesMoveAndGiveBackOnce) {
    Quota quota(3);
    auto a = quota.take(2, "a", 0ms);
    ASSERT_TRUE(a);
    Quota::Lease moved = std::move(*a);
    EXPECT_EQ(moved.client(), "a");
    a.reset();
    EXPECT_EQ(quota.held_by("a"), 2u);
    moved = Quota::Lease();
    expect_empty(quota);
}

}  // namespace
}  // namespace quorvel::epos
