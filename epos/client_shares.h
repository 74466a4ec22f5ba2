// A quota with a cap per client address: the bytes one address's jobs hold
// at once are bounded, so jobs from one address waiting on their printer
// cannot take what every other address needs. Stands in front of Quota until
// Quota keeps shares per client itself; its take has the same form.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "epos/quota.h"

namespace quorvel::epos {

class ClientShares {
public:
    ClientShares(std::size_t capacity, std::size_t per_client) : quota_(capacity), per_client_(per_client) {}
    ClientShares(const ClientShares&) = delete;
    ClientShares& operator=(const ClientShares&) = delete;

    // Units held from the whole quota and from one client's share.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        std::size_t units() const { return units_.units(); }

    private:
        friend class ClientShares;
        void end();

        ClientShares* shares_ = nullptr;
        std::string client_;
        Quota::Lease units_;
    };

    // Takes `units` for `client`, waiting up to `patience` in all for the
    // client's own jobs and then everyone's to give back enough; nothing when
    // they did not in time. `units` must be at most per_client(). A client's
    // takes are served in the order they came: a large one is not passed
    // over again and again by small ones that fit first.
    std::optional<Lease> take(std::size_t units, const std::string& client, std::chrono::milliseconds patience);

    std::size_t capacity() const { return quota_.capacity(); }
    std::size_t per_client() const { return per_client_; }
    std::size_t in_use() const { return quota_.in_use(); }

private:
    void give_back(const std::string& client, std::size_t units);

    Quota quota_;
    const std::size_t per_client_;
    std::mutex mutex_;
    std::condition_variable freed_;
    struct Share {
        std::size_t held = 0;
        std::deque<std::uint64_t> waiting;  // tickets, oldest first
    };
    // Only addresses holding or waiting for units have an entry: the table is
    // as large as the jobs in memory and in line, not as the addresses ever seen.
    std::unordered_map<std::string, Share> shares_;
    std::uint64_t next_ticket_ = 0;
};

}  // namespace quorvel::epos
