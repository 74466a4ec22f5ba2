// The ePOS response envelope the point-of-sale client reads back: a SOAP 1.1
// envelope around one empty `response` element, in two layouts.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Escapes text for a double-quoted XML attribute: & < > and " become entities;
// bytes that are no character XML allows (invalid UTF-8, control codes) are left out.
std::string escape_attribute(std::string_view text);

// The one-line envelope of the native ePOS route. On success `message` is ignored.
std::string envelope(bool success, std::string_view message = {});

// The indented envelope of the per-printer ePOS route: the same content, one
// element per line.
std::string indented_envelope(bool success, std::string_view message = {});

}  // namespace quorvel
