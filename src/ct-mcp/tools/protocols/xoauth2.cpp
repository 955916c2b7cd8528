#include "ct-mcp/tools/protocols/xoauth2.hpp"

#include <cstdint>
#include <span>

#include "ct-base/base64.hpp"

namespace ct::mcp {

ct::base::SecretString xoauth2_initial_response_secret(std::string_view user, std::string_view token) {
    // The token is a credential: the raw response is kept in wiped storage, and so is the
    // encoded one (its buffer sized up front, so no copy is left behind by growing it).
    ct::base::SecretBuffer raw;
    const auto add = [&raw](std::string_view text) {
        raw.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    add("user=");
    add(user);
    add("\x01" "auth=Bearer ");
    add(token);
    add("\x01\x01");
    std::string encoded;
    encoded.reserve((raw.size() + 2) / 3 * 4 + 1);
    ct::base::base64_encode_append(raw.span(), encoded);
    ct::base::SecretString response(encoded);
    ct::base::secure_wipe(encoded.data(), encoded.capacity());
    return response;
}

std::string xoauth2_initial_response(std::string_view user, std::string_view token) {
    return std::string(xoauth2_initial_response_secret(user, token).view());
}

}  // namespace ct::mcp
