// Memory for rendered jobs, shared by every job of the process. A job is
// charged for its buffer before the buffer grows and keeps the charge until
// the job is dropped after its delivery, so the jobs in memory at once stay
// bounded however many of them wait on slow or absent printers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "epos/quota.h"
#include "epos/render_slots.h"

namespace quorvel::epos {

// A job is held in memory and sent in one piece. A document that would render
// to more than this (a feed of a billion lines, hundreds of large pictures)
// fails instead of exhausting the box's memory and the printer's paper.
inline constexpr std::size_t MAX_JOB_BYTES = std::size_t{64} << 20;

// Throws ValueError when a job of `bytes` would pass MAX_JOB_BYTES.
void check_job_size(std::size_t bytes);

// What the largest job's buffer costs: its bytes and the string's terminator.
inline constexpr std::size_t MAX_JOB_CHARGE = MAX_JOB_BYTES + 1;

// One client address's share: one largest job. A till prints one receipt
// at a time; an address with more than this in memory is waiting on its
// printer, and its next jobs wait for those, not for everyone's memory.
inline constexpr std::size_t JOB_MEMORY_SHARE = MAX_JOB_CHARGE;

// The whole process's job memory: four shares, 256 MiB, as much as the body
// budget and the decode budget, so that the three together stay well below
// the 1 GiB the box may use.
inline constexpr std::size_t JOB_MEMORY_BUDGET = 4 * JOB_MEMORY_SHARE;

// How long a job waits for memory before it is refused as busy, as long as
// for a render slot: the client is better told to try again.
inline constexpr std::chrono::milliseconds JOB_MEMORY_WAIT{3000};

// What a job is charged before it renders, enough for a text receipt; its
// buffer grows from there.
inline constexpr std::size_t JOB_MEMORY_FIRST_STEP = std::size_t{16} << 10;

class JobMemory {
public:
    JobMemory(std::size_t capacity, std::size_t per_client, std::chrono::milliseconds wait)
        : shares_(capacity, per_client), wait_(wait) {}

    std::size_t capacity() const { return shares_.capacity(); }
    std::size_t in_use() const { return shares_.in_use(); }

private:
    friend class JobCharge;
    using Lease = Quota::Lease;

    // Takes `bytes` for `client`, waiting up to `patience` for its turn;
    // throws BusyError when they did not come free in time.
    Lease take(std::size_t bytes, const std::string& client, std::chrono::milliseconds patience);

    Quota shares_;
    std::chrono::milliseconds wait_;
};

// The process's job memory: JOB_MEMORY_BUDGET bytes, JOB_MEMORY_SHARE per
// client address, each step waited for up to JOB_MEMORY_WAIT.
JobMemory& job_memory();

// One job's charge, held until the object ends: its buffer never holds more
// memory than the charge.
class JobCharge {
public:
    // Takes JOB_MEMORY_FIRST_STEP for the job of `client`.
    JobCharge(JobMemory& memory, std::string client);

    // Makes room in `out`, the job's buffer, for `more` bytes beyond its
    // size, charging more first: in steps of at least double, with room for
    // the cut after a picture, up to MAX_JOB_BYTES. The buffer's capacity is
    // then exactly the charge (less its terminator); while its bytes move to
    // the larger block, the old block is charged too, outside the client's
    // share. Throws ValueError past MAX_JOB_BYTES and BusyError when the
    // memory did not come free in time; `out` is then as it was.
    void make_room(std::string& out, std::size_t more);

    // Bytes charged to the job.
    std::size_t charged() const { return charged_; }

    // The render slot the job renders under, or none: a step that must wait
    // for memory gives the slot back while it waits (wait_without_slot).
    void render_under(RenderSlots::Held* slot) { slot_ = slot; }

private:
    JobMemory::Lease take(std::size_t bytes, const std::string& client);
    void charge(std::size_t bytes);

    JobMemory* memory_;
    RenderSlots::Held* slot_ = nullptr;
    std::string client_;
    std::vector<JobMemory::Lease> steps_;
    std::size_t charged_ = 0;
};

}  // namespace quorvel::epos
