#include "epos/quota.h"

#include <algorithm>
#include <utility>

namespace quorvel::epos {

namespace {
// Waiters woken besides the one granted: enough that one of them is likely
// running soon on a busy box, few enough that a release is no stampede.
constexpr std::size_t WAKE_HELPERS = 3;
}  // namespace

Quota::Lease::Lease(Lease&& other) noexcept
    : quota_(std::exchange(other.quota_, nullptr)),
      units_(std::exchange(other.units_, 0)),
      client_(std::move(other.client_)) {}

Quota::Lease& Quota::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        end();
        quota_ = std::exchange(other.quota_, nullptr);
        units_ = std::exchange(other.units_, 0);
        client_ = std::move(other.client_);
    }
    return *this;
}

Quota::Lease::~Lease() { end(); }

void Quota::Lease::end() {
    if (quota_) quota_->give_back(units_, client_);
    quota_ = nullptr;
    units_ = 0;
}

std::optional<Quota::Lease> Quota::take(std::size_t units, const std::string& client,
                                        std::chrono::milliseconds patience) {
    if (units > capacity_ || units > per_client_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock lock(mutex_);
    const auto at = addresses_.try_emplace(client).first;
    Address& address = at->second;
    if (queued_ == 0 && units <= capacity_ - in_use_ && address.held + units <= per_client_) {
        in_use_ += units;
        address.held += units;
        return Lease(this, units, client);
    }
    if (claim(address, units)) return Lease(this, units, client);

    // Shared with whoever grants it, who wakes it after letting go of the lock.
    const auto me = std::make_shared<Waiter>(units, arrivals_++);
    address.queue.push_back(me);
    ++queued_;
    for (const auto& other : serve())
        if (other != me) other->turn.notify_one();
    bool claimed = false;
    while (!me->granted) {
        const bool late = me->turn.wait_until(lock, deadline) == std::cv_status::timeout;
        if (me->granted) break;
        if ((claimed = claim(address, units))) break;
        if (late) break;
    }
    if (me->granted) {
        std::erase(address.granted, me);
        return Lease(this, units, client);
    }
    std::erase(address.queue, me);
    --queued_;
    if (claimed) return Lease(this, units, client);
    // The head of the queue may have been this waiter: those behind it may
    // fit now.
    const auto woken = serve();
    forget_if_idle(at);
    lock.unlock();
    for (const auto& other : woken) other->turn.notify_one();
    return std::nullopt;
}

// Units granted to this address's turn but not yet picked up by the waiter
// they went to: a job of the same address that is running now uses them,
// and that waiter waits on in its place. A handover to one chosen thread
// would leave the units idle until that thread is scheduled, which on a busy
// box costs more than the work they hold.
bool Quota::claim(Address& address, std::size_t units) {
    const auto it = std::find_if(address.granted.begin(), address.granted.end(),
                                 [&](const WaiterPtr& waiter) { return waiter->units == units; });
    if (it == address.granted.end()) return false;
    const WaiterPtr waiter = *it;
    address.granted.erase(it);
    waiter->granted = false;
    address.queue.insert(std::upper_bound(address.queue.begin(), address.queue.end(), waiter,
                                          [](const WaiterPtr& a, const WaiterPtr& b) { return a->arrival < b->arrival; }),
                         waiter);
    ++queued_;
    return true;
}

std::size_t Quota::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::size_t Quota::held_by(const std::string& client) const {
    std::lock_guard lock(mutex_);
    const auto it = addresses_.find(client);
    return it == addresses_.end() ? 0 : it->second.held;
}

std::size_t Quota::clients() const {
    std::lock_guard lock(mutex_);
    return addresses_.size();
}

std::size_t Quota::waiting() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void Quota::give_back(std::size_t units, const std::string& client) {
    std::unique_lock lock(mutex_);
    in_use_ -= units;
    const auto at = addresses_.find(client);
    at->second.held -= units;
    forget_if_idle(at);
    const auto woken = serve();
    // Woken after the lock is let go, so that they do not wake only to wait
    // for it.
    lock.unlock();
    for (const auto& waiter : woken) waiter->turn.notify_one();
}

void Quota::forget_if_idle(Addresses::iterator address) {
    const Address& a = address->second;
    if (a.held == 0 && a.queue.empty() && a.granted.empty()) addresses_.erase(address);
}

// Under the lock: grants in turn while the next waiter's units fit, and
// returns the waiters to wake. Each address's first waiter competes; an
// address whose first would pass its cap is passed over until it gives
// some back.
std::vector<Quota::WaiterPtr> Quota::serve() {
    std::vector<WaiterPtr> woken;
    while (queued_ != 0) {
        Address* next = nullptr;
        for (auto& [client, address] : addresses_) {
            if (address.queue.empty() || address.held + address.queue.front()->units > per_client_) continue;
            if (!next || address.held < next->held ||
                (address.held == next->held && address.queue.front()->arrival < next->queue.front()->arrival))
                next = &address;
        }
        if (!next) break;
        const WaiterPtr waiter = next->queue.front();
        if (waiter->units > capacity_ - in_use_) break;
        next->queue.pop_front();
        --queued_;
        in_use_ += waiter->units;
        next->held += waiter->units;
        waiter->granted = true;
        next->granted.push_back(waiter);
        woken.push_back(waiter);
        // A few more of the address's waiters for as many units are woken
        // with it; the first to run takes the units (see claim).
        std::size_t helpers = 0;
        for (const auto& other : next->queue) {
            if (helpers == WAKE_HELPERS) break;
            if (other->units == waiter->units) {
                woken.push_back(other);
                ++helpers;
            }
        }
    }
    return woken;
}

}  // namespace quorvel::epos
