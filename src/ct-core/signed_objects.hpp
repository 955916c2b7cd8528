// Signing the records that carry authority: a pairing confirmation, an approver's decision,
// a directive and a grant. Each call makes the record's signing input (its canonical text
// without `sig`) and has the signer of the chosen level sign it. The record is only read: the
// caller stores the returned text in `sig`, so a failure leaves the record as it was.
#pragma once

#include <string>

#include "ct-base/result.hpp"
#include "ct-core/canonical_signature.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/device.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/grant.hpp"

namespace ct::core {

// The signature text (base64url without padding: 86 characters for ES256, 342 for RS256).
// "invalid_json" when the record has no signing input (the signer is then not asked); the
// signer's code unchanged; "key_operation_failed" for an ES256 signature not of 64 bytes.
ct::base::Result<std::string> sign_pair_confirm(const ct::records::PairConfirm& confirm,
                                                ct::records::SignatureAlgorithm algorithm, CanonicalSigner& signer);
ct::base::Result<std::string> sign_approval_decision(const ct::records::ApprovalDecision& decision,
                                                     ct::records::SignatureAlgorithm algorithm,
                                                     CanonicalSigner& signer);
ct::base::Result<std::string> sign_directive(const ct::records::Directive& directive,
                                             ct::records::SignatureAlgorithm algorithm, CanonicalSigner& signer);
ct::base::Result<std::string> sign_grant(const ct::records::Grant& grant, ct::records::SignatureAlgorithm algorithm,
                                         CanonicalSigner& signer);

}  // namespace ct::core
