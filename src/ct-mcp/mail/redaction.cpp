#include "ct-mcp/mail/redaction.hpp"

namespace ct::mcp {

std::string redact_echoed_secrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
    constexpr std::string_view kMarker = "[REDACTED]";
    std::string out(text);
    for (std::string_view secret : secrets) {
        if (secret.size() < kMinEchoedSecretLength)
            continue;
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kMarker.size()))
            out.replace(at, secret.size(), kMarker);
    }
    return out;
}

}  // namespace ct::mcp
