// Lenient Base64 decoding of image payloads, as browsers and point-of-sale
// templates send them: line breaks and stray characters inside the text are
// skipped, and decoding stops at the padding that completes a group.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::epos {

// Decodes `text` (standard alphabet, "=" padding). Throws ValueError for a
// text that is not ASCII, whose last group holds a single character, or whose
// last group is incomplete and not completed by padding.
std::vector<std::uint8_t> decode_base64(std::string_view text);

}  // namespace quorvel::epos
