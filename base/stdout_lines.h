// Lines for standard output that must never hold up an event loop: a console
// paused by a selection, or a pipe nobody reads, blocks a plain write. They
// are queued and written by one thread of its own; while the queue is full,
// new lines are dropped and counted, and the next line written says how many.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel {

// Bytes of lines waiting to be written, at most.
inline constexpr std::size_t STDOUT_QUEUE_LIMIT = 1 << 20;

// Queues `line` (its line break included) for standard output; never blocks.
// False when it was dropped because the queue was full.
bool post_stdout_line(std::string line);

// Waits up to `limit` for the queued lines to be written; false when some
// are still waiting (standard output is blocked).
bool drain_stdout_lines(std::chrono::milliseconds limit);

// Lines dropped since the start of the run.
std::uint64_t stdout_lines_dropped();

}  // namespace quorvel
