// A request body as the characters the XML parser reads, in UTF-8, so that
// checks on the document's markup see what the parser will see whatever
// encoding the body arrived in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::epos {

// The document in UTF-8: a view of the body itself when it is already UTF-8
// (or declares no other encoding), else a converted copy of its own. The view
// is formed at each call, never kept, so a copy or a move stays right; the
// body must outlive the value.
class XmlText {
public:
    explicit XmlText(std::string_view body) : body_(body) {}
    XmlText(std::string_view body, std::string converted) : body_(body), converted_(std::move(converted)) {}

    std::string_view text() const { return converted_ ? std::string_view(*converted_) : body_; }
    bool converted() const { return converted_.has_value(); }

private:
    std::string_view body_;
    std::optional<std::string> converted_;
};

// Finds the encoding as XML 1.0 prescribes (byte-order mark or the first
// characters, then the encoding declaration) and converts the body to UTF-8
// with the parser's own converters. The parser must then read `text()` with
// XML_PARSE_IGNORE_ENC, so that the declaration cannot make it read the
// characters any other way. Throws XmlError for an encoding it does not know,
// bytes that are not valid in the encoding, and a declaration that disagrees
// with the byte-order mark.
XmlText xml_text(std::string_view body);

}  // namespace quorvel::epos
