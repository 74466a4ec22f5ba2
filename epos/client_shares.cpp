#include "epos/client_shares.h"

#include <algorithm>
#include <utility>

namespace quorvel::epos {

ClientShares::Lease::Lease(Lease&& other) noexcept
    : shares_(std::exchange(other.shares_, nullptr)), client_(std::move(other.client_)),
      units_(std::move(other.units_)) {}

ClientShares::Lease& ClientShares::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        end();
        shares_ = std::exchange(other.shares_, nullptr);
        client_ = std::move(other.client_);
        units_ = std::move(other.units_);
    }
    return *this;
}

ClientShares::Lease::~Lease() { end(); }

void ClientShares::Lease::end() {
    if (!shares_) return;
    const std::size_t units = units_.units();
    units_ = Quota::Lease();  // the whole quota's part first: a waiter woken by the share then finds it free
    shares_->give_back(client_, units);
    shares_ = nullptr;
}

std::optional<ClientShares::Lease> ClientShares::take(std::size_t units, const std::string& client,
                                                      std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        Share& share = shares_[client];  // stays in place: the entry lives while this ticket waits
        share.waiting.push_back(ticket);
        const bool granted = freed_.wait_until(lock, deadline, [&] {
            return share.waiting.front() == ticket && units <= per_client_ - share.held;
        });
        share.waiting.erase(std::find(share.waiting.begin(), share.waiting.end(), ticket));
        if (granted) share.held += units;
        if (share.held == 0 && share.waiting.empty()) shares_.erase(client);
        // The next in line may fit now, or may be first now.
        freed_.notify_all();
        if (!granted) return std::nullopt;
    }
    Lease lease;
    lease.shares_ = this;
    lease.client_ = client;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto units_lease = quota_.take(units, std::max(left, std::chrono::milliseconds(0)));
    if (!units_lease) {
        give_back(client, units);
        lease.shares_ = nullptr;
        return std::nullopt;
    }
    lease.units_ = std::move(*units_lease);
    return lease;
}

void ClientShares::give_back(const std::string& client, std::size_t units) {
    {
        std::lock_guard lock(mutex_);
        const auto it = shares_.find(client);
        it->second.held -= units;
        if (it->second.held == 0 && it->second.waiting.empty()) shares_.erase(it);
    }
    freed_.notify_all();
}

}  // namespace quorvel::epos
