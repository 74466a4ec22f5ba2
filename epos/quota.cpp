#include "epos/quota.h"

#include <utility>

namespace quorvel::epos {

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
    if (queued_ == 0 && units <= capacity_ - in_use_ && held(client) + units <= per_client_) {
        grant(client, units);
        return Lease(this, units, client);
    }
    // Units granted to this address's turn but not yet picked up by the
    // job they went to: a job of the same address already running uses
    // them now, and that job waits on in its place. A handover to one
    // chosen thread would otherwise leave the units idle until that thread
    // is scheduled, which on a busy box costs more than the work they hold.
    for (Waiter* waiter : waiters_) {
        if (waiter->granted && waiter->units == units && waiter->client == client) {
            waiter->granted = false;
            ++queued_;
            return Lease(this, units, client);
        }
    }
    Waiter me{units, client, {}, false};
    const auto place = waiters_.insert(waiters_.end(), &me);
    ++queued_;
    serve();
    const bool granted = me.turn.wait_until(lock, deadline, [&] { return me.granted; });
    waiters_.erase(place);
    if (!granted) {
        --queued_;
        // The head of the queue may have been this waiter: those behind it
        // may fit now.
        serve();
        return std::nullopt;
    }
    return Lease(this, units, client);
}

std::size_t Quota::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::size_t Quota::held_by(const std::string& client) const {
    std::lock_guard lock(mutex_);
    return held(client);
}

std::size_t Quota::clients() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

std::size_t Quota::waiting() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void Quota::give_back(std::size_t units, const std::string& client) {
    std::lock_guard lock(mutex_);
    in_use_ -= units;
    if (const auto it = held_.find(client); it != held_.end() && (it->second -= units) == 0) held_.erase(it);
    serve();
}

void Quota::grant(const std::string& client, std::size_t units) {
    in_use_ += units;
    held_[client] += units;
}

std::size_t Quota::held(const std::string& client) const {
    const auto it = held_.find(client);
    return it == held_.end() ? 0 : it->second;
}

// Under the lock: grants in turn while the next waiter's units fit. An
// address at its own cap is passed over; it is served again once it gives
// some back.
void Quota::serve() {
    while (true) {
        Waiter* next = nullptr;
        std::size_t least = 0;
        for (Waiter* waiter : waiters_) {
            if (waiter->granted) continue;
            const std::size_t holds = held(waiter->client);
            if (holds + waiter->units > per_client_) continue;
            if (!next || holds < least) {
                next = waiter;
                least = holds;
            }
        }
        if (!next || next->units > capacity_ - in_use_) return;
        grant(next->client, next->units);
        next->granted = true;
        --queued_;
        // Under the lock, so the waiter cannot have returned and ended its
        // condition variable's life yet.
        next->turn.notify_one();
    }
}

}  // namespace quorvel::epos
