// The process runner's helpers that do not depend on the operating system,
// so that tests can check them on any machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// Joins an argument list into one Windows command line that the C runtime
// splits back into the same arguments: an argument holding a blank or a tab,
// or an empty one, goes in double quotes; a double quote is escaped with a
// backslash, and backslashes before a double quote (or before the closing
// quote) are doubled.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace quorvel::platform
