#include "service/target_printer.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/trim.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/host.h"
#include "platform/text.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;

constexpr const char* PRINTER_FILE = "printer_ip.txt";

// CR LF and a lone CR read as LF, as for any text file.
std::string universal_newlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string read_printer_file() {
    fs::path path = platform::path_from_utf8(platform::base_dir()) / platform::path_from_utf8(PRINTER_FILE);
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !valid_utf8(bytes)) return {};
    return std::string(trim(universal_newlines(bytes)));
}

}  // namespace

std::string target_printer_ip() {
    if (const auto env = platform::environment_variable("QUORVEL_PRINTER_IP")) {
        std::string ip(trim(*env));
        if (!ip.empty()) return ip;
    }
    try {
        return read_printer_file();
    } catch (...) {
        // An installation folder that cannot be found, a read that fails:
        // no target printer, and the caller says so.
        return {};
    }
}

}  // namespace quorvel
