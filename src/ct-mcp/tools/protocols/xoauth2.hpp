// The SASL XOAUTH2 initial client response that IMAP, SMTP and POP servers take with an OAuth2
// access token.
#pragma once

#include <string>
#include <string_view>

#include "ct-base/secret.hpp"

namespace ct::mcp {

// Standard padded Base64 of "user=" user 0x01 "auth=Bearer " token 0x01 0x01.
std::string xoauth2_initial_response(std::string_view user, std::string_view token);
// The same in wiped storage, for a response that only travels to the server.
ct::base::SecretString xoauth2_initial_response_secret(std::string_view user, std::string_view token);

}  // namespace ct::mcp
