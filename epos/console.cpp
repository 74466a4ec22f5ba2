#include "epos/console.h"

#include <cstdio>
#include <string>

namespace quorvel::epos {

void print_line(std::string_view line) {
    std::string whole(line);
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

}  // namespace quorvel::epos
