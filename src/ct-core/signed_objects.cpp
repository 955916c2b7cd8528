/*
 * Each signer is one step: the records function matching the type builds the signing input, and
 * sign_signing_input receives that result whole, together with the algorithm and signer. Nothing
 * is checked in between, so a record that yields no signing input is also answered for there.
 */
#include "ct-core/signed_objects.hpp"

#include "ct-records/record.hpp"

namespace ct::core {

using ct::base::Result;
using ct::records::SignatureAlgorithm;

Result<std::string> sign_pair_confirm(const ct::records::PairConfirm& confirm, SignatureAlgorithm algorithm,
                                      CanonicalSigner& signer) {
    return sign_signing_input(ct::records::record_signing_input(confirm), algorithm, signer);
}

Result<std::string> sign_approval_decision(const ct::records::ApprovalDecision& decision,
                                           SignatureAlgorithm algorithm, CanonicalSigner& signer) {
    return sign_signing_input(ct::records::decision_signing_input(decision), algorithm, signer);
}

Result<std::string> sign_directive(const ct::records::Directive& directive, SignatureAlgorithm algorithm,
                                   CanonicalSigner& signer) {
    return sign_signing_input(ct::records::directive_signing_input(directive), algorithm, signer);
}

// The algorithm and signer pass through untouched, as in the other three; only the function that
// builds the input differs.
Result<std::string> sign_grant(const ct::records::Grant& grant, SignatureAlgorithm algorithm,
                               CanonicalSigner& signer) {
    return sign_signing_input(ct::records::grant_signing_bytes(grant), algorithm, signer);
}

}  // namespace ct::core
