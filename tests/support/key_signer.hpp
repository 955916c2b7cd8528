// A P-256 approval key held in the test process: its public form as a device record carries
// it ({"pub":<JWK>,"alg":"ES256"}) and ES256 signatures as the helper's key interface gives them.
#pragma once

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-core/canonical_signature.hpp"

namespace ct::test {

class KeySigner final : public ct::core::CanonicalSigner {
  public:
    KeySigner() : pair_(ct::base::crypto::P256KeyPair::generate().value()) {}

    ct::base::json::Json approval_key(std::string_view alg = "ES256") const {
        using ct::base::json::Json;
        using ct::base::json::String;
        const auto text = [](const std::string& s) { return String(s.data(), s.size()); };
        Json pub = Json::object();
        pub["kty"] = "EC";
        pub["crv"] = "P-256";
        pub["x"] = text(ct::base::base64url_encode(pair_.x()));
        pub["y"] = text(ct::base::base64url_encode(pair_.y()));
        Json key = Json::object();
        key["pub"] = std::move(pub);
        key["alg"] = String(alg.data(), alg.size());
        return key;
    }

    ct::base::Result<std::vector<std::uint8_t>> sign(const ct::base::json::Json&,
                                                    std::span<const std::uint8_t> message) override {
        ++calls;
        CT_ASSIGN_OR_RETURN(const auto sig, pair_.sign(message));
        return std::vector<std::uint8_t>(sig.begin(), sig.end());
    }

    int calls = 0;

  private:
    ct::base::crypto::P256KeyPair pair_;
};

}  // namespace ct::test
