// Document bytes in, ESC/POS bytes out: the pure rendering with the shipped
// printer profile.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "epos/epos_print.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorvel::fuzz::load_shipped_capabilities();
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    if (quorvel::fuzz::has_long_number(doc)) return -1;
    try {
        (void)quorvel::epos::render_epos(doc, quorvel::epos::DEFAULT_PRINT_WIDTH);
    } catch (const std::exception&) {
        // A job that fails is answered with its error; only crashes count here.
    }
    return 0;
}
