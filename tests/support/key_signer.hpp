// Signing keys held in the test process, behind the helper's signer interface: an ES256 key
// (P-256), an RS256 key (RSA-2048, the shape of the agent's strong key) and a scripted signer
// that gives one fixed answer. Each counts its calls and gives its public form as a device
// record carries it ({"pub":<JWK>,"alg":…}).
#pragma once

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/rsa.hpp"
#include "ct-core/canonical_signature.hpp"
#include "ct-records/device.hpp"

namespace ct::test {

namespace key_signer_detail {

inline ct::base::json::String text(const std::string& s) { return ct::base::json::String(s.data(), s.size()); }

inline ct::base::json::Json approval_key(ct::base::json::Json pub, std::string_view alg) {
    ct::base::json::Json key = ct::base::json::Json::object();
    key["pub"] = std::move(pub);
    key["alg"] = ct::base::json::String(alg.data(), alg.size());
    return key;
}

// The records' form of an approval key, read from its JSON value.
inline ct::records::ApprovalKey record_key(const ct::base::json::Json& key) {
    return ct::records::from_value<ct::records::ApprovalKey>(key).value();
}

}  // namespace key_signer_detail

// ES256 over a P-256 key pair; asked for any other algorithm it answers "unsupported_algorithm".
class KeySigner final : public ct::core::CanonicalSigner {
  public:
    KeySigner() : pair_(ct::base::crypto::P256KeyPair::generate().value()) {}

    // The approval key; `alg` may name another algorithm than the key's own for tests of that fault.
    ct::base::json::Json approval_key(std::string_view alg = "ES256") const {
        using key_signer_detail::text;
        ct::base::json::Json pub = ct::base::json::Json::object();
        pub["kty"] = "EC";
        pub["crv"] = "P-256";
        pub["x"] = text(ct::base::base64url_encode(pair_.x()));
        pub["y"] = text(ct::base::base64url_encode(pair_.y()));
        return key_signer_detail::approval_key(std::move(pub), alg);
    }
    ct::records::ApprovalKey record_key() const { return key_signer_detail::record_key(approval_key()); }

    ct::base::Result<std::vector<std::uint8_t>> sign(ct::records::SignatureAlgorithm algorithm,
                                                    std::span<const std::uint8_t> message) override {
        ++calls;
        if (algorithm != ct::records::SignatureAlgorithm::ES256)
            return ct::base::protocol_error(ct::base::RemoteProtocolError::unsupported_algorithm);
        CT_ASSIGN_OR_RETURN(const auto sig, pair_.sign(message));
        return std::vector<std::uint8_t>(sig.begin(), sig.end());
    }

    int calls = 0;

  private:
    ct::base::crypto::P256KeyPair pair_;
};

// RS256 over an RSA-2048 key; asked for any other algorithm it answers "unsupported_algorithm".
class RsaKeySigner final : public ct::core::CanonicalSigner {
  public:
    RsaKeySigner() : key_(ct::base::crypto::Rsa2048Key::generate().value()) {}

    ct::base::json::Json approval_key() const {
        using key_signer_detail::text;
        ct::base::json::Json pub = ct::base::json::Json::object();
        pub["kty"] = "RSA";
        pub["n"] = text(ct::base::base64url_encode(key_.modulus()));
        pub["e"] = text(ct::base::base64url_encode(key_.exponent()));
        return key_signer_detail::approval_key(std::move(pub), "RS256");
    }
    ct::records::ApprovalKey record_key() const { return key_signer_detail::record_key(approval_key()); }

    ct::base::Result<std::vector<std::uint8_t>> sign(ct::records::SignatureAlgorithm algorithm,
                                                    std::span<const std::uint8_t> message) override {
        ++calls;
        if (algorithm != ct::records::SignatureAlgorithm::RS256)
            return ct::base::protocol_error(ct::base::RemoteProtocolError::unsupported_algorithm);
        return key_.sign(message);
    }

    int calls = 0;

  private:
    ct::base::crypto::Rsa2048Key key_;
};

// Gives `answer` to every call: a code (key_unavailable by default) or fixed bytes.
class ScriptedSigner final : public ct::core::CanonicalSigner {
  public:
    explicit ScriptedSigner(ct::base::Result<std::vector<std::uint8_t>> answer =
                                ct::base::protocol_error(ct::base::RemoteProtocolError::key_unavailable))
        : answer_(std::move(answer)) {}

    ct::base::Result<std::vector<std::uint8_t>> sign(ct::records::SignatureAlgorithm,
                                                    std::span<const std::uint8_t>) override {
        ++calls;
        return answer_;
    }

    int calls = 0;

  private:
    ct::base::Result<std::vector<std::uint8_t>> answer_;
};

// A device record's value with a fresh identity key (`dk_pub`), no approval keys and no
// capabilities: tests set `caps`, `ak_q` and `ak_s` on it.
inline ct::base::json::Json device_record_value(std::string_view device_id) {
    ct::base::json::Json device = ct::base::json::Json::object();
    device["device_id"] = ct::base::json::String(device_id.data(), device_id.size());
    device["label"] = "test device";
    device["os"] = "linux";
    device["key_kind"] = "software";
    device["dk_pub"] = KeySigner().approval_key().at("pub");
    device["ak_q"] = nullptr;
    device["ak_s"] = nullptr;
    device["caps"] = ct::base::json::Json::array();
    device["attestation"] = nullptr;
    return device;
}

}  // namespace ct::test
