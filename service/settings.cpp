#include "service/settings.h"

#include <cstdlib>
#include <limits>

#include "service/errors.h"

namespace quorvel {

namespace {

int g_port = 8443;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

int parse_whole_number(std::string_view text, std::string_view setting) {
    auto fail = [&] {
        throw ValueError(std::string(setting) + " is not a whole number: '" + std::string(text) + "'");
    };
    std::string_view s = text;
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) fail();
    long long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') fail();
        value = value * 10 + (c - '0');
        if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) fail();
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) fail();
    return static_cast<int>(value);
}

int port() { return g_port; }

void load_settings() {
    // Only an absent variable takes the default; an empty one is an error.
    const char* text = std::getenv("QUORVEL_PORT");
    g_port = parse_whole_number(text ? text : "8443", "QUORVEL_PORT");
}

}  // namespace quorvel
