#include "service/body_budget.h"

namespace quorvel::http {

bool BodyBudget::take(std::size_t bytes, std::size_t body_bytes) {
    if (bytes == 0) return true;
    // A large body stops short of the reserve; a small one may use it up.
    const std::size_t limit = body_bytes <= SMALL_BODY ? total_ : total_ - reserve_;
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit || used > limit - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void BodyBudget::give_back(std::size_t bytes) {
    if (bytes != 0) used_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool BodyAllowance::resize(std::size_t bytes) {
    if (bytes > bytes_) {
        if (!budget_->take(bytes - bytes_, bytes)) return false;
    } else {
        budget_->give_back(bytes_ - bytes);
    }
    bytes_ = bytes;
    return true;
}

}  // namespace quorvel::http
