// Process-wide settings, fixed once when the program starts.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

inline constexpr const char* TASK_NAME = "QuorvelEPOSPrinter";
inline constexpr const char* START_DELAY = "PT1M";
inline constexpr const char* RECHECK_INTERVAL = "PT15M";
inline constexpr const char* LOG_FILE = "quorvel.log";

// The listening port, from QUORVEL_PORT (default 8443).
int port();

// Reads the settings from the environment; called once by `run` before `entry`.
// Throws ValueError when QUORVEL_PORT is not a whole number.
void load_settings();

// A whole number in base 10, as an operator writes it in a setting: blanks
// around it and one leading sign are fine; anything else (empty text,
// letters, 8443.0, a value beyond int) throws ValueError naming `setting`
// and the text.
int parse_int_setting(std::string_view text, std::string_view setting);

}  // namespace quorvel
