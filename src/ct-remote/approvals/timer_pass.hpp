// The store's part of the once-a-second timer pass: pending approvals whose request expired
// are closed, waiting ones past the escalation threshold are escalated once, and expired
// outbox envelopes are deleted. The runtime runs it under its state lock with the steps on
// its own maps (grant confirmations, the pending pairing, received requests) around it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/authenticated_metadata.hpp"

namespace ct::remote {

struct StoreTimerParts {
    store::RemoteStore& store;
    ct::vault::AuthenticatedMetadataStore& metadata;
    const OutboundContext& outbound;  // this device, its account and identity key, the clock
    // Closes a live row whose request expired with target `expired` (the engine's
    // consume_approval_tx, which tells each approver with `approval_cancel`).
    std::function<ct::base::Status(std::string_view approval_id)> expire_approval;
    // Drops the approval's staged execution (wiping it) and its execution result.
    std::function<void(std::string_view approval_id)> forget_execution;
};

// Steps 4 and 5 of the pass at `now` over the rows still in play only (the index
// pending_approvals_live): a row in a final state is never read again. `changed` is set when
// a row was closed or escalated. The first failure's code ends the pass.
ct::base::Status run_store_timer_steps(StoreTimerParts& parts, std::int64_t now, bool& changed);

// One waiting approval's escalation, at most once: an `approval_escalate` envelope to each
// device of `delivery:<id>` that is still a trusted approver (phones with a banner push
// hint), and `escalated_at` set even when nobody was told, in one store transaction.
// `changed` is set unless the approval was escalated before.
ct::base::Status escalate_approval(StoreTimerParts& parts, std::string_view approval_id, std::int64_t request_exp,
                                   std::int64_t now, bool& changed);

}  // namespace ct::remote
