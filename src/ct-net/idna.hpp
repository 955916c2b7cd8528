// Domain names beyond ASCII, mapped to their ASCII form through libidn2 (UTS #46 mapping,
// non-transitional, NFC). The only file that includes idn2.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ct::net {

// The lower-case ASCII form of a UTF-8 domain, or nothing when libidn2 refuses it (disallowed
// code points such as symbols, IDNA2008's hyphen rules, joiners, bidi rules, bad "xn--" labels,
// labels longer than 63 bytes).
std::optional<std::string> domain_to_ascii_idna(std::string_view utf8_domain);

}  // namespace ct::net
