#include "epos/quota.h"

#include <utility>

namespace quorvel::epos {

Quota::Lease::Lease(Lease&& other) noexcept
    : quota_(std::exchange(other.quota_, nullptr)), units_(std::exchange(other.units_, 0)) {}

Quota::Lease& Quota::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        end();
        quota_ = std::exchange(other.quota_, nullptr);
        units_ = std::exchange(other.units_, 0);
    }
    return *this;
}

Quota::Lease::~Lease() { end(); }

void Quota::Lease::end() {
    if (quota_) quota_->give_back(units_);
    quota_ = nullptr;
    units_ = 0;
}

std::optional<Quota::Lease> Quota::take(std::size_t units, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_for(lock, patience, [&] { return units <= capacity_ - in_use_; })) return std::nullopt;
    in_use_ += units;
    return Lease(this, units);
}

std::size_t Quota::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

void Quota::give_back(std::size_t units) {
    {
        std::lock_guard lock(mutex_);
        in_use_ -= units;
    }
    // Waiters may want different amounts: each checks whether its own now fits.
    freed_.notify_all();
}

}  // namespace quorvel::epos
