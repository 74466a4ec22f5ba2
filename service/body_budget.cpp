#include "service/body_budget.h"

#include <algorithm>

namespace quorvel::http {

namespace {

// The memory a std::string holds without a heap block of its own.
const std::size_t INLINE_CAPACITY = std::string().capacity();

std::size_t block_of(const std::string& s) { return s.capacity() > INLINE_CAPACITY ? s.capacity() : 0; }

}  // namespace

bool BodyBudget::fits(std::size_t used, std::size_t client_used, std::size_t bytes, bool receipt_sized) const {
    // A large body stops short of the reserve; a small one may use it up.
    const std::size_t limit = receipt_sized ? total_ : total_ - reserve_;
    return bytes <= limit && used <= limit - bytes && bytes <= client_limit_ &&
           client_used <= client_limit_ - bytes;
}

bool BodyBudget::take(const std::string& client, std::size_t bytes, bool receipt_sized) {
    if (bytes == 0) return true;
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (!fits(used_, it == clients_.end() ? 0 : it->second, bytes, receipt_sized)) return false;
    used_ += bytes;
    if (it == clients_.end()) clients_.emplace(client, bytes);
    else it->second += bytes;
    return true;
}

void BodyBudget::give_back(const std::string& client, std::size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    const auto it = clients_.find(client);
    if (it == clients_.end()) return;
    it->second -= bytes;
    if (it->second == 0) clients_.erase(it);
}

bool BodyBudget::could_take(const std::string& client, std::size_t bytes, bool receipt_sized) const {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    return fits(used_, it == clients_.end() ? 0 : it->second, bytes, receipt_sized);
}

std::size_t BodyBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t BodyBudget::in_use_by(const std::string& client) const {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second;
}

bool BodyAllowance::resize(std::size_t bytes, bool receipt_sized) {
    if (bytes > bytes_) {
        if (!budget_->take(client_, bytes - bytes_, receipt_sized)) return false;
    } else {
        budget_->give_back(client_, bytes_ - bytes);
    }
    bytes_ = bytes;
    return true;
}

std::size_t BodyAllowance::most_held_for(std::size_t length) {
    // The room doubles from BODY_STEP until it reaches the length.
    if (length <= BODY_STEP) return length;
    std::size_t before_last = BODY_STEP;
    while (2 * before_last < length) before_last *= 2;
    return before_last + length;
}

bool BodyAllowance::make_room(std::string& body, std::size_t received, std::size_t length) {
    if (body.size() > received || received >= length) return true;
    const bool receipt_sized = length <= SMALL_BODY;
    const std::size_t room_end = std::min(length, received + std::max(received, BODY_STEP));
    if (room_end <= body.capacity()) {
        body.resize(room_end);
        return true;
    }
    // A block of exactly that size (a fresh string's reserve gives no more),
    // charged as it came; the old one is held too until the bytes have moved.
    std::string grown;
    grown.reserve(room_end);
    const std::size_t old_block = block_of(body);
    if (!resize(old_block + block_of(grown), receipt_sized)) return false;
    grown.assign(body.data(), received);
    grown.resize(room_end);
    body.swap(grown);
    std::string().swap(grown);
    return resize(block_of(body), receipt_sized);
}

bool BodyAllowance::hold_chunked(const std::string& body, std::size_t incoming) {
    const std::size_t grown = body.size() + incoming;
    const std::size_t may_hold = grown <= body.capacity()
                                     ? block_of(body)
                                     : block_of(body) + std::max(grown, 2 * body.capacity());
    // Exactly that: after a move, the old block's share goes back.
    return may_hold == bytes_ || resize(may_hold, grown <= SMALL_BODY);
}

}  // namespace quorvel::http
