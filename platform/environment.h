// What the process was started with: its environment and its arguments, as
// UTF-8. On Windows both are read through the wide calls; the narrow ones
// (std::getenv, main's argv) give them in the ANSI code page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// The variable's value, or nothing when it is not set (an empty value is set).
std::optional<std::string> environment_variable(std::string_view name);

// The command line's arguments, the program's own name first. `argc` and
// `argv` are main's; Windows reads the wide command line instead.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace quorvel::platform
