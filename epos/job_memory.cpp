#include "epos/job_memory.h"

#include <algorithm>
#include <utility>

#include "base/errors.h"

namespace quorvel::epos {

namespace {

// Room left after a step for a few lines and the cut, so that a picture's
// buffer is not copied again for a handful of bytes.
constexpr std::size_t GROWTH_SLACK = 4096;

// The memory a std::string holds without a heap block of its own.
const std::size_t INLINE_CAPACITY = std::string().capacity();

// Who the old blocks of buffers being moved to larger ones are charged to:
// no client address reads so. Their share bounds the moves at once; a move
// is a copy and never waits on a printer, so it is given back at once.
const std::string MOVES = "(moves)";

}  // namespace

void check_job_size(std::size_t bytes) {
    if (bytes > MAX_JOB_BYTES)
        throw ValueError("Print job too large: more than " + std::to_string(MAX_JOB_BYTES) + " bytes");
}

JobMemory::Lease JobMemory::take(std::size_t bytes, const std::string& client,
                                 std::chrono::milliseconds patience) {
    auto lease = shares_.take(bytes, client, patience);
    if (!lease)
        throw BusyError("Print jobs waiting for their printers hold the memory for jobs: no room for " +
                        std::to_string(bytes) + " bytes within " + std::to_string(patience.count()) + " ms");
    return std::move(*lease);
}

JobMemory& job_memory() {
    static JobMemory memory(JOB_MEMORY_BUDGET, JOB_MEMORY_SHARE, JOB_MEMORY_WAIT);
    return memory;
}

JobCharge::JobCharge(JobMemory& memory, std::string client) : memory_(&memory), client_(std::move(client)) {
    charge(JOB_MEMORY_FIRST_STEP);
}

void JobCharge::make_room(std::string& out, std::size_t more) {
    if (more <= out.capacity() - out.size()) return;
    if (more > MAX_JOB_BYTES) check_job_size(more);
    check_job_size(out.size() + more);
    const std::size_t needed = out.size() + more;
    std::size_t target = charged_ - 1;  // the capacity the charge pays for
    if (needed > target) {
        target = std::min(MAX_JOB_BYTES, std::max(needed + GROWTH_SLACK, 2 * target));
        charge(target + 1 - charged_);
    }
    // The old block is held beside the new one until the copy is done.
    JobMemory::Lease moving;
    if (out.capacity() > INLINE_CAPACITY) moving = take(out.capacity() + 1, MOVES);
    // A string reserved from empty gets exactly the capacity asked for; one
    // grown in place may take up to double, past what was charged.
    std::string grown;
    grown.reserve(target);
    grown.append(out);
    out.swap(grown);
}

// A job waits here for more memory while it grows, without its render slot.
JobMemory::Lease JobCharge::take(std::size_t bytes, const std::string& client) {
    return wait_without_slot(slot_, memory_->wait_, [&](std::chrono::milliseconds patience) {
        return memory_->take(bytes, client, patience);
    });
}

void JobCharge::charge(std::size_t bytes) {
    steps_.push_back(take(bytes, client_));
    charged_ += bytes;
}

}  // namespace quorvel::epos
