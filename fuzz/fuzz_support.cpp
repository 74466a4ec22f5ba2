#include "fuzz_support.h"

#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "epos/capabilities.h"

namespace quorvel::fuzz {

void load_shipped_capabilities() {
    static std::once_flag once;
    std::call_once(once, [] {
        capabilities::load_from(std::filesystem::path(QUORVEL_SOURCE_DIR) / "resources");
    });
}

bool has_long_number(std::string_view data, std::size_t digits) {
    std::size_t run = 0;
    for (const char c : data) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run >= digits) return true;
    }
    return false;
}

void require_isolated_network() {
    // if_nameindex asks the kernel about this process's own network
    // namespace (/sys/class/net shows the namespace sysfs was mounted in).
    struct if_nameindex* names = ::if_nameindex();
    if (!names) {
        std::perror("http_fuzz: if_nameindex");
        std::abort();
    }
    for (const struct if_nameindex* i = names; i->if_index != 0; ++i) {
        if (std::string_view(i->if_name) != "lo") {
            std::fprintf(stderr,
                         "http_fuzz: run me in a network namespace of my own "
                         "(unshare -n), found interface %s\n",
                         i->if_name);
            std::abort();
        }
    }
    ::if_freenameindex(names);
}

}  // namespace quorvel::fuzz
