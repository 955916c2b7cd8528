// What the envelope tests share: a device's identity key held in the test process (a P-256
// scalar that signs ES256, agrees and gives its public JWK, counting each call, with scripted
// failures for signing and for its public key; its device record carries that key as
// `dk_pub` and no separate signing key), this device with the peers it seals for, and the
// code a result answers with.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ct-base/ec_p256.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-platform/pcp_device_key.hpp"
#include "ct-base/base64url.hpp"
#include "ct-records/device.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-remote/envelopes/crypto.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "support/in_memory_remote.hpp"

namespace ct::test {

// The code of an error, "(none)" without one; "ok" for a success.
inline std::string code_of(const ct::base::Error& error) { return error.code.value_or("(none)"); }
template <class T>
std::string code_of(const ct::base::Result<T>& result) {
    return result ? "ok" : code_of(result.error());
}

inline bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

class TestIdentityKey final : public ct::platform::DeviceKey {
  public:
    TestIdentityKey() : key_(ct::base::crypto::generate_p256_secret_key().value()) {}
    explicit TestIdentityKey(ct::base::crypto::P256SecretKey key) : key_(std::move(key)) {}

    ct::base::Result<std::vector<std::uint8_t>> sign(const ct::platform::SignatureAlgorithm& algorithm,
                                                     std::span<const std::uint8_t> data) const override {
        ++sign_calls;
        if (sign_error)
            return *sign_error;
        if (algorithm.known != ct::platform::SignatureAlgorithm::es256)
            return ct::base::protocol_error(ct::base::RemoteProtocolError::unsupported_algorithm);
        CT_ASSIGN_OR_RETURN(const auto sig, key_.sign(data));
        return std::vector<std::uint8_t>(sig.begin(), sig.end());
    }
    ct::base::Result<std::vector<std::uint8_t>> agree(std::span<const std::uint8_t> peer) const override {
        ++agree_calls;
        CT_ASSIGN_OR_RETURN(const auto point, ct::base::crypto::parse_p256_point(peer));
        CT_ASSIGN_OR_RETURN(const auto secret, key_.agree(point));
        return std::vector<std::uint8_t>(secret.span().begin(), secret.span().end());
    }
    ct::base::Result<ct::platform::PublicJwk> public_jwk() const override {
        ++public_calls;
        if (public_error)
            return *public_error;
        CT_ASSIGN_OR_RETURN(const auto value, jwk_value());
        return ct::platform::read_public_jwk(value);
    }
    std::optional<ct::platform::PublicJwk> identity_sign_jwk() const override { return std::nullopt; }
    ct::platform::LocalAuthKind local_auth_kind() const override {
        return ct::platform::LocalAuthKind::of(ct::platform::LocalAuthKind::none);
    }
    ct::platform::KeyKind key_kind() const override {
        return ct::platform::KeyKind::of(ct::platform::KeyKind::software);
    }

    ct::base::crypto::P256Point point() const { return key_.public_point().value(); }
    ct::records::PublicJwk record_jwk() const {
        return ct::records::from_value<ct::records::PublicJwk>(jwk_value().value()).value();
    }
    // The record other devices hold of this one.
    ct::records::DeviceRecord record(std::string device_id, std::string_view os = "linux") const {
        ct::records::DeviceRecord device;
        device.device_id = std::move(device_id);
        device.label = "test device";
        device.os = ct::records::DeviceOs::parse(os);
        device.dk_pub = record_jwk();
        return device;
    }
    int calls() const { return sign_calls + agree_calls + public_calls; }

    mutable int sign_calls = 0;
    mutable int agree_calls = 0;
    mutable int public_calls = 0;
    std::optional<ct::base::Error> sign_error;
    std::optional<ct::base::Error> public_error;

  private:
    ct::base::Result<ct::base::json::Json> jwk_value() const {
        CT_ASSIGN_OR_RETURN(const auto point, key_.public_point());
        return ct::platform::p256_point_to_jwk(point);
    }
    ct::base::crypto::P256SecretKey key_;
};

// The `mode` of an envelope's push hint, none without one; a hint is the only extra key and
// holds `mode` alone.
inline std::optional<std::string> push_mode(const ct::records::Envelope& e) {
    if (e.extra_fields.empty())
        return std::nullopt;
    EXPECT_EQ(e.extra_fields.size(), 1u);
    const ct::base::json::Json* push = ct::base::json::find_member(e.extra_fields, "push");
    if (!push)
        return std::string("(no push)");
    EXPECT_EQ(push->size(), 1u);
    return std::string(ct::base::json::text_member(*push, "mode").value_or("(no mode)"));
}

// This device ("dev-self", account "acct-1") and the peers it seals for, each with its own key.
struct PairedDevices {
    explicit PairedDevices(std::int64_t now) : clock(std::make_shared<TestClock>(now)) {}

    std::shared_ptr<TestIdentityKey> self = std::make_shared<TestIdentityKey>();
    std::shared_ptr<TestClock> clock;
    ct::remote::OutboundContext context{"dev-self", "acct-1", clock, self};
    std::map<std::string, std::unique_ptr<TestIdentityKey>> keys;

    ct::records::DeviceRecord device(const std::string& id, std::string_view os) {
        auto& key = keys[id];
        key = std::make_unique<TestIdentityKey>();
        return key->record(id, os);
    }
    // What the recipient reads at the clock's second, after checking the sender's signature
    // on its own.
    std::string open(const ct::records::Envelope& e) {
        const ct::records::DeviceRecord sender = self->record("dev-self");
        const auto signed_bytes = ct::remote::envelope_signed_bytes(e);
        const auto signature = ct::base::base64url_decode(e.sig);
        EXPECT_TRUE(signed_bytes && signature);
        if (!signed_bytes || !signature)
            return {};
        EXPECT_EQ(code_of(ct::records::verify_device_signature(sender, *signed_bytes, *signature)), "ok");
        auto opened = ct::remote::open_envelope(e, e.to, *keys.at(e.to), sender, clock->now);
        EXPECT_TRUE(opened) << code_of(opened);
        return opened ? std::string(opened->view()) : std::string();
    }
};

}  // namespace ct::test
