#include "base/settings.h"

#include <cstdlib>
#include <limits>

#include "base/errors.h"
#include "base/whole_number.h"

namespace quorvel {

namespace {

int g_port = 8443;

}  // namespace

int parse_int_setting(std::string_view text, std::string_view setting) {
    const auto value = parse_whole_number(text);
    if (!value || *value > std::numeric_limits<int>::max() || *value < std::numeric_limits<int>::min())
        throw ValueError(std::string(setting) + " is not a whole number: '" + std::string(text) + "'");
    return static_cast<int>(*value);
}

int port() { return g_port; }

void load_settings() {
    // Only an absent variable takes the default; an empty one is an error.
    const char* text = std::getenv("QUORVEL_PORT");
    g_port = parse_int_setting(text ? text : "8443", "QUORVEL_PORT");
}

}  // namespace quorvel
