// A device key as the remote engine's signer: the algorithm reaches the key by its platform
// name, and the key's answer comes back unchanged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-core/signed_objects.hpp"
#include "ct-remote/state/device_key_signer.hpp"

namespace ct::remote {
namespace {

using ct::platform::DeviceKeyError;

// Records what it was asked and gives a fixed answer.
class RecordingKey final : public ct::platform::DeviceKey {
  public:
    // Takes a whole `Result`, so one class serves both halves of the test: bytes for a key that
    // signs and an error for a key that refuses.
    explicit RecordingKey(ct::base::Result<std::vector<std::uint8_t>> answer) : answer_(std::move(answer)) {}
    ct::base::Result<std::vector<std::uint8_t>> sign(const ct::platform::SignatureAlgorithm& algorithm,
                                                     std::span<const std::uint8_t> data) const override {
        algorithms.push_back(algorithm.text);
        // `data` is only a view of the caller's bytes, so they are copied to be compared after the
        // call has returned.
        messages.emplace_back(data.begin(), data.end());
        return answer_;
    }
    // Key agreement and the public key below are answered with errors, so a signer that leaned on
    // them would not get a usable value.
    ct::base::Result<std::vector<std::uint8_t>> agree(std::span<const std::uint8_t>) const override {
        return ct::platform::device_key_error(DeviceKeyError::unsupported_algorithm);
    }
    ct::base::Result<ct::platform::PublicJwk> public_jwk() const override {
        return ct::platform::device_key_error(DeviceKeyError::key_unavailable);
    }
    std::optional<ct::platform::PublicJwk> identity_sign_jwk() const override { return std::nullopt; }
    ct::platform::LocalAuthKind local_auth_kind() const override {
        return ct::platform::LocalAuthKind::of(ct::platform::LocalAuthKind::none);
    }
    ct::platform::KeyKind key_kind() const override { return ct::platform::KeyKind::of(ct::platform::KeyKind::pcp_tpm); }

    // Mutable because `sign` is const in the interface and still has to record its calls.
    mutable std::vector<std::string> algorithms;
    mutable std::vector<std::vector<std::uint8_t>> messages;

  private:
    ct::base::Result<std::vector<std::uint8_t>> answer_;
};

TEST(DeviceKeySigner, PassesTheAlgorithmAndTheKeysAnswer) {
    // The test keeps its own shared pointer, so it can read the records after the signer has taken
    // the key.
    auto key = std::make_shared<RecordingKey>(std::vector<std::uint8_t>(64, 9));
    DeviceKeySigner signer(key);
    const std::vector<std::uint8_t> message = {1, 2, 3};
    EXPECT_EQ(signer.sign(ct::records::SignatureAlgorithm::ES256, message).value(), std::vector<std::uint8_t>(64, 9));
    EXPECT_TRUE(signer.sign(ct::records::SignatureAlgorithm::RS256, message).ok());
    // The records keep the order of the calls, and the names are the texts the key received, not
    // the enum values passed in.
    EXPECT_EQ(key->algorithms, (std::vector<std::string>{"ES256", "RS256"}));
    EXPECT_EQ(key->messages.front(), message);

    // Through a signing call: the key signs the record's signing input.
    ct::records::PairConfirm confirm;
    confirm.sas = "123456";
    const auto text = ct::core::sign_pair_confirm(confirm, ct::records::SignatureAlgorithm::ES256, signer);
    ASSERT_TRUE(text.ok());
    // The 64 answer bytes are 512 bits; at 6 bits a character in unpadded base64url that makes
    // 85.3, so 86 characters.
    EXPECT_EQ(text->size(), 86u);
    // The key is handed the record's JSON bytes themselves, with just the field that was set, and
    // not a digest of them.
    const std::string expected = R"({"sas":"123456"})";
    EXPECT_EQ(key->messages.back(), std::vector<std::uint8_t>(expected.begin(), expected.end()));

    // Each key error must arrive as the protocol code that the platform's own mapping gives, with
    // its message unchanged. Asking the mapping for the expected code keeps this loop right if a
    // code's text changes.
    for (const auto error : {DeviceKeyError::invalid_key, DeviceKeyError::key_unavailable,
                             DeviceKeyError::unsupported_algorithm, DeviceKeyError::key_operation_failed}) {
        DeviceKeySigner failing(std::make_shared<RecordingKey>(ct::platform::device_key_error(error, "detail")));
        const auto refused = failing.sign(ct::records::SignatureAlgorithm::ES256, message);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code,
                  std::string(ct::base::protocol_error_code(ct::platform::device_key_protocol_error(error))));
        EXPECT_EQ(refused.error().message, "detail");
    }
}

}  // namespace
}  // namespace ct::remote
