#include "epos/console.h"

#include <cstdio>
#include <string>

#include "platform/console.h"

namespace quorvel::epos {

void print_line(std::string_view line) {
    std::string whole(line);
    whole.push_back('\n');
    platform::write_output(stdout, whole);
}

}  // namespace quorvel::epos
