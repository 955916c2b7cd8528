// The application/x-www-form-urlencoded codec of the URL Standard: token-request bodies and
// the query pairs of authorisation and otpauth links. Values carry client secrets, refresh
// tokens and TOTP keys, so encoded bodies and decoded values live in wiping storage.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ct-base/secret.hpp"

namespace ct::net {

// One name or value: ASCII letters, digits and "*-._" stay, a space becomes "+", every other
// byte is "%" and two upper-case hex digits.
std::string form_urlencode(std::string_view text);

using FormField = std::pair<std::string_view, std::string_view>;

// The fields in the given order as "name=value" joined by "&"; no fields give "".
ct::base::SecretString serialize_form(std::span<const FormField> fields);

struct FormPair {
    std::string name;
    ct::base::SecretString value;
};

// The pairs of a form body or query in order: pieces split at "&", empty pieces skipped, a
// piece without "=" read as a name with an empty value, "+" as a space, percent escapes
// decoded, then the bytes read as UTF-8 with U+FFFD for ill-formed sequences.
std::vector<FormPair> parse_form(std::string_view text);

}  // namespace ct::net
