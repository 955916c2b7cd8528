/*
 * Draws identifiers from fresh P-256 keys: random_token hashes a new public key down to 16 bytes,
 * and new_ulid decodes such a token to fill the random part behind its time part.
 */
#include "ct-remote/remote_ids.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-platform/pcp_device_key.hpp"
#include "ct-records/canonical_text.hpp"

namespace ct::remote {

using ct::base::Result;

namespace {

// The digits stand in ascending ASCII order, which is what makes the encoded ids sort like the
// numbers they hold.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

Result<std::string> random_token() {
    CT_ASSIGN_OR_RETURN(const ct::base::crypto::P256SecretKey key, ct::base::crypto::generate_p256_secret_key());
    CT_ASSIGN_OR_RETURN(const ct::base::crypto::P256Point point, key.public_point());
    CT_ASSIGN_OR_RETURN(const ct::base::json::Json jwk, ct::platform::p256_point_to_jwk(point));
    CT_ASSIGN_OR_RETURN(const std::string text, ct::records::canonical_text_of(jwk));
    // The hash covers the canonical text of the JWK; its 32 bytes are cut to the first 16, which
    // encode to 22 characters.
    const ct::base::crypto::Sha256Digest digest =
        ct::base::crypto::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return ct::base::base64url_encode(std::span(digest).first(16));
}

Result<std::string> new_ulid(std::int64_t now) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t seconds = now < 0 ? 0 : now;
    // The division tests for overflow before the multiplication is done; a larger value becomes
    // the int64 maximum instead of wrapping.
    const std::uint64_t millis = static_cast<std::uint64_t>(seconds > kMax / 1000 ? kMax : seconds * 1000);
    const std::uint64_t time = millis & ((std::uint64_t{1} << 48) - 1);

    CT_ASSIGN_OR_RETURN(const std::string token, random_token());
    const auto random = ct::base::base64url_decode(token);
    if (!random || random->size() != 16)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::key_operation_failed, "no random token");

    std::string out(26, '0');
    // 48 time bits in 10 characters (the first holds the top 3 bits).
    for (int i = 9; i >= 0; --i)
        out[static_cast<std::size_t>(i)] = kCrockford[(time >> (5 * (9 - i))) & 31];
    // 80 random bits in 16 characters, 5 bytes to 8 characters at a time.
    for (std::size_t group = 0; group < 2; ++group) {
        // Five bytes are gathered big-endian into 40 bits and read back as eight 5-bit digits;
        // group 0 fills positions 10 to 17, group 1 positions 18 to 25.
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < 5; ++i)
            bits = (bits << 8) | (*random)[group * 5 + i];
        for (std::size_t i = 0; i < 8; ++i)
            out[10 + group * 8 + i] = kCrockford[(bits >> (5 * (7 - i))) & 31];
    }
    return out;
}

}  // namespace ct::remote
