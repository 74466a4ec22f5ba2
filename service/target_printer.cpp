#include "service/target_printer.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/environment.h"
#include "platform/host.h"
#include "platform/text.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;

constexpr const char* PRINTER_FILE = "printer_ip.txt";

// One decoded UTF-8 character: its code point and its length in bytes.
struct Char {
    char32_t code;
    std::size_t length;
};

// Decodes the character at the start of `s`, strictly: no overlong forms,
// no surrogates, nothing beyond U+10FFFF.
std::optional<Char> decode(std::string_view s) {
    if (s.empty()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return Char{lead, 1};
    std::size_t length;
    char32_t code, minimum;
    if ((lead & 0xE0) == 0xC0) { length = 2; code = lead & 0x1F; minimum = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; code = lead & 0x0F; minimum = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { length = 4; code = lead & 0x07; minimum = 0x10000; }
    else return std::nullopt;
    if (s.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return Char{code, length};
}

bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        auto c = decode(s);
        if (!c) return false;
        s.remove_prefix(c->length);
    }
    return true;
}

// White space in the Unicode sense; the byte-order mark U+FEFF is not.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Strips Unicode white space from both ends. Bytes that are no valid UTF-8
// count as text, so an odd environment value is kept rather than cut.
std::string strip(std::string_view s) {
    while (auto c = decode(s)) {
        if (!is_space(c->code)) break;
        s.remove_prefix(c->length);
    }
    while (!s.empty()) {
        std::optional<Char> last;
        for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
            last = decode(s.substr(s.size() - back));
            if (last && last->length == back) break;
            last.reset();
        }
        if (!last || !is_space(last->code)) break;
        s.remove_suffix(last->length);
    }
    return std::string(s);
}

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
    return strip(universal_newlines(bytes));
}

}  // namespace

std::string target_printer_ip() {
    if (const auto env = platform::environment_variable("QUORVEL_PRINTER_IP")) {
        std::string ip = strip(*env);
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
