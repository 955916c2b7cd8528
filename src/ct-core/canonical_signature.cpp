/*
 * Makes and checks signatures over the canonical bytes of a record. Signing runs from the document
 * to its signing input, then to the signer, and ends as base64url text. Both verifying functions
 * build an input and an approval key and leave the verdict to verify_signed_record; they differ
 * only in where those two come from.
 */
#include "ct-core/canonical_signature.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-records/canonical_text.hpp"
#include "ct-records/device_keys.hpp"

namespace ct::core {

using ct::base::RemoteProtocolError;
using ct::base::Result;
using ct::base::Status;
using ct::base::protocol_error;
using ct::base::json::Json;
using ct::records::SignatureAlgorithm;

namespace {

constexpr std::size_t kEs256SignatureSize = 64;

// The span borrows the text's memory, so the text must outlive the use of it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<std::string> sign_signing_input(const Result<std::string>& signing_input, SignatureAlgorithm algorithm,
                                       CanonicalSigner& signer) {
    if (!signing_input)
        return protocol_error(RemoteProtocolError::invalid_json);
    CT_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> signature, signer.sign(algorithm, bytes_of(*signing_input)));
    // Every receiver would refuse it; better to stop here than to send it.
    if (algorithm == SignatureAlgorithm::ES256 && signature.size() != kEs256SignatureSize)
        return protocol_error(RemoteProtocolError::key_operation_failed, "the ES256 signer gave no 64-byte r || s");
    return ct::base::base64url_encode(signature);
}

Result<std::string> sign_canonical_document(const Json& document, SignatureAlgorithm algorithm,
                                            CanonicalSigner& signer) {
    // The result is handed on unopened, failure included; sign_signing_input turns a failed one
    // into "invalid_json".
    return sign_signing_input(ct::records::canonical_signing_bytes(document), algorithm, signer);
}

Status verify_canonical_document(const Json& document, std::string_view signature, const Json& key) {
    // The document is put in canonical form before the key is read, so when both are bad the
    // document's error is the one reported.
    CT_ASSIGN_OR_RETURN(const std::string input, ct::records::canonical_signing_bytes(document));
    const auto approval_key = ct::records::from_value<ct::records::ApprovalKey>(key);
    if (!approval_key)
        return protocol_error(RemoteProtocolError::invalid_key, "not an approval key");
    return ct::records::verify_signed_record(input, signature, *approval_key);
}

Status verify_detached_signature(const ct::records::DeviceDeleteProof& proof, std::string_view signature,
                                 const ct::records::PublicJwk& jwk) {
    const auto input = ct::records::record_signing_input(proof);
    if (!input)
        return protocol_error(RemoteProtocolError::invalid_json);
    const SignatureAlgorithm algorithm = jwk.kty == "RSA" ? SignatureAlgorithm::RS256 : SignatureAlgorithm::ES256;
    // The bare JWK is wrapped as an approval key so that this check ends in the same routine as
    // verify_canonical_document.
    return ct::records::verify_signed_record(*input, signature, ct::records::ApprovalKey{jwk, algorithm, Json::object()});
}

}  // namespace ct::core
