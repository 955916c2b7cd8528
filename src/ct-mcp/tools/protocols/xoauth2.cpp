#include "ct-mcp/tools/protocols/xoauth2.hpp"

#include <cstdint>
#include <span>

#include "ct-base/base64.hpp"
#include "ct-base/secret.hpp"

namespace ct::mcp {

std::string xoauth2_initial_response(std::string_view user, std::string_view token) {
    // The token is a credential: the raw response is kept in wiped storage.
    ct::base::SecretBuffer raw;
    const auto add = [&raw](std::string_view text) {
        raw.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    add("user=");
    add(user);
    add("\x01" "auth=Bearer ");
    add(token);
    add("\x01\x01");
    return ct::base::base64_encode(raw.span());
}

}  // namespace ct::mcp
