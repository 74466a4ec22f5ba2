// A quantity shared by the jobs of the process (render slots, bytes of decode
// memory), taken for the life of a lease with a bounded wait: a job that
// cannot get its share in time is told so instead of waiting without end.
//
// Shared fairly between client addresses. Alone, one address may take it all
// (a busy till's burst renders on every processor). Once anyone waits, units
// given back go in turn: first to the waiting address that holds the least
// now, so an address with nothing running goes before one with jobs running;
// ties in order of arrival. A newcomer never passes a waiter of another
// address that ranks before it, and a waiter whose request does not fit yet
// holds up those behind it, so a large request is not starved by a stream of
// small ones. Within one address, units granted to a waiter that has not
// woken yet go to a job of that address already running, if it asks for as
// many; the waiter keeps its place (one till's burst renders at full speed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::epos {

class Quota {
public:
    // `per_client`: the most one client address may hold at once, whether
    // others wait or not (by default the whole capacity).
    explicit Quota(std::size_t capacity) : Quota(capacity, capacity) {}
    Quota(std::size_t capacity, std::size_t per_client) : capacity_(capacity), per_client_(per_client) {}
    Quota(const Quota&) = delete;
    Quota& operator=(const Quota&) = delete;

    // Units held from the quota by one client until the lease ends.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        std::size_t units() const { return units_; }
        const std::string& client() const { return client_; }

    private:
        friend class Quota;
        Lease(Quota* quota, std::size_t units, std::string client)
            : quota_(quota), units_(units), client_(std::move(client)) {}
        void end();

        Quota* quota_ = nullptr;
        std::size_t units_ = 0;
        std::string client_;
    };

    // Takes `units` for `client` (its address), waiting up to `patience` for
    // its turn; nothing when it did not come in time, at once when the units
    // are more than capacity() or than one client may hold. A patience of 0
    // gets the units only when they are free and nobody ranks before it.
    std::optional<Lease> take(std::size_t units, const std::string& client, std::chrono::milliseconds patience);

    std::size_t capacity() const { return capacity_; }
    std::size_t per_client() const { return per_client_; }
    std::size_t in_use() const;
    // Units `client` holds now.
    std::size_t held_by(const std::string& client) const;
    // Client addresses holding units or waiting, and takes waiting: what the
    // quota keeps beside its count, both back to 0 when every lease has ended.
    std::size_t clients() const;
    std::size_t waiting() const;

private:
    struct Waiter {
        Waiter(std::size_t units, std::uint64_t arrival) : units(units), arrival(arrival) {}
        std::size_t units;
        std::uint64_t arrival;
        std::condition_variable turn;
        bool granted = false;
    };
    using WaiterPtr = std::shared_ptr<Waiter>;

    // One client address: what it holds, its waiters in order of arrival,
    // and those granted units that have not woken to pick them up yet.
    struct Address {
        std::size_t held = 0;
        std::deque<WaiterPtr> queue;
        std::vector<WaiterPtr> granted;
    };
    using Addresses = std::unordered_map<std::string, Address>;

    void give_back(std::size_t units, const std::string& client);
    bool claim(Address& address, std::size_t units);
    std::vector<WaiterPtr> serve();
    void forget_if_idle(Addresses::iterator address);

    const std::size_t capacity_;
    const std::size_t per_client_;
    mutable std::mutex mutex_;
    std::size_t in_use_ = 0;
    // Erased when an address holds nothing and nobody of it waits.
    Addresses addresses_;
    std::size_t queued_ = 0;  // waiters not granted yet
    std::uint64_t arrivals_ = 0;
};

}  // namespace quorvel::epos
