#include "ct-core/canonical_signature.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-records/canonical_text.hpp"

namespace ct::core {

using ct::records::canonical_signing_bytes;
using ct::base::RemoteProtocolError;
using ct::base::Result;
using ct::base::Status;
using ct::base::protocol_error;
using ct::base::json::Json;

namespace {

std::optional<std::vector<std::uint8_t>> coordinate(const Json& jwk, const char* name) {
    const auto text = ct::base::json::text_member(jwk, name);
    if (!text)
        return std::nullopt;
    auto bytes = ct::base::base64url_decode(*text);
    if (!bytes || bytes->size() != 32)
        return std::nullopt;
    return bytes;
}

}  // namespace

Result<std::string> sign_canonical_document(const Json& document, const Json& key, CanonicalSigner& signer) {
    CT_ASSIGN_OR_RETURN(const std::string bytes, canonical_signing_bytes(document));
    CT_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> signature,
                        signer.sign(key, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    return ct::base::base64url_encode(signature);
}

Status verify_canonical_document(const Json& document, std::string_view signature, const Json& key) {
    CT_ASSIGN_OR_RETURN(const std::string bytes, canonical_signing_bytes(document));
    const auto raw = ct::base::base64url_decode(signature);
    if (!raw)
        return protocol_error(RemoteProtocolError::invalid_encoding);
    const auto alg = ct::base::json::text_member(key, "alg");
    if (!alg)
        return protocol_error(RemoteProtocolError::invalid_key);
    if (*alg != "ES256")
        return protocol_error(RemoteProtocolError::unsupported_algorithm);
    const Json* jwk = key.is_object() && key.contains("pub") ? &key.at("pub") : nullptr;
    if (!jwk || ct::base::json::text_member(*jwk, "kty") != "EC" ||
        ct::base::json::text_member(*jwk, "crv") != "P-256")
        return protocol_error(RemoteProtocolError::invalid_key);
    const auto x = coordinate(*jwk, "x");
    const auto y = coordinate(*jwk, "y");
    if (!x || !y)
        return protocol_error(RemoteProtocolError::invalid_key);
    switch (ct::base::crypto::es256_verify(*x, *y, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                              bytes.size()),
                                           *raw)) {
        case ct::base::crypto::Es256Check::valid: return {};
        case ct::base::crypto::Es256Check::invalid_key: return protocol_error(RemoteProtocolError::invalid_key);
        case ct::base::crypto::Es256Check::invalid_signature: break;
    }
    return protocol_error(RemoteProtocolError::invalid_signature);
}

}  // namespace ct::core
