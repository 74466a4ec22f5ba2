// The receipts the shops send, as the point-of-sale client posts them: the
// workloads of the render benchmark and of the load run.
#pragma once

#include <string>

namespace quorvel::bench {

// Standard Base64 with padding.
std::string base64(const std::string& bytes);
// An ePOS-Print document in its SOAP envelope around `body`.
std::string envelope(const std::string& body);
// 60 article lines under an order header, then feed and cut.
std::string text_receipt();
// Odoo's way: the whole receipt as one dithered 576 x 2000 raster picture.
std::string raster_receipt();
// A 384 x 200 RGBA PNG logo, stored without compression.
std::string logo_png();
// The logo over a few text lines, then the cut.
std::string logo_receipt();

}  // namespace quorvel::bench
