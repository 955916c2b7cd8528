/*
 * Checks the signed proof inside a device revocation and clears the in-memory state a revoked
 * device leaves behind. The check reads its inputs and changes nothing, while the purge edits the
 * runtime's maps through the state guard; neither calls the other.
 */
#include "ct-remote/envelopes/revocations.hpp"

#include <optional>
#include <vector>

#include "ct-base/base64url.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/record.hpp"

namespace ct::remote {

namespace {

// As text this is 43 characters of unpadded base64url.
constexpr std::size_t kRevocationChallengeBytes = 32;

ct::base::Error invalid_proof() { return ct::base::coded_error("invalid_directive"); }

}  // namespace

ct::base::Result<std::string> device_delete_proof_bytes(const ct::records::DeviceDeleteProof& proof) {
    return ct::records::to_canonical_json(proof);
}

ct::base::Status verify_revocation_proof(const ct::records::DeviceRevoke& body, const ct::records::DeviceRecord& signer,
                                         std::string_view account) {
    // The proof and its signature travel as extra keys of the revocation, so either may be absent
    // or of the wrong JSON type.
    const auto proof_value = body.extra_fields.find("proof");
    if (proof_value == body.extra_fields.end())
        return invalid_proof();
    auto proof = ct::records::from_value<ct::records::DeviceDeleteProof>(*proof_value);
    if (!proof)
        return invalid_proof();
    // Ties the proof to this target, this signer and this account; without it, a proof signed for
    // one device could be attached to the revocation of another.
    if (proof->device_id != body.device_id || proof->by != signer.device_id || proof->account != account)
        return invalid_proof();
    const auto challenge = ct::base::base64url_decode(proof->challenge);
    if (!challenge)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_encoding, "revocation challenge");
    if (challenge->size() != kRevocationChallengeBytes)
        return invalid_proof();
    const auto sig = body.extra_fields.find("sig");
    if (sig == body.extra_fields.end() || !sig->is_string())
        return invalid_proof();
    CT_ASSIGN_OR_RETURN(const ct::records::ApprovalKey key,
                        ct::records::device_approval_key(signer, ct::records::ApprovalLevel::strong));
    // The signature covers the proof's canonical text, written again from the parsed record, so
    // the member order it arrived in does not matter.
    CT_ASSIGN_OR_RETURN(const std::string input, device_delete_proof_bytes(*proof));
    const auto& sig_text = sig->get_ref<const ct::base::json::String&>();
    return ct::records::verify_signed_record(input, std::string_view(sig_text.data(), sig_text.size()), key);
}

// Entries already gone are skipped silently, so a repeated purge does no harm. `device_id` must
// not view a string inside the entries erased here.
void purge_revoked_device_state(StateGuard& state, std::string_view device_id,
                                const std::vector<std::string>& approval_ids) {
    RemoteMaps& maps = state.maps();
    maps.presence_hints.erase(std::string(device_id));
    std::erase_if(maps.inbound_requests,
                  [&](const auto& entry) { return entry.second.requester.device_id == device_id; });
    for (const std::string& id : approval_ids) {
        maps.drop_staged(id);
        // A result and its expiry share the approval id and are erased together, so neither map
        // keeps an orphan.
        maps.results.erase(id);
        maps.result_exp.erase(id);
    }
}

}  // namespace ct::remote
