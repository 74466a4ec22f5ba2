#include "platform/console.h"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <string>

#include "platform/text.h"
#endif

namespace quorvel::platform {

namespace {

#ifdef _WIN32

// The console behind `stream`, or nothing when the stream goes elsewhere.
HANDLE console_of(std::FILE* stream) {
    const int fd = ::_fileno(stream);
    if (fd < 0) return nullptr;
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return nullptr;
    return handle;
}

bool write_console(HANDLE console, std::string_view text) {
    const std::wstring wide = wide_from_utf8(text);
    const wchar_t* p = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
        const DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteConsoleW(console, p, chunk, &written, nullptr) || written == 0) {
            errno = EIO;
            return false;
        }
        p += written;
        left -= written;
    }
    return true;
}

#endif

}  // namespace

bool write_output(std::FILE* stream, std::string_view text) {
#ifdef _WIN32
    if (HANDLE console = console_of(stream)) {
        // Whatever the stream still buffers goes first, to keep the order.
        if (std::fflush(stream) != 0) return false;
        return write_console(console, text);
    }
#endif
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && written;
}

}  // namespace quorvel::platform
