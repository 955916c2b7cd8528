/*
 * Judges one signed directive and carries it out in a single store transaction. apply_directive
 * first runs the checks that need no transaction, from the issuer's kind and signature to the
 * level the operation requires, and only then opens the transaction that takes the nonce, the
 * ledger row, the operation's own writes, the directory stage and the audit entry. In-memory state
 * changes and the waiters' wake-up follow the commit, so they can't announce something that was
 * rolled back. apply_local_directive wraps this for a self-issued directive, taking the lock and
 * auditing a refusal itself.
 */
#include "ct-remote/directives/application.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "ct-records/canonical_request.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/directives/directive_state.hpp"
#include "ct-remote/directives/operations.hpp"
#include "ct-remote/signing_level.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::Directive;
using ct::records::DirectiveResult;

namespace {

// The level of the sender's key that signed a directive whose level nobody vouched for.
Result<ct::records::ApprovalLevel> verified_directive_level(const Directive& directive,
                                                            const ct::records::DeviceRecord& sender) {
    // The callback reduces each check to yes or no, so a malformed signature or an unusable key
    // counts as "this key doesn't match" and its specific code is not passed on from here.
    return level_of_verifying_key(sender, directive.iss_alg, [&](const ct::records::ApprovalKey& key) {
        return directive_signature_check(directive, key).ok();
    });
}

// A stated level is still proved: the sender's key for exactly that level must verify the
// signature. A directive stated as strong but signed with the quick key fails here instead of
// being lowered to quick.
Result<ct::records::ApprovalLevel> given_directive_level(const Directive& directive, const ct::records::DeviceRecord& sender,
                                            ct::records::ApprovalLevel level) {
    CT_ASSIGN_OR_RETURN(const ct::records::ApprovalKey key, ct::records::device_approval_key(sender, level));
    // Compared before the signature is checked, so a mismatch is reported as an algorithm problem
    // and not as a bad signature.
    if (key.alg != directive.iss_alg)
        return ct::base::coded_error("unsupported_algorithm");
    CT_TRY(directive_signature_check(directive, key));
    return level;
}

// revoke_device's second confirmation: `confirm` must be this device's label, byte for byte.
Status check_revocation_confirm(RemoteRuntime& runtime, StateGuard& state, const Directive& directive) {
    CT_ASSIGN_OR_RETURN(const std::string label, runtime.get_device_label(state));
    const Json* confirm = ct::base::json::find_member(directive.args.value, "confirm");
    // The order of the tests matters: the pointer is checked before it is used, and the type
    // before get_ref, which throws on a value that is not a string. A missing, non-string or
    // different confirm all give the same code.
    if (!confirm || !confirm->is_string() || ct::base::json::to_std(confirm->get_ref<const ct::base::json::String&>()) != label)
        return ct::base::coded_error("secondary_confirmation_required");
    return {};
}

}  // namespace

Status directive_signature_check(const Directive& directive, const ct::records::ApprovalKey& key) {
    // The signed text is rebuilt from the parsed record, so whitespace or member order in the
    // received JSON has no bearing on the check.
    CT_ASSIGN_OR_RETURN(const std::string input, ct::records::directive_signing_input(directive));
    return ct::records::verify_signed_record(input, directive.sig, key);
}

Result<DirectiveResult> apply_directive(RemoteRuntime& runtime, StateGuard& state, const Directive& directive,
                                        const ct::records::DeviceRecord& sender, std::optional<ct::records::ApprovalLevel> level) {
    // Read once, so the nonce record, the expiry test, applied_at and the operation all use the
    // same second.
    const std::int64_t now = runtime.now_unix_secs();
    if (directive.iss_kind.named() != ct::records::ApproverKindName::device)
        return ct::base::coded_error("unsupported_authority");
    // Binds the claimed issuer to the record whose keys are tried next; without it a paired device
    // could sign with its own key under another device's id.
    if (directive.iss != sender.device_id)
        return ct::base::coded_error("wrong_sender");
    CT_ASSIGN_OR_RETURN(const ct::records::ApprovalLevel signed_level, level ? given_directive_level(directive, sender, *level)
                                                                : verified_directive_level(directive, sender));
    if (directive.aud != runtime.own_device_id() && directive.aud != "*")
        return ct::base::coded_error("wrong_recipient");
    // The required level is judged against the settings as they stand before this directive
    // changes them.
    CT_ASSIGN_OR_RETURN(const ct::records::DirectiveStateWire wire, load_directive_state(runtime, state));
    CT_ASSIGN_OR_RETURN(const ct::records::ApprovalLevel required, required_directive_level(directive, wire));
    // Refuses just one pairing: quick signature, strong required. A strong signature also
    // satisfies an operation that asks for quick.
    if (required == ct::records::ApprovalLevel::strong && signed_level == ct::records::ApprovalLevel::quick)
        return ct::base::coded_error("insufficient_level");
    if (directive.op == ct::records::DirectiveOp::revoke_device)
        CT_TRY(check_revocation_confirm(runtime, state, directive));

    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    // From here on, a return before the commit gives up everything written below, including the
    // nonce and the ledger row.
    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(db, sqlite->metadata()));
    CT_ASSIGN_OR_RETURN(const std::string signed_text, ct::records::canonical_json_bytes(directive));
    // Hashes the directive's canonical JSON. The same value goes into the nonce record and the
    // audit entry, which ties the two together.
    const std::string directive_hash = ct::records::sha256_hex(signed_text);
    CT_TRY(store::record_nonce(db, directive.nonce, directive_hash, now, directive.exp));
    // Judged after the nonce so that an expired delivery leaves the nonce unspent: the
    // transaction rolls back.
    if (directive.exp < now)
        return ct::base::coded_error("expired");
    CT_ASSIGN_OR_RETURN(const std::string op_name, ct::records::enumeration_name(directive.op));
    CT_ASSIGN_OR_RETURN(const std::string args_json, ct::records::canonical_json_bytes(directive.args.value));
    // The ok column is a literal 1 because the row survives only if the whole transaction commits;
    // a failed operation rolls it back with the rest.
    if (!store::execute_sql_params(db,
                                   "INSERT INTO directives (id, iss, op, args_json, applied_at, ok) VALUES "
                                   "(?1, ?2, ?3, ?4, ?5, 1)",
                                   {store::SqlValue(directive.id), store::SqlValue(directive.iss),
                                    store::SqlValue(op_name), store::SqlValue(args_json), store::SqlValue(now)}))
        return store::state_unavailable();
    // Names the remote issuer as the setter: an issuer "d1" is passed to the operation as
    // "remote:d1".
    const std::string set_by = "remote:" + directive.iss;
    CT_ASSIGN_OR_RETURN(DirectiveOutcome outcome,
                        run_directive_operation(runtime, state, directive.op, directive.args.value, set_by, now));
    store::DeviceRowsRuntime rows = sqlite->device_rows();
    // Staged after the operation's writes but before the commit, so the directory_commits row that
    // start-up relies on lands together with them.
    CT_ASSIGN_OR_RETURN(store::DirectoryCommit directory_commit, store::stage_directory_commit(rows));
    Json members = Json::object();
    members["id"] = ct::base::json::text(directive.id);
    members["iss"] = ct::base::json::text(directive.iss);
    members["directive_op"] = ct::base::json::text(op_name);
    members["ok"] = true;
    members["directive_hash"] = ct::base::json::text(directive_hash);
    CT_TRY(runtime.append_remote_audit(state, "directive_applied", members));
    CT_TRY(store::commit_state_transaction(std::move(tx)));
    // Committed: a failure to make the directory revision current is completed by start-up
    // from its directory_commits row.
    (void)directory_commit.finish();

    // The cancelled approvals' waits end by the one change notification.
    for (const std::string& id : outcome.released)
        state.maps().drop_staged(id);
    if (!outcome.released.empty())
        runtime.wake_waiters();

    DirectiveResult result;
    result.id = directive.id;
    result.ok = true;
    // An operation that yields no object leaves the result's state at its default.
    if (outcome.state.is_object())
        result.state.value = std::move(outcome.state);
    return result;
}

Result<DirectiveResult> apply_local_directive(RemoteRuntime& runtime, const Directive& directive, ct::records::ApprovalLevel level) {
    // A placeholder, since a Result must hold something before the locked block assigns the real
    // outcome.
    Result<DirectiveResult> applied = ct::base::coded_error("state_unavailable");
    {
        CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
        // Run as an immediately called lambda so that the macros return from the lambda and not
        // from the function. A failed device load thus becomes an ordinary refusal and reaches the
        // audit below.
        auto issuer = [&]() -> Result<ct::records::DeviceRecord> {
            CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
            return store::load_device(sqlite->db(), directive.iss, runtime.account_id());
        }();
        applied = issuer ? apply_directive(runtime, state, directive, *issuer, level) : Result<DirectiveResult>(issuer.error());
        // By now apply_directive has returned and its transaction is gone, so this entry is not
        // rolled back with the refused work. If the append fails, its error replaces the refusal's
        // code.
        if (!applied) {
            Json members = Json::object();
            members["id"] = ct::base::json::text(directive.id);
            members["iss"] = ct::base::json::text(directive.iss);
            members["directive_op"] = ct::base::json::text(ct::records::enum_text(directive.op));
            members["reason"] = ct::base::json::text(applied.error().code.value_or("state_unavailable"));
            members["ok"] = false;
            CT_TRY(runtime.append_remote_audit(state, "directive_rejected", members));
        }
    }
    runtime.wake_waiters();
    return applied;
}

}  // namespace ct::remote
