// A certificate made by hand, not by the code under test: an outsider's
// certificate for a given validity window, with or without subject
// alternative names, to stand in for an expired or unusable pair in place.
#pragma once

#include <string>

namespace quorvel::testing {

// PEM text of a self-signed certificate (CN "other", SAN IP 10.0.0.1 and DNS
// "other" when `with_san`) valid from now + `from` to now + `to` seconds.
std::string foreign_cert(long from, long to, bool with_san);

}  // namespace quorvel::testing
