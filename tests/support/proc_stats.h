// What a running process holds, read from /proc: for checks that a service
// gives back its descriptors and memory after faults and under load.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quorvel::testing {

// The process running `exe` (e.g. an installation's own copy of the
// executable); -1 when there is none.
pid_t pid_of(const std::filesystem::path& exe);

// Entries of /proc/PID/fd; -1 when the process is gone.
int open_descriptors(pid_t pid);

// The same without the event-loop descriptors (eventfd, epoll, timerfd),
// which come and go with worker threads that each keep a loop of their own:
// what is left (sockets, pipes, files) must not grow with traffic.
int open_descriptors_outside_event_loops(pid_t pid);

// open_descriptors_outside_event_loops once connections that just ended have
// been closed: read until two readings 100 ms apart agree (at most 5 s).
int settled_descriptors(pid_t pid);

// Waits (at most 15 s) until open_descriptors_outside_event_loops is back at
// `baseline` or below, and returns the last reading.
int descriptors_back_to(pid_t pid, int baseline);

// Whether the service's memory figures are its own: a sanitizer's allocator,
// quarantine and shadow memory are no measure of them.
inline constexpr bool MEMORY_IS_THE_SERVICES_OWN =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

// A field of /proc/PID/status in kB ("VmHWM", "VmRSS"); -1 when absent.
long status_kb(pid_t pid, const std::string& field);

// Makes room for `wanted` descriptors in this test process (its soft limit);
// false when the hard limit does not allow it.
bool allow_descriptors(unsigned long wanted);

}  // namespace quorvel::testing
