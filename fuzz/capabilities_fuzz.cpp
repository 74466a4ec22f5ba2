// The capability database loader, then a small job rendered with whatever
// profile the file gave: the generator reads fonts and the media width from it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "epos/capabilities.h"
#include "epos/epos_print.h"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "quorvel-capfuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return dir;
}

// Text, a 16-dot raster and an image file (a 1x1 GIF) on the default profile.
constexpr std::string_view JOB =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">"
    "<text type=\"order\">Order 7</text><text align=\"right\">Caf\xc3\xa9 \xe2\x82\xac 2</text>"
    "<image width=\"16\" height=\"2\">//8AAA==</image>"
    "<image>R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7</image>"
    "<feed line=\"2\"/><cut/></epos-print></s:Body></s:Envelope>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    {
        std::ofstream out(folder() / "capabilities_win.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        capabilities::load_from(folder());
    } catch (const std::exception&) {
        return 0;
    }
    try {
        (void)epos::render_epos(JOB, epos::DEFAULT_PRINT_WIDTH);
    } catch (const std::exception&) {
    }
    try {
        const auto profile = capabilities::get_profile();
        (void)profile->get_code_pages();
        (void)profile->supports(capabilities::BARCODE_B);
        (void)profile->get_columns(capabilities::Font{std::string("a")});
    } catch (const std::exception&) {
    }
    return 0;
}
