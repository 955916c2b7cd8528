// The software identity key read from its metadata: the metadata's shape, the scalar's
// encoding, length and range, left-padding, and the key's operations.
#include "ct-remote/identity/software_identity_key.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ct-base/base64url.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-platform/pcp_device_key.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::platform::DeviceKeyRole;

// Works for any Result, so opening, signing and agreeing are all compared as plain text; an error
// without a code shows as "(no code)".
template <class T>
std::string key_code(const ct::base::Result<T>& result) {
    return result.ok() ? "ok" : result.error().code.value_or("(no code)");
}

// Everything except the scalar is well formed, so a case that changes one member has that member
// as its only fault.
Json metadata_with(std::string scalar) {
    Json metadata = Json::object();
    metadata["version"] = 1;
    metadata["role"] = "identity";
    metadata["mode"] = "software";
    metadata["scalar"] = ct::base::json::text(scalar);
    return metadata;
}

std::string scalar_text(const std::vector<std::uint8_t>& bytes) { return ct::base::base64url_encode(bytes); }

// A factory that records what it was asked to open.
class RecordingFactory final : public ct::platform::DeviceKeyFactory {
  public:
    // A copy starts with an empty `opened` list, so an opening made through a copy would not be
    // counted on the original.
    std::unique_ptr<ct::platform::DeviceKeyFactory> copy() const override {
        return std::make_unique<RecordingFactory>();
    }
    ct::base::Result<ct::platform::CreatedDeviceKey> create_device_key(DeviceKeyRole) const override {
        return ct::base::Error::with_code("key_unavailable", "key_unavailable");
    }
    ct::base::Result<std::shared_ptr<ct::platform::DeviceKey>> open_device_key(DeviceKeyRole,
                                                                               const Json& metadata) const override {
        // Records first and refuses afterwards, so the list shows that the factory was reached
        // even though no key comes back.
        opened.push_back(metadata);
        return ct::base::Error::with_code("key_unavailable", "key_unavailable");
    }
    // Mutable because open_device_key is const in the interface and still has to record the call.
    mutable std::vector<Json> opened;
};

TEST(SoftwareIdentityKey, SoftwareKeyMetadataOfAnotherShapeIsRefused) {
    // 32 bytes of 0x11 are neither zero nor as large as the curve's order, so this scalar is
    // valid.
    const std::string good = scalar_text(std::vector<std::uint8_t>(32, 0x11));
    struct Case {
        const char* label;
        Json metadata;
        DeviceKeyRole role;
        const char* code;
    };
    auto changed = [&](const char* member, Json value) {
        Json metadata = metadata_with(good);
        metadata[member] = std::move(value);
        return metadata;
    };
    auto without = [&](const char* member) {
        Json metadata = metadata_with(good);
        metadata.erase(member);
        return metadata;
    };
    // The codes separate three stages. A wrong shape, such as the version given as 1.0 or "1", or
    // a role other than the one asked for, is "invalid_key_metadata"; text that is not unpadded
    // base64url is "invalid_encoding"; and bytes that decode but make no usable scalar are
    // "invalid_key". The last group has 33 and 23 bytes, zero, and 32 bytes of 0xff, which exceed
    // the order n.
    const std::vector<Case> cases = {
        {"well formed", metadata_with(good), DeviceKeyRole::identity, "ok"},
        {"version 2", changed("version", 2), DeviceKeyRole::identity, "invalid_key_metadata"},
        {"version 1.0", changed("version", 1.0), DeviceKeyRole::identity, "invalid_key_metadata"},
        {"version \"1\"", changed("version", "1"), DeviceKeyRole::identity, "invalid_key_metadata"},
        {"no version", without("version"), DeviceKeyRole::identity, "invalid_key_metadata"},
        {"role quick", changed("role", "quick"), DeviceKeyRole::identity, "invalid_key_metadata"},
        {"asked for the quick role", metadata_with(good), DeviceKeyRole::quick, "invalid_key_metadata"},
        {"scalar a number", changed("scalar", 5), DeviceKeyRole::identity, "invalid_key_metadata"},
        {"no scalar", without("scalar"), DeviceKeyRole::identity, "invalid_key_metadata"},
        {"padded base64url", metadata_with(good + "="), DeviceKeyRole::identity, "invalid_encoding"},
        {"standard base64", metadata_with("ab+/"), DeviceKeyRole::identity, "invalid_encoding"},
        {"33 bytes", metadata_with(scalar_text(std::vector<std::uint8_t>(33, 0x11))), DeviceKeyRole::identity,
         "invalid_key"},
        {"23 bytes", metadata_with(scalar_text(std::vector<std::uint8_t>(23, 0x11))), DeviceKeyRole::identity,
         "invalid_key"},
        {"zero", metadata_with(scalar_text(std::vector<std::uint8_t>(32, 0))), DeviceKeyRole::identity, "invalid_key"},
        {"not below n", metadata_with(scalar_text(std::vector<std::uint8_t>(32, 0xff))), DeviceKeyRole::identity,
         "invalid_key"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(key_code(software_key_from_metadata(c.role, c.metadata)), c.code) << c.label;
    // Metadata that is no object at all is answered with an error code as well, not an exception.
    EXPECT_EQ(key_code(software_key_from_metadata(DeviceKeyRole::identity, Json::array())), "invalid_key_metadata");
}

TEST(SoftwareIdentityKey, AShortScalarIsLeftPaddedAndTheKeySignsAndAgrees) {
    // The same 31 bytes, once as they are and once behind a zero byte.
    std::vector<std::uint8_t> short_scalar(31, 0);
    std::vector<std::uint8_t> padded(32, 0);
    // Fills 1, 2, ... 31 into the short form and 0, 1, 2, ... 31 into the padded one. Read as
    // big-endian numbers the two are equal; padding on the right would make another key.
    for (std::size_t i = 0; i < short_scalar.size(); ++i) {
        short_scalar[i] = static_cast<std::uint8_t>(i + 1);
        padded[i + 1] = short_scalar[i];
    }

    const auto from_short =
        software_key_from_metadata(DeviceKeyRole::identity, metadata_with(scalar_text(short_scalar)));
    const auto from_padded = software_key_from_metadata(DeviceKeyRole::identity, metadata_with(scalar_text(padded)));
    ASSERT_TRUE(from_short.ok()) << key_code(from_short);
    ASSERT_TRUE(from_padded.ok());
    const auto jwk_short = from_short.value()->public_jwk();
    const auto jwk_padded = from_padded.value()->public_jwk();
    ASSERT_TRUE(jwk_short.ok());
    ASSERT_TRUE(jwk_padded.ok());
    // Both public points are the scalar times the same base point, so equal coordinates show that
    // both texts gave the same private key.
    EXPECT_EQ(jwk_short.value().x, jwk_padded.value().x);
    EXPECT_EQ(jwk_short.value().y, jwk_padded.value().y);
    EXPECT_EQ(jwk_short.value().kty, "EC");
    EXPECT_EQ(jwk_short.value().crv, "P-256");
    EXPECT_EQ(from_short.value()->key_kind().known, ct::platform::KeyKind::software);
    EXPECT_FALSE(from_short.value()->identity_sign_jwk().has_value());

    const std::vector<std::uint8_t> message = {'h', 'i'};
    const auto signature = from_short.value()->sign(
        ct::platform::SignatureAlgorithm::of(ct::platform::SignatureAlgorithm::es256), message);
    ASSERT_TRUE(signature.ok());
    // The JWK carries its coordinates as base64url text, while verification and the point built
    // further down need the raw bytes.
    const auto x = ct::base::base64url_decode(*jwk_short.value().x);
    const auto y = ct::base::base64url_decode(*jwk_short.value().y);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(ct::base::crypto::es256_verify(*x, *y, message, signature.value()), ct::base::crypto::Es256Check::valid);
    // An elliptic-curve key has no RS256 signature to give, so the request is refused by code and
    // not answered with another algorithm.
    EXPECT_EQ(key_code(from_short.value()->sign(
                  ct::platform::SignatureAlgorithm::of(ct::platform::SignatureAlgorithm::rs256), message)),
              "unsupported_algorithm");

    // Both sides of an agreement reach the same secret.
    auto peer = ct::base::crypto::generate_p256_secret_key();
    ASSERT_TRUE(peer.ok());
    const auto peer_point = peer.value().public_point();
    ASSERT_TRUE(peer_point.ok());
    const auto ours = from_short.value()->agree(peer_point.value());
    ASSERT_TRUE(ours.ok());
    // Builds the uncompressed form of the key's own public point: the byte 0x04, then x, then y,
    // which is 65 bytes for two 32-byte coordinates.
    std::vector<std::uint8_t> own_point(1, 0x04);
    own_point.insert(own_point.end(), x->begin(), x->end());
    own_point.insert(own_point.end(), y->begin(), y->end());
    const auto own_public = ct::base::crypto::parse_p256_point(own_point);
    ASSERT_TRUE(own_public.ok());
    const auto theirs = peer.value().agree(own_public.value());
    ASSERT_TRUE(theirs.ok());
    // The peer's secret is reached through a span, so it is copied into a vector to compare with
    // ours byte by byte.
    EXPECT_EQ(std::vector<std::uint8_t>(theirs.value().span().begin(), theirs.value().span().end()), ours.value());
    // 33 bytes starting with 2 have the look of a compressed point; agree() does not accept them
    // as a peer key.
    EXPECT_EQ(key_code(from_short.value()->agree(std::vector<std::uint8_t>(33, 2))), "invalid_key");
}

TEST(SoftwareIdentityKey, MetadataOfAnotherModeOpensThroughThePlatform) {
    RecordingFactory platform;
    Json tpm = Json::parse(R"({"version":1,"role":"identity","mode":"tpm","handle":"x"})");
    // The code is the recording factory's own answer, so it is passed on unchanged to the caller.
    EXPECT_EQ(key_code(load_key_from_metadata(DeviceKeyRole::identity, tpm, platform)), "key_unavailable");
    ASSERT_EQ(platform.opened.size(), 1u);
    // The platform gets the whole metadata, with members such as "handle" that only it can
    // interpret.
    EXPECT_EQ(platform.opened[0], tpm);

    // Software metadata is opened without asking the platform, so the count below stays at 1 from
    // the earlier call.
    const auto software = load_key_from_metadata(
        DeviceKeyRole::identity, metadata_with(scalar_text(std::vector<std::uint8_t>(32, 0x22))), platform);
    EXPECT_TRUE(software.ok());
    EXPECT_EQ(platform.opened.size(), 1u);
}

}  // namespace
}  // namespace ct::remote
