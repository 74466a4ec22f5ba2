#include "platform/key_file.h"

#include "platform/text.h"

#include <cerrno>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quorvel::platform {

#ifdef _WIN32

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(static_cast<int>(GetLastError()), system_error_category(),
                            what + " " + utf8_from_path(path));
}

}  // namespace

void write_private_file(const std::filesystem::path& path, std::string_view content) {
    // Protected DACL (no inherited entries): full control for SYSTEM and the
    // Administrators group, nobody else. Given at creation, so it never exists
    // with the folder's inherited access.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)",
                                                              SDDL_REVISION_1, &sd, nullptr)) {
        fail("cannot build the access list for", path);
    }
    SECURITY_ATTRIBUTES sa{static_cast<DWORD>(sizeof sa), sd, FALSE};
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD create_error = GetLastError();
    LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) {
        SetLastError(create_error);
        fail("cannot create", path);
    }
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr)) {
            DWORD e = GetLastError();
            CloseHandle(h);
            SetLastError(e);
            fail("cannot write", path);
        }
        p += written;
        left -= written;
    }
    if (!FlushFileBuffers(h)) {
        DWORD e = GetLastError();
        CloseHandle(h);
        SetLastError(e);
        fail("cannot write", path);
    }
    CloseHandle(h);
}

#else

namespace {

[[noreturn]] void fail(int err, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(err, std::generic_category(), what + " " + utf8_from_path(path));
}

// Closes the descriptor on every path out of write_private_file.
struct Fd {
    int fd;
    ~Fd() { if (fd >= 0) ::close(fd); }
};

}  // namespace

void write_private_file(const std::filesystem::path& path, std::string_view content) {
    // Mode 0600 from the start: a chmod afterwards would leave a window in
    // which the key is readable under the umask's looser mode.
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (f.fd < 0) fail(errno, "cannot create", path);
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(f.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot write", path);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(f.fd) != 0) fail(errno, "cannot write", path);
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) fail(errno, "cannot write", path);
}

#endif

}  // namespace quorvel::platform
