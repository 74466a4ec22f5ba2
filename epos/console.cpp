#include "epos/console.h"

#include <string>

#include "base/stdout_lines.h"

namespace quorvel::epos {

void print_line(std::string_view line) {
    std::string whole(line);
    whole.push_back('\n');
    post_stdout_line(std::move(whole));
}

}  // namespace quorvel::epos
