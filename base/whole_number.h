// Reading whole numbers written as text: settings such as QUORVEL_PORT and
// QUORVEL_PRINT_WIDTH, attributes of ePOS-Print elements, the media width of
// the printer profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

// Decimal digits with an optional sign and optional white space around them
// ("3", " -12 ", "+7"); anything else gives nullopt. Values beyond the range
// of int64_t saturate at its ends: they still compare as "too large", which
// is all the callers need of them.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

}  // namespace quorvel
