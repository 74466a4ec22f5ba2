// The bytes of request bodies the server holds in memory, across all
// connections and per client address. A body is charged for the memory it
// really holds, which grows only as its bytes arrive: a flood of large
// bodies, or of connections that announce bodies and send nothing, can
// neither take the box's memory nor the room the tills' receipts need.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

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
// One client address holds at most a quarter of the budget: one device on
// the shop's network cannot take the room of every other till.
inline constexpr std::size_t CLIENT_SHARE = 4;
// A body's memory grows ahead of what has arrived by as much again as has
// arrived, at least BODY_STEP: a silent or slow sender holds at most twice
// what it sent (three times while its bytes move to a larger block) plus
// BODY_STEP, and a large body is read in a few moves.
inline constexpr std::size_t BODY_STEP = 16 * 1024;

class BodyBudget {
public:
    explicit BodyBudget(std::size_t total = BODY_BUDGET)
        : total_(total), reserve_(total / SMALL_BODY_SHARE), client_limit_(total / CLIENT_SHARE) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Takes `bytes` more for a body from `client`, receipt-sized (up to
    // SMALL_BODY) or not; false, taking nothing, when they do not fit.
    bool take(const std::string& client, std::size_t bytes, bool receipt_sized);
    void give_back(const std::string& client, std::size_t bytes);
    // Whether `bytes` more could be taken now for a body from `client`;
    // takes nothing.
    bool could_take(const std::string& client, std::size_t bytes, bool receipt_sized) const;

    std::size_t in_use() const;
    std::size_t in_use_by(const std::string& client) const;
    std::size_t total() const { return total_; }

private:
    bool fits(std::size_t used, std::size_t client_used, std::size_t bytes, bool receipt_sized) const;

    const std::size_t total_;
    const std::size_t reserve_;
    const std::size_t client_limit_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::unordered_map<std::string, std::size_t> clients_;  // only clients holding bytes
};

// The body memory of one connection, counted against the budget under its
// client's address, and the rules by which that memory grows. Everything
// goes back when it is reset or destroyed. Touched by its connection only.
class BodyAllowance {
public:
    BodyAllowance(BodyBudget& budget, std::string client) : budget_(&budget), client_(std::move(client)) {}
    ~BodyAllowance() { reset(); }
    BodyAllowance(const BodyAllowance&) = delete;
    BodyAllowance& operator=(const BodyAllowance&) = delete;

    // Whether a body of known `length` could be read whole as things stand
    // now: one that could not is refused before any of it is read.
    bool may_start(std::size_t length) const {
        return budget_->could_take(client_, most_held_for(length), length <= SMALL_BODY);
    }
    // The most a body of known `length` holds on its way in: its last block
    // and the one before it, while its bytes move.
    static std::size_t most_held_for(std::size_t length);

    // A body of known `length` read straight into `body`, whose first
    // `received` bytes have come; its size marks the end of the room to read
    // into. Grows it once it is full, keeping those bytes: false, leaving it
    // as it was, when the budget cannot give the room.
    bool make_room(std::string& body, std::size_t received, std::size_t length);

    // Before `incoming` more bytes go to a parser that appends a chunked body
    // to `body` as std::string does (a full string moves to a block of at
    // least twice the size, both held during the copy): holds what that may
    // take. False when the budget cannot give it.
    bool hold_chunked(const std::string& body, std::size_t incoming);

    // Gives back everything: the connection has let go of its body.
    void reset() { (void)resize(0, true); }
    std::size_t bytes() const { return bytes_; }

private:
    // Holds exactly `bytes` afterwards; false, holding as before, when the
    // budget cannot give the difference.
    bool resize(std::size_t bytes, bool receipt_sized);

    BodyBudget* budget_;
    std::string client_;
    std::size_t bytes_ = 0;
};

}  // namespace quorvel::http
