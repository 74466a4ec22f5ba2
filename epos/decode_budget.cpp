#include "epos/decode_budget.h"

#include <string>
#include <utility>

#include "base/errors.h"

namespace quorvel::epos {

DecodeBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeBudget::Lease& DecodeBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        end();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

DecodeBudget::Lease::~Lease() { end(); }

void DecodeBudget::Lease::end() {
    if (budget_) budget_->give_back(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

DecodeBudget::Lease DecodeBudget::take(std::size_t bytes, std::chrono::milliseconds patience) {
    if (bytes > capacity_)
        throw ValueError("Image decoding needs " + std::to_string(bytes) + " bytes, more than the " +
                         std::to_string(capacity_) + " all pictures may hold at once");
    std::unique_lock lock(mutex_);
    if (!freed_.wait_for(lock, patience, [&] { return bytes <= capacity_ - in_use_; }))
        throw BusyError("Too many pictures are being decoded at once: no room for " + std::to_string(bytes) +
                        " bytes within " + std::to_string(patience.count()) + " ms");
    in_use_ += bytes;
    return Lease(this, bytes);
}

std::size_t DecodeBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

void DecodeBudget::give_back(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        in_use_ -= bytes;
    }
    // Waiters want different amounts: each checks whether its own now fits.
    freed_.notify_all();
}

DecodeBudget& decode_budget() {
    static DecodeBudget budget(DECODE_MEMORY_BUDGET);
    return budget;
}

}  // namespace quorvel::epos
