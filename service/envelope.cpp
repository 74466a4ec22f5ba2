#include "service/envelope.h"

#include "base/utf8.h"

namespace quorvel {

namespace {

constexpr std::string_view XML_DECLARATION = R"(<?xml version="1.0" encoding="UTF-8"?>)";
constexpr std::string_view ENVELOPE_OPEN =
    R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)";
constexpr std::string_view BODY_OPEN = "<s:Body>";
constexpr std::string_view BODY_CLOSE = "</s:Body>";
constexpr std::string_view ENVELOPE_CLOSE = "</s:Envelope>";
constexpr std::string_view SUCCESS_RESPONSE = R"(<response success="true" code="0"/>)";
constexpr std::string_view FAILURE_RESPONSE_HEAD = R"(<response success="false" code="500" message=")";
constexpr std::string_view FAILURE_RESPONSE_TAIL = R"("/>)";

// The indented layout as the per-printer route has always sent it: LF line
// ends, 16 blanks before the envelope lines and 20 before the response.
constexpr std::string_view OUTER_INDENT = "                ";
constexpr std::string_view INNER_INDENT = "                    ";

std::string response_element(bool success, std::string_view message) {
    if (success) return std::string(SUCCESS_RESPONSE);
    std::string out(FAILURE_RESPONSE_HEAD);
    out += escape_attribute(message);
    out += FAILURE_RESPONSE_TAIL;
    return out;
}

// Length of the UTF-8 sequence at the start of `s` when it encodes a
// character XML 1.0 allows, else 0 (bad or overlong bytes, surrogates, C0
// controls other than tab and line breaks, U+FFFE and U+FFFF).
std::size_t xml_char_length(std::string_view s) {
    const Utf8Char c = next_utf8(s);
    if (!c.valid) return 0;
    if (c.code < 0x20) return (c.code == '\t' || c.code == '\n' || c.code == '\r') ? 1 : 0;
    return c.code == 0xFFFE || c.code == 0xFFFF ? 0 : c.length;
}

}  // namespace

std::string escape_attribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = xml_char_length(text.substr(i));
        if (length == 0) {
            // Error texts can quote raw request bytes (a parser message naming
            // a broken tag): what XML cannot hold would make the whole answer
            // unreadable to the client, so it is left out.
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        switch (const char c = text[i++]) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string envelope(bool success, std::string_view message) {
    std::string out;
    out.reserve(200 + message.size());
    out += XML_DECLARATION;
    out += ENVELOPE_OPEN;
    out += BODY_OPEN;
    out += response_element(success, message);
    out += BODY_CLOSE;
    out += ENVELOPE_CLOSE;
    return out;
}

std::string indented_envelope(bool success, std::string_view message) {
    std::string out;
    out.reserve(300 + message.size());
    out += XML_DECLARATION;
    out += '\n';
    out += OUTER_INDENT;
    out += ENVELOPE_OPEN;
    out += '\n';
    out += OUTER_INDENT;
    out += BODY_OPEN;
    out += '\n';
    out += INNER_INDENT;
    out += response_element(success, message);
    out += '\n';
    out += OUTER_INDENT;
    out += BODY_CLOSE;
    out += '\n';
    out += OUTER_INDENT;
    out += ENVELOPE_CLOSE;
    return out;
}

}  // namespace quorvel
