#include "ct-remote/approvals/permanent_rejection.hpp"

#include <algorithm>
#include <array>

namespace ct::remote {

namespace {

constexpr std::array<std::string_view, 33> kPermanent = {
    // remote protocol codes
    "invalid_json", "invalid_encoding", "invalid_key", "unsupported_algorithm", "invalid_signature",
    "decryption_failed", "payload_too_large", "unsupported_version", "unsupported_type", "expired",
    "wrong_recipient", "wrong_sender", "unsupported_authority", "digest_mismatch", "nonce_mismatch",
    "insufficient_level", "invalid_scope", "invalid_grant", "invalid_directive", "missing_state", "replay",
    "not_waiting",
    // refusals of inbound processing
    "wrong_pairing", "wrong_account", "revoked_device", "unpaired_device", "untrusted_device", "already_consumed",
    "pair_key_mismatch", "stale_presence_hint", "global_grant_excluded", "invalid_approval_request",
    "unexpected_directive_result",
};

}  // namespace

bool is_permanent_rejection(std::string_view code) noexcept {
    return std::find(kPermanent.begin(), kPermanent.end(), code) != kPermanent.end();
}

}  // namespace ct::remote
