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

// How long a run about to end (a server stop, the crash guard) gives the
// queued lines: long enough to write them, short enough that a console that
// takes nothing cannot hold the end up.
inline constexpr std::chrono::milliseconds STDOUT_DRAIN_WAIT{500};

// Writes `text` to standard output at once, waiting for it: for a run's own
// lines (a host mode's summary, the crash report), where a failed write is an
// error of its own (OSError: standard output closed, disk full).
void write_stdout_blocking(const std::string& text);

}  // namespace quorvel
