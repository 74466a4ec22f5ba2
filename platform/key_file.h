// Files that hold a secret, created so that only the privileged owners can
// ever open them: no moment exists in which the key is readable by others.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvel::platform {

// Creates `path`, which must not exist yet, readable and writable only by its
// owner (POSIX: mode 0600) or, on Windows, only by SYSTEM and the
// Administrators group; writes `content` and flushes it to disk.
// Raises std::system_error when the file cannot be created or written.
void write_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace quorvel::platform
