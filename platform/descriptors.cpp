#include "platform/descriptors.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace quorvel::platform {

#ifdef _WIN32

OpenFileLimit raise_open_file_limit() { return {}; }

SpareDescriptor::SpareDescriptor() = default;
SpareDescriptor::~SpareDescriptor() = default;
bool SpareDescriptor::release() { return false; }
bool SpareDescriptor::restore() { return true; }
bool SpareDescriptor::held() const { return false; }

#else

namespace {

// Linux refuses a soft limit above fs.nr_open, 1,048,576 by default; an
// unlimited hard limit is taken as that.
constexpr rlim_t UNLIMITED_AS = 1024 * 1024;

}  // namespace

OpenFileLimit raise_open_file_limit() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return {std::nullopt, {errno, std::generic_category()}};
    const rlim_t wanted = now.rlim_max == RLIM_INFINITY ? UNLIMITED_AS : now.rlim_max;
    if (now.rlim_cur == RLIM_INFINITY) return {static_cast<std::size_t>(UNLIMITED_AS), {}};
    OpenFileLimit out{static_cast<std::size_t>(now.rlim_cur), {}};
    if (now.rlim_cur >= wanted) return out;
    rlimit raised = now;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        out.error = {errno, std::generic_category()};
        return out;
    }
    out.limit = static_cast<std::size_t>(wanted);
    return out;
}

SpareDescriptor::SpareDescriptor() : fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

SpareDescriptor::~SpareDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

bool SpareDescriptor::release() {
    if (fd_ < 0) return false;
    ::close(fd_);
    fd_ = -1;
    return true;
}

bool SpareDescriptor::restore() {
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

bool SpareDescriptor::held() const { return fd_ >= 0; }

#endif

}  // namespace quorvel::platform
