// The ESC/POS raster bit-image command (GS v 0) for a band of a picture.
#pragma once

#include <cstddef>
#include <string>

#include "epos/image.h"

namespace quorvel::epos {

// Appends GS v 0 in normal density for rows [first_row, first_row + rows) of
// `img`: 1D 76 30 00, width in bytes and row count (low byte first), then the
// packed rows. Throws ValueError, appending nothing, when the width in bytes or
// the row count does not fit in two bytes.
void append_raster_command(std::string& out, const BilevelImage& img, std::size_t first_row,
                           std::size_t rows);

// Appends `n` bytes to `out`, copying the bulk to a 64-byte aligned place:
// raster data lands 8 bytes into a command, and a large copy to an address
// 8 bytes off alignment is many times slower on the servers we run on.
void append_bytes(std::string& out, const void* data, std::size_t n);

}  // namespace quorvel::epos
