/*
 * Records how far each collected envelope has come and removes those that are finished from the
 * outbox. An envelope is found by its canonical text in remote_outbox and by the SHA-256 of that
 * text in remote_outbox_receipts. The receipt stays when the outbox row is deleted, which is how a
 * repeated report is still recognised. The loop, the audit entry and the commit share one
 * transaction under the state lock, and an error return leaves before the commit.
 */
#include "ct-remote/relay/outbox_receipts.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-records/canonical_request.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

using ct::base::coded_error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::Envelope;
using ct::records::EnvelopeTypeName;
using ct::records::OutboundStage;
using store::RemoteStore;
using store::SqlValue;

namespace {

ct::base::Error receipt_store_failure() { return coded_error("state_unavailable"); }

// An empty optional means no receipt exists yet. A row whose stage cannot be read as text is a
// store failure instead, so it is not mistaken for a new envelope.
Result<std::optional<std::string>> receipt_stage(RemoteStore& db, const std::string& hash) {
    CT_ASSIGN_OR_RETURN(auto row,
                        store::query_first_row(db, "SELECT stage FROM remote_outbox_receipts WHERE envelope_hash=?1",
                                               {SqlValue(hash)}));
    if (!row)
        return std::optional<std::string>();
    auto stage = row->column_text(0);
    if (!stage)
        return receipt_store_failure();
    return std::optional<std::string>(std::move(*stage));
}

// A new receipt row carries the envelope's `exp`; an existing one keeps its own.
Status set_receipt_stage(RemoteStore& db, const std::string& hash, std::string_view stage, std::int64_t exp) {
    if (!store::execute_sql_params(db,
                                   "INSERT INTO remote_outbox_receipts(envelope_hash,stage,exp) VALUES(?1,?2,?3) "
                                   "ON CONFLICT(envelope_hash) DO UPDATE SET stage=excluded.stage",
                                   {SqlValue(hash), SqlValue(std::string(stage)), SqlValue(exp)}))
        return receipt_store_failure();
    return {};
}

Status drop_outbox_row(RemoteStore& db, const std::string& text) {
    // A DELETE that matches no row still succeeds, so reporting the same envelope twice is no
    // error.
    if (!store::execute_sql_params(db, "DELETE FROM remote_outbox WHERE envelope_json=?1", {SqlValue(text)}))
        return receipt_store_failure();
    return {};
}

// Whether an inspected envelope is no longer needed: its approval no longer waits, its
// `exp` passed, or it was taken or given up already.
Result<bool> no_longer_needed(StateGuard& state, const Envelope& envelope, const std::optional<std::string>& stage,
                              std::int64_t now) {
    const auto named = envelope.type.named();
    if (named == EnvelopeTypeName::approval_request || named == EnvelopeTypeName::approval_escalate) {
        // This lookup comes before the expiry test, so an approval that cannot be loaded fails the
        // whole report even if the envelope has expired.
        CT_ASSIGN_OR_RETURN(const PendingApproval approval, state.store().load_pending_approval(envelope.id));
        if (approval.state != PendingState::waiting)
            return true;
    }
    // An envelope is still needed in the second it expires: with exp 500 it is kept at now 500 and
    // given up at 501.
    if (envelope.exp < now)
        return true;
    // Without a receipt, stage is empty and equals neither text, so the envelope is kept.
    return stage == "retired" || stage == "accepted";
}

}  // namespace

Result<std::uint64_t> apply_outbox_receipt(RemoteRuntime& runtime, const ct::records::RelayOutboundAckParams& params) {
    if (params.envelopes.empty() || params.envelopes.size() > kOutboxReceiptLimit)
        return coded_error("invalid_outbox_receipt");
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    RemoteStore* db = state.store().database();
    if (db == nullptr)
        return receipt_store_failure();
    auto tx = state.store().begin_state_transaction();
    if (!tx)
        return receipt_store_failure();
    const std::int64_t now = runtime.now_unix_secs();
    std::uint64_t retired = 0;
    for (const Envelope& envelope : params.envelopes) {
        // The outbox holds each envelope's canonical text; the same text finds its row.
        CT_ASSIGN_OR_RETURN(const std::string text, ct::records::canonical_json_bytes(envelope));
        const std::string hash = ct::records::sha256_hex(text);
        CT_ASSIGN_OR_RETURN(const std::optional<std::string> stage, receipt_stage(*db, hash));
        CT_ASSIGN_OR_RETURN(const std::int64_t queued,
                            store::query_integer(*db, "SELECT EXISTS(SELECT 1 FROM remote_outbox WHERE envelope_json=?1)",
                                                 {SqlValue(text)}));
        // Either trace is enough. After "accepted" the outbox row is gone but the receipt remains,
        // so a second "accepted" report passes.
        if (!stage && queued == 0)
            return coded_error("unknown_outbox_receipt");
        if (params.stage == OutboundStage::spooled) {
            // Moves forward only: a "spooled" report arriving after "accepted" or "retired" leaves
            // the later stage in place.
            if (!stage || *stage == "pending")
                CT_TRY(set_receipt_stage(*db, hash, "spooled", envelope.exp));
        } else if (params.stage == OutboundStage::accepted) {
            CT_TRY(set_receipt_stage(*db, hash, "accepted", envelope.exp));
            CT_TRY(drop_outbox_row(*db, text));
        } else {
            // Retiring stops at the first envelope still needed. If A and C have expired and B has
            // not, a report of A, B, C retires A, stops at B, leaves C queued and answers 1.
            CT_ASSIGN_OR_RETURN(const bool retire, no_longer_needed(state, envelope, stage, now));
            if (!retire)
                break;  // this one and those after it stay as they are
            CT_TRY(set_receipt_stage(*db, hash, "retired", envelope.exp));
            CT_TRY(drop_outbox_row(*db, text));
            ++retired;
        }
    }
    // An inspection that retired nothing changed nothing and is not audited. Otherwise count is
    // the size of the report, 3 in a report of A, B, C, even when retired_count is 1.
    if (params.stage != OutboundStage::inspect || retired != 0) {
        Json members = Json::object();
        members["stage"] = ct::base::json::text(ct::records::enum_text(params.stage));
        members["count"] = static_cast<std::uint64_t>(params.envelopes.size());
        members["retired_count"] = retired;
        // Written before the commit, so a failed audit entry also keeps the stage changes from
        // being committed.
        CT_TRY(runtime.append_remote_audit(state, "relay_outbox_receipt", members));
    }
    CT_TRY(state.store().commit_state_transaction(std::move(*tx)));
    return retired;
}

}  // namespace ct::remote
