// A request body as the characters the XML parser reads, in UTF-8, so that
// checks on the document's markup see what the parser will see whatever
// encoding the body arrived in.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::epos {

struct XmlText {
    // The document in UTF-8: the body itself when it is already UTF-8 (or
    // declares no other encoding), else `converted`.
    std::string_view text;
    std::string converted;
};

// Finds the encoding as XML 1.0 prescribes (byte-order mark or the first
// characters, then the encoding declaration) and converts the body to UTF-8
// with the parser's own converters. The parser must then read `text` with
// XML_PARSE_IGNORE_ENC, so that the declaration cannot make it read the
// characters any other way. Throws XmlError for an encoding it does not know,
// bytes that are not valid in the encoding, and a declaration that disagrees
// with the byte-order mark.
XmlText xml_text(std::string_view body);

}  // namespace quorvel::epos
