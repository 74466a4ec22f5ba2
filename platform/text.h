// Text at the system's edge. Inside the program all text is UTF-8; a path is
// made from it, and turned back into it, only here. On Windows a path holds
// UTF-16 and these convert exactly, where a std::string would go through the
// ANSI code page and mangle every name that is not ASCII ("Zoé" as "ZoÃ©").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::platform {

// The path named by UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text, as log lines and messages show it.
std::string utf8_from_path(const std::filesystem::path& path);

// The system's error codes (Windows: GetLastError and WSAGetLastError
// numbers; elsewhere errno numbers) with their messages in UTF-8. The C++
// library's own system category reads Windows' messages in the ANSI code page.
const std::error_category& system_error_category();

#ifdef _WIN32
// UTF-8 to UTF-16 and back, for the wide calls. An invalid sequence becomes
// U+FFFD rather than vanishing or failing the call.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);
#endif

}  // namespace quorvel::platform
