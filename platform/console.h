// Standard output and standard error as the program writes them: UTF-8 bytes.
// A Windows console would show those bytes in its own code page, so there
// the text goes through the wide console call instead.
#pragma once

#include <cstdio>
#include <string_view>

namespace quorvel::platform {

// Writes `text` (UTF-8) to `stream` (stdout or stderr) and flushes it. A
// redirected stream (file, pipe) gets the bytes unchanged. Returns false
// when the write fails, with errno set.
bool write_output(std::FILE* stream, std::string_view text);

}  // namespace quorvel::platform
