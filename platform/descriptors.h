// Open descriptors as a process-wide resource: the limit the system puts on
// them, and one held back so that the listener can still shed a connection
// when they have run out.
#pragma once

#include <cstddef>
#include <optional>
#include <system_error>

namespace quorvel::platform {

struct OpenFileLimit {
    // Descriptors this process may hold now; nothing where the system keeps
    // no such count per process (Windows, for sockets).
    std::optional<std::size_t> limit;
    // Why the soft limit could not be raised; `limit` is then the one that stayed.
    std::error_code error;
};

// Raises the soft limit on open descriptors to the hard one. A service
// started by systemd gets 1024 (hard 524,288), which a flood of idle
// connections exhausts; the hard limit is what the administrator allows.
OpenFileLimit raise_open_file_limit();

// One descriptor kept open for a shortage: release() frees its slot for the
// moment the caller needs one (taking a pending connection only to close it),
// restore() takes the slot back. Does nothing where descriptors have no limit.
class SpareDescriptor {
public:
    SpareDescriptor();
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    // True when a slot was freed.
    bool release();
    // False while descriptors are still short; try again later.
    bool restore();
    bool held() const;

private:
    int fd_ = -1;
};

}  // namespace quorvel::platform
