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
    if (waiters_.empty() && units <= capacity_ - in_use_ && held(client) + units <= per_client_) {
        grant(client, units);
        return Lease(this, units, client);
    }
    Waiter me{units, client, {}, false};
    const auto place = waiters_.insert(waiters_.end(), &me);
    serve();
    if (!me.turn.wait_until(lock, deadline, [&] { return me.granted; })) {
        waiters_.erase(place);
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
    return waiters_.size();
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
        auto next = waiters_.end();
        std::size_t least = 0;
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            const std::size_t holds = held((*it)->client);
            if (holds + (*it)->units > per_client_) continue;
            if (next == waiters_.end() || holds < least) {
                next = it;
                least = holds;
            }
        }
        if (next == waiters_.end() || (*next)->units > capacity_ - in_use_) return;
        Waiter* waiter = *next;
        waiters_.erase(next);
        grant(waiter->client, waiter->units);
        waiter->granted = true;
        // Under the lock, so the waiter cannot have returned and ended its
        // condition variable's life yet.
        waiter->turn.notify_one();
    }
}

}  // namespace quorvel::epos
