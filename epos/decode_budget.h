// Memory for decoding image files, shared by every job of the process. A
// decode takes its bytes before it starts and gives them back when it ends,
// so the pictures in memory at once stay bounded however many jobs render
// side by side (and however many processors the box has). Shared fairly
// between client addresses as quota.h says: when decodes wait, the bytes
// given back go first to the address decoding the least.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "epos/quota.h"

namespace quorvel::epos {

// The whole process's decode memory: four of the largest pictures one
// decode may take, far more than a shop's logos need at once. No address is
// capped below it: alone, one till may decode as much as the box allows.
inline constexpr std::size_t DECODE_MEMORY_BUDGET = std::size_t{256} << 20;

// How long a decode waits for other decodes to give their bytes back before
// its job is refused as busy (the client tries again shortly).
inline constexpr std::chrono::milliseconds DECODE_WAIT{3000};

class DecodeBudget {
public:
    explicit DecodeBudget(std::size_t capacity) : quota_(capacity) {}

    // Bytes held from the budget until the lease ends.
    using Lease = Quota::Lease;

    // Takes `bytes` for `client` (its address), waiting up to `patience` for
    // its turn. Throws BusyError when it did not come in time, ValueError
    // when `bytes` is more than the whole budget (no wait could help).
    Lease take(std::size_t bytes, const std::string& client, std::chrono::milliseconds patience);

    std::size_t capacity() const { return quota_.capacity(); }
    std::size_t in_use() const { return quota_.in_use(); }
    // Decodes waiting for their turn.
    std::size_t waiting() const { return quota_.waiting(); }

private:
    Quota quota_;
};

// The process's budget, DECODE_MEMORY_BUDGET bytes.
DecodeBudget& decode_budget();

}  // namespace quorvel::epos
