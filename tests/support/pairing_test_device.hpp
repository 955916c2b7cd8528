// A phone-like device for pairing tests: its own P-256 identity key and quick and strong
// approval keys (the strong one RS256 when asked), from which it builds its device record,
// and which it uses as the real device would: it reads the offer's token, computes its own
// code and signs a confirmation with its strong key, extra members included; and it seals its
// pairing messages to the offering device as the relay delivers them. Its identity key also
// agrees keys, so it opens what is sealed to it and answers directives as a paired phone does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-core/signed_objects.hpp"
#include "ct-records/device.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/pairing.hpp"
#include "ct-records/record.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-records/envelope.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/strict_parsers.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/envelopes/crypto.hpp"
#include "ct-remote/pairing/sas.hpp"
#include "ct-remote/identity/software_identity_key.hpp"
#include "support/key_signer.hpp"

namespace ct::test {

class PairingTestDevice {
  public:
    struct Options {
        bool quick = true;
        bool strong = true;
        bool rsa_strong = false;
        bool execute = false;
    };

    explicit PairingTestDevice(std::string device_id) : PairingTestDevice(std::move(device_id), Options{}) {}
    PairingTestDevice(std::string device_id, Options options) : id_(std::move(device_id)), options_(options) {
        if (options_.rsa_strong)
            rsa_strong_ = std::make_unique<RsaKeySigner>();
    }

    const std::string& id() const { return id_; }

    ct::base::json::Json record_value() const {
        ct::base::json::Json device = ct::base::json::Json::object();
        device["device_id"] = ct::base::json::String(id_.data(), id_.size());
        device["label"] = "test phone";
        device["os"] = "ios";
        device["key_kind"] = "secure_enclave";
        device["dk_pub"] = ct::platform::public_jwk_value(identity_.public_jwk().value());
        device["ak_q"] = options_.quick ? quick_.approval_key() : ct::base::json::Json(nullptr);
        device["ak_s"] = !options_.strong      ? ct::base::json::Json(nullptr)
                         : options_.rsa_strong ? rsa_strong_->approval_key()
                                               : strong_.approval_key();
        ct::base::json::Json caps = ct::base::json::Json::array();
        if (options_.quick)
            caps.push_back("approve_quick");
        if (options_.strong)
            caps.push_back("approve_strong");
        if (options_.execute)
            caps.push_back("execute");
        device["caps"] = std::move(caps);
        device["attestation"] = nullptr;
        return device;
    }
    ct::records::DeviceRecord record() const { return ct::records::from_value<ct::records::DeviceRecord>(record_value()).value(); }

    // The accept for an offer's token text.
    ct::records::PairAccept accept(std::string token) const {
        ct::records::PairAccept accept;
        accept.token = std::move(token);
        accept.joiner = record();
        return accept;
    }

    // The code as this device computes it from the offer's token and the offering record.
    std::string sas(const std::string& token, const ct::records::DeviceRecord& initiator) const {
        const auto bytes = ct::base::base64url_decode(token).value();
        return ct::remote::compute_pairing_sas(bytes, initiator, record()).value();
    }

    // A confirmation of `sas` signed with the strong key over every member but `sig`.
    ct::records::PairConfirm confirm(std::string sas, ct::base::json::Json extras = ct::base::json::Json::object()) {
        ct::records::PairConfirm confirmation;
        confirmation.sas = std::move(sas);
        confirmation.extra_fields = std::move(extras);
        const std::string input = ct::records::record_signing_input(confirmation).value();
        const auto message = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        const auto signature =
            options_.rsa_strong ? rsa_strong_->sign(ct::records::SignatureAlgorithm::RS256, message).value()
                                : strong_.sign(ct::records::SignatureAlgorithm::ES256, message).value();
        confirmation.sig = ct::base::base64url_encode(signature);
        return confirmation;
    }

    // The decision signed with the approval key of its level, as the device answers a request.
    ct::records::ApprovalDecision sign_decision(ct::records::ApprovalDecision decision) {
        decision.sig.clear();
        const std::string input = ct::records::decision_signing_input(decision).value();
        const auto message = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        std::vector<std::uint8_t> signature;
        if (decision.level == ct::records::ApprovalLevel::quick)
            signature = quick_.sign(ct::records::SignatureAlgorithm::ES256, message).value();
        else if (options_.rsa_strong)
            signature = rsa_strong_->sign(ct::records::SignatureAlgorithm::RS256, message).value();
        else
            signature = strong_.sign(ct::records::SignatureAlgorithm::ES256, message).value();
        decision.sig = ct::base::base64url_encode(signature);
        return decision;
    }

    // The grant signed with the approval key of `level` (its `iss_alg` set to that key's).
    ct::records::Grant sign_grant(ct::records::Grant grant, ct::records::ApprovalLevel level) {
        grant.sig.clear();
        grant.iss_alg = algorithm_of(level);
        grant.sig = ct::core::sign_grant(grant, grant.iss_alg, signer_of(level)).value();
        return grant;
    }

    // `plaintext` sealed from this device to the key `recipient` under `header` (its `from`
    // set to this device), signed with this device's identity key as the relay delivers it.
    ct::records::Envelope seal(ct::records::Envelope header, std::string_view plaintext,
                               const ct::records::PublicJwk& recipient) const {
        header.from = id_;
        auto ephemeral = ct::base::crypto::generate_p256_secret_key().value();
        return ct::remote::seal_envelope(
                   header, std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()),
                   recipient, identity_, ephemeral)
            .value();
    }

    // The plaintext of an envelope sealed to this device by `sender`, opened and checked as
    // the device does at `now`.
    ct::base::Result<std::string> open(const ct::records::Envelope& envelope, const ct::records::DeviceRecord& sender,
                                       std::int64_t now) const {
        CT_ASSIGN_OR_RETURN(const ct::base::SecretBuffer plaintext,
                            ct::remote::open_envelope(envelope, id_, identity_, sender, now));
        return std::string(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    }

    // The device's answer to the directive `envelope` carries from `issuer`: the directive
    // read, and a `directive_result` of its id with `ok` sealed back to the issuer.
    struct DirectiveAnswer {
        ct::records::Directive directive;
        ct::records::Envelope result;
    };
    ct::base::Result<DirectiveAnswer> answer_directive(const ct::records::Envelope& envelope,
                                                      const ct::records::DeviceRecord& issuer, std::int64_t now,
                                                      bool ok = true) const {
        CT_ASSIGN_OR_RETURN(const std::string text, open(envelope, issuer, now));
        CT_ASSIGN_OR_RETURN(ct::records::Directive directive, ct::records::parse_directive_json(text));
        ct::records::DirectiveResult result;
        result.id = directive.id;
        result.ok = ok;
        if (!ok)
            result.error = "refused";
        CT_ASSIGN_OR_RETURN(const std::string answer, ct::records::canonical_json_bytes(result));
        ct::records::Envelope header;
        header.v = 1;
        header.type = ct::records::EnvelopeType::parse("directive_result");
        header.id = directive.id;
        header.account = envelope.account;
        header.to = issuer.device_id;
        header.created_at = now;
        header.exp = now + 300;
        return DirectiveAnswer{std::move(directive), seal(std::move(header), answer, issuer.dk_pub)};
    }

    // The text of this device's accept of `token`, with `extras` beside `token` and `joiner`.
    std::string accept_text(const std::string& token,
                            ct::base::json::Json extras = ct::base::json::Json::object()) const {
        ct::base::json::Json accept = std::move(extras);
        accept["token"] = ct::base::json::String(token.data(), token.size());
        accept["joiner"] = record_value();
        return ct::base::json::to_std(ct::base::json::write_compact(accept));
    }

    // The directive signed with the approval key of `level` (its `iss_alg` set to that key's).
    ct::records::Directive sign_directive(ct::records::Directive directive, ct::records::ApprovalLevel level) {
        directive.sig.clear();
        directive.iss_alg = algorithm_of(level);
        directive.sig = ct::core::sign_directive(directive, directive.iss_alg, signer_of(level)).value();
        return directive;
    }

  private:
    // The algorithm and the signer of the approval key of `level`.
    ct::records::SignatureAlgorithm algorithm_of(ct::records::ApprovalLevel level) const {
        return level == ct::records::ApprovalLevel::strong && options_.rsa_strong ? ct::records::SignatureAlgorithm::RS256
                                                                                 : ct::records::SignatureAlgorithm::ES256;
    }
    ct::core::CanonicalSigner& signer_of(ct::records::ApprovalLevel level) {
        if (level == ct::records::ApprovalLevel::quick)
            return quick_;
        if (options_.rsa_strong)
            return *rsa_strong_;
        return strong_;
    }

    std::string id_;
    Options options_;
    ct::remote::SoftwareIdentityKey identity_{ct::base::crypto::generate_p256_secret_key().value()};
    KeySigner quick_;
    KeySigner strong_;
    std::unique_ptr<RsaKeySigner> rsa_strong_;
};

}  // namespace ct::test
