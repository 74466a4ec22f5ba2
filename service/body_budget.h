// The bytes of request bodies the server holds in memory, across all
// connections: a body is let in only when its bytes fit, so a flood of large
// bodies cannot take the box's memory.
#pragma once

#include <atomic>
#include <cstddef>

namespace quorvel::http {

inline constexpr std::size_t MiB = 1024 * 1024;

// What request bodies may hold at once. A shop's tills send receipts of a few
// kilobytes to a few hundred; a quarter of a gigabyte is far beyond any real
// burst and still fits beside everything else on a 4 GB till PC.
inline constexpr std::size_t BODY_BUDGET = 256 * MiB;
// Bodies up to SMALL_BODY (every receipt) may use the whole budget; larger
// ones leave its last eighth to them, so receipts still print while large
// bodies fill the rest.
inline constexpr std::size_t SMALL_BODY = 1 * MiB;
inline constexpr std::size_t SMALL_BODY_SHARE = 8;

class BodyBudget {
public:
    explicit BodyBudget(std::size_t total = BODY_BUDGET)
        : total_(total), reserve_(total / SMALL_BODY_SHARE) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Takes `bytes` more for a body that then holds `body_bytes` in all;
    // false, taking nothing, when they do not fit.
    bool take(std::size_t bytes, std::size_t body_bytes);
    void give_back(std::size_t bytes);

    std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }
    std::size_t total() const { return total_; }

private:
    const std::size_t total_;
    const std::size_t reserve_;
    std::atomic<std::size_t> used_{0};
};

// The share of the budget one connection holds for its body; given back when
// it is reset or destroyed. Touched by its connection only.
class BodyAllowance {
public:
    explicit BodyAllowance(BodyBudget& budget) : budget_(&budget) {}
    ~BodyAllowance() { reset(); }
    BodyAllowance(const BodyAllowance&) = delete;
    BodyAllowance& operator=(const BodyAllowance&) = delete;

    // Holds exactly `bytes` afterwards; false, holding as before, when the
    // budget cannot give the difference.
    bool resize(std::size_t bytes);
    void reset() { (void)resize(0); }
    std::size_t bytes() const { return bytes_; }

private:
    BodyBudget* budget_;
    std::size_t bytes_ = 0;
};

}  // namespace quorvel::http
