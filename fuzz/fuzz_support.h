// What the fuzz targets share: the shipped capability database, loaded once,
// and the guard against documents that ask for gigabytes by design.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::fuzz {

// Loads resources/capabilities_win.json of the source tree (once).
void load_shipped_capabilities();

// True when `data` holds a run of `digits` or more decimal digits. A feed of
// a billion lines is a job of a gigabyte by design, not a fault; inputs that
// could ask for one are passed over so the fuzzer keeps to its memory limit.
bool has_long_number(std::string_view data, std::size_t digits = 7);

// Aborts unless this process is in a network namespace of its own with
// nothing but loopback: the HTTP target connects to whatever printer address
// the input names.
void require_isolated_network();

}  // namespace quorvel::fuzz
