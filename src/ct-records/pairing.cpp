/*
 * Gives each pairing record the table that ties its members to their JSON keys. The tables are
 * static, so the spans handed out stay valid after the call, and no row passes a `Rule`, so each
 * member takes the default one.
 */
#include "ct-records/pairing.hpp"

namespace ct::records {

std::span<const Member<PairStartRequest>> PairStartRequest::members() {
    static constexpr Member<PairStartRequest> table[] = {
        member<&PairStartRequest::token_hash>("token_hash"),
        member<&PairStartRequest::initiator>("initiator"),
        member<&PairStartRequest::exp>("exp"),
    };
    return table;
}

std::span<const Member<PairCompleteRequest>> PairCompleteRequest::members() {
    static constexpr Member<PairCompleteRequest> table[] = {
        member<&PairCompleteRequest::token>("token"),
        member<&PairCompleteRequest::joiner>("joiner"),
    };
    return table;
}

std::span<const Member<PairAccept>> PairAccept::members() {
    // Same keys as `PairCompleteRequest`, whose canonical text is the payload this record reads: a
    // key renamed in one table must be renamed in the other, or the acceptance no longer reads.
    static constexpr Member<PairAccept> table[] = {
        member<&PairAccept::token>("token"),
        member<&PairAccept::joiner>("joiner"),
    };
    return table;
}

std::span<const Member<PairFinishRequest>> PairFinishRequest::members() {
    static constexpr Member<PairFinishRequest> table[] = {
        member<&PairFinishRequest::pairing_id>("pairing_id"),
        member<&PairFinishRequest::confirm>("confirm"),
    };
    return table;
}

std::span<const Member<PairOffer>> PairOffer::members() {
    static constexpr Member<PairOffer> table[] = {
        member<&PairOffer::token_hash>("token_hash"),
        member<&PairOffer::initiator>("initiator"),
    };
    return table;
}

std::span<const Member<PairingReply>> PairingReply::members() {
    static constexpr Member<PairingReply> table[] = {member<&PairingReply::sas>("sas")};
    return table;
}

}  // namespace ct::records
