#include "base/settings.h"

#include <limits>

#include "base/errors.h"
#include "base/whole_number.h"
#include "platform/environment.h"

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
    const auto text = platform::environment_variable("QUORVEL_PORT");
    g_port = parse_int_setting(text.value_or("8443"), "QUORVEL_PORT");
}

}  // namespace quorvel
