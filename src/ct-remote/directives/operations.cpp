/*
 * Judges which approval level a directive needs and carries the directive out on this device.
 * required_directive_level looks at the raw JSON arguments and the directive state and changes
 * nothing. run_directive_operation reads the arguments into the op's typed record, gets the SQLite
 * store from the state guard and passes both to run_with_args through an OperationContext, so the
 * operations share one store and one `set_by` tag. A step that fails returns at once and leaves it
 * to the caller's transaction to undo what was already written.
 */
#include "ct-remote/directives/operations.hpp"

#include <limits>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/saturating.hpp"
#include "ct-records/record.hpp"
#include "ct-remote/approvals/execute.hpp"
#include "ct-remote/directives/device_revoke.hpp"
#include "ct-remote/directives/directive_state.hpp"
#include "ct-remote/directives/pages.hpp"
#include "ct-remote/directives/status.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/grants/grant_revoke.hpp"
#include "ct-remote/grants/pages.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::json::Json;
using ct::records::DirectiveOp;

namespace {

ct::base::Error invalid_directive() { return ct::base::coded_error(kInvalidDirective); }

// Lower is more permissive: the strictness first, then within remember the hours key, by
// which an endless window comes first and longer windows before shorter ones.
struct ModePermissiveness {
    // Declared before hours_key because the defaulted comparison goes through the members in
    // declaration order; with the two swapped, modes would be ranked by their hours first.
    int strictness = 0;
    std::uint64_t hours_key = 0;
    auto operator<=>(const ModePermissiveness&) const = default;
};

// Takes a pointer so that a find_member result can be passed on as it is: a missing member, a
// value that is not a string and a text that parse_directive_mode refuses all give nullopt.
std::optional<ModePermissiveness> permissiveness_of(const Json* text) {
    if (!text || !text->is_string())
        return std::nullopt;
    const auto mode = parse_directive_mode(ct::base::json::to_std(text->get_ref<const ct::base::json::String&>()));
    if (!mode)
        return std::nullopt;
    switch (mode->mode) {
        case ct::ipc::GrantMode::per_use:
            return ModePermissiveness{3, 0};
        case ct::ipc::GrantMode::per_credential:
            return ModePermissiveness{2, 0};
        case ct::ipc::GrantMode::per_session:
            return ModePermissiveness{1, 0};
        case ct::ipc::GrantMode::remember:
            // Inverting the hours gives a longer window a smaller key: ~24 is below ~8, so 24
            // hours rank as more permissive than 8. Zero hours stand for the endless window and
            // keep key 0, ahead of the others.
            return ModePermissiveness{0, mode->hours == 0 ? 0 : ~mode->hours};
    }
    return std::nullopt;
}

ct::records::ApprovalLevel strong_if(bool strong) { return strong ? ct::records::ApprovalLevel::strong : ct::records::ApprovalLevel::quick; }

// Has to hold before get_ref is called for a string, since nlohmann's get_ref throws when the
// value has another type.
bool holds_text(const Json* value) { return value && value->is_string(); }

// A member that must be an integer in 1 … 86400.
std::optional<std::uint64_t> directive_seconds(const Json* value) {
    const auto seconds = value ? json_count(*value) : std::nullopt;
    if (!seconds || *seconds == 0 || *seconds > kMaxDirectiveSeconds)
        return std::nullopt;
    return seconds;
}

// Compares the requested class with the one stored under the same name. With a stored exp_s of 600
// and an equal match, 300 or 600 gives quick and 900 gives strong.
Result<ct::records::ApprovalLevel> level_of_set_class(const Json& args, const ct::records::DirectiveStateWire& state) {
    const Json* name = ct::base::json::find_member(args, "name");
    const Json* match = ct::base::json::find_member(args, "match");
    const auto exp_s = directive_seconds(ct::base::json::find_member(args, "exp_s"));
    // `match` need only be an object at this point; set_class later refuses an empty one or one
    // with other members, under kInvalidApprovalClass.
    if (!holds_text(name) || !exp_s || !match || !match->is_object())
        return invalid_directive();
    const auto known = state.classes.find(ct::base::json::to_std(name->get_ref<const ct::base::json::String&>()));
    // The end() test must come first, because the other two read through the iterator. A match
    // that differs in any way counts as a change, even one that narrows the class.
    return strong_if(known == state.classes.end() || known->second.match != *match || *exp_s > known->second.exp_s);
}

// Checks shape and range only, as the level is quick for every usable query. `since` and `limit`
// are required; a limit of 0 passes here and is refused by list_audit_page.
Result<ct::records::ApprovalLevel> level_of_query_audit(const Json& args) {
    const Json* since = ct::base::json::find_member(args, "since");
    const Json* limit = ct::base::json::find_member(args, "limit");
    const auto count = limit ? json_count(*limit) : std::nullopt;
    if (!since || !ct::base::json::read_signed(*since) || !count || *count > kAuditPageMaxLimit)
        return invalid_directive();
    // A cursor may be absent, but one that is present must be a count within kLargestAuditCursor.
    // Whether the cursors fit the chain, such as `after` not lying past `through`, is judged by
    // list_audit_page, which knows the head.
    for (std::string_view cursor : {"after", "through"})
        if (const Json* value = ct::base::json::find_member(args, cursor)) {
            const auto at = json_count(*value);
            if (!at || *at > kLargestAuditCursor)
                return invalid_directive();
        }
    return ct::records::ApprovalLevel::quick;
}

Json text_value(std::string_view text) { return Json(ct::base::json::text(text)); }

Json one_member(std::string_view key, Json value) {
    Json object = Json::object();
    object[ct::base::json::text(key)] = std::move(value);
    return object;
}

// The ids of every approval now in one of `states`, in creation order.
Result<std::vector<std::string>> approvals_in(store::RemoteStore& db, std::initializer_list<PendingState> states) {
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> ids, store::list_pending_ids(db));
    std::vector<std::string> out;
    for (const std::string& id : ids) {
        // One record that fails to load ends the whole listing, so lock_device does not go on to
        // cancel from a partial list.
        CT_ASSIGN_OR_RETURN(const store::PendingApprovalRecord record, store::load_pending_approval(db, id));
        if (std::ranges::find(states, record.state) != states.end())
            out.push_back(id);
    }
    return out;
}

// Everything the operations work on, for one application.
struct OperationContext {
    // The references and the `set_by` view are borrowed from the arguments of
    // run_directive_operation, so a context must not be kept beyond that call.
    RemoteRuntime& runtime;
    StateGuard& state;
    store::SqliteApprovalStore& sqlite;
    std::string_view set_by;
    std::int64_t now;

    store::RemoteStore& db() { return sqlite.db(); }
    ct::base::Status put(std::string_view key, const Json& value) {
        return put_directive_setting(runtime, state, key, value, set_by);
    }
};

// Raises the lock epoch, drops the remote unlocks, revokes the received grants, clears the
// sessions and then cancels approvals, stopping at the first step that fails. The cancelled ids go
// back in `released`.
Result<DirectiveOutcome> lock_device(OperationContext& ctx) {
    CT_ASSIGN_OR_RETURN(const std::uint64_t epoch, store::read_lock_epoch(ctx.db()));
    // Tested before the first write: adding one to the largest value would wrap to 0, and the new
    // epoch would then look older than those before it.
    if (epoch == std::numeric_limits<std::uint64_t>::max())
        return store::state_unavailable();
    CT_TRY(store::put_setting_u64(ctx.db(), "epoch", epoch + 1, ctx.set_by, ctx.now));
    CT_TRY(store::delete_remote_unlocks(ctx.db()));
    CT_TRY(revoke_all_received_grants(ctx.runtime, ctx.state, ctx.set_by));
    CT_TRY(ctx.runtime.production().clear_sessions());
    DirectiveOutcome outcome;
    // The ids are gathered before the first one is cancelled, so the loop below runs over a fixed
    // list while consume_approval changes the very states that selected them. Approvals already
    // granted are included, not just the waiting ones.
    CT_ASSIGN_OR_RETURN(outcome.released, approvals_in(ctx.db(), {PendingState::waiting, PendingState::approved,
                                                                  PendingState::approved_unused}));
    for (const std::string& id : outcome.released)
        CT_TRY(consume_approval(ctx.sqlite, id, PendingState::cancelled));
    outcome.state = one_member("locked", Json(true));
    return outcome;
}

// Adds the class or replaces the one of the same name. The setting holds all classes in one
// object, so it is read, changed and written back whole; leaving out the read would drop the other
// classes.
Result<DirectiveOutcome> set_class(OperationContext& ctx, const ct::records::SetClassArgs& args) {
    if (args.name.empty() || class_match_is_invalid(args.match.value))
        return ct::base::coded_error(kInvalidApprovalClass);
    CT_ASSIGN_OR_RETURN(const std::optional<Json> stored, store::store_get_setting<Json>(ctx.db(), "classes"));
    // An absent setting means no class yet and starts an empty object, while a stored value of
    // another shape is an error and is not overwritten.
    Json classes = stored.value_or(Json::object());
    if (!classes.is_object())
        return ct::base::coded_error(kInvalidApprovalClass);
    Json entry = Json::object();
    entry["match"] = args.match.value;
    entry["exp_s"] = args.exp_s;
    classes[ct::base::json::text(args.name)] = std::move(entry);
    CT_TRY(ctx.put("classes", classes));
    // Reports the complete set of classes, not just the new entry. The move is fine here because
    // the put above was the last use of `classes`.
    return DirectiveOutcome{one_member("classes", std::move(classes)), {}};
}

// The label is kept both in this device's row and in the device_label setting; a change that wrote
// just one of them would let the two drift apart.
Result<DirectiveOutcome> set_device_label(OperationContext& ctx, const ct::records::SetDeviceLabelArgs& args) {
    store::DeviceRowsRuntime rows = ctx.sqlite.device_rows();
    CT_TRY(store::rename_device(rows, ctx.runtime.own_device_id(), args.label));
    CT_TRY(ctx.put("device_label", text_value(args.label)));
    return DirectiveOutcome{one_member("label", text_value(args.label)), {}};
}

// Each std::get names the record type that belongs to its op and throws std::bad_variant_access
// for another, so `read` must come from read_directive_args called with this same `op`.
Result<DirectiveOutcome> run_with_args(OperationContext& ctx, DirectiveOp op, const ct::records::DirectiveArgs& read) {
    using namespace ct::records;
    switch (op) {
        case DirectiveOp::set_mode: {
            const auto& args = std::get<SetModeArgs>(read);
            CT_TRY(ctx.put("mode", text_value(args.mode)));
            return DirectiveOutcome{one_member("mode", text_value(args.mode)), {}};
        }
        case DirectiveOp::revoke_grant:
            CT_TRY(revoke_grant(ctx.runtime, ctx.state, std::get<RevokeGrantArgs>(read).jti, ctx.set_by));
            return DirectiveOutcome{};
        case DirectiveOp::revoke_all_grants:
            CT_TRY(revoke_all_received_grants(ctx.runtime, ctx.state, ctx.set_by));
            // The 0 is a constant reported after the revocation succeeded; the grants are not
            // counted again.
            return DirectiveOutcome{one_member("grants_n", Json(0)), {}};
        case DirectiveOp::lock:
            return lock_device(ctx);
        case DirectiveOp::set_unlock_ttl: {
            const std::uint64_t seconds = std::get<SetUnlockTtlArgs>(read).seconds;
            CT_TRY(ctx.put("unlock_ttl", Json(seconds)));
            // Clamps before the cast, so that a count above the signed maximum does not turn
            // negative; saturating_add then keeps the sum from overflowing. With `now` at 1000 and
            // 600 seconds, the cap is 1600.
            const std::int64_t span = seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                          ? std::numeric_limits<std::int64_t>::max()
                                          : static_cast<std::int64_t>(seconds);
            CT_TRY(store::cap_remote_unlocks(ctx.db(), ct::base::saturating_add(ctx.now, span)));
            return DirectiveOutcome{one_member("unlock_ttl_s", Json(seconds)), {}};
        }
        case DirectiveOp::set_class:
            return set_class(ctx, std::get<SetClassArgs>(read));
        case DirectiveOp::set_device_label:
            return set_device_label(ctx, std::get<SetDeviceLabelArgs>(read));
        case DirectiveOp::revoke_device: {
            const std::string& device_id = std::get<RevokeDeviceArgs>(read).device_id;
            DirectiveOutcome outcome;
            CT_ASSIGN_OR_RETURN(outcome.released,
                                revoke_device_locally(ctx.runtime, ctx.state, device_id, ctx.set_by));
            outcome.state = one_member("revoked", text_value(device_id));
            return outcome;
        }
        case DirectiveOp::notify: {
            const Json policy = text_value(enum_text(std::get<NotifyArgs>(read).policy));
            CT_TRY(ctx.put("notify", policy));
            return DirectiveOutcome{one_member("notify", policy), {}};
        }
        case DirectiveOp::query_status: {
            // remote_status reads the clock through the runtime itself, so its counts and presence
            // ages are taken at that moment and not at ctx.now.
            CT_ASSIGN_OR_RETURN(Json status, remote_status(ctx.runtime, ctx.state, kQueryStatusBudgetSecs));
            return DirectiveOutcome{std::move(status), {}};
        }
        case DirectiveOp::query_pending: {
            CT_ASSIGN_OR_RETURN(Json pending, list_pending_summaries(ctx.state));
            return DirectiveOutcome{one_member("pending", std::move(pending)), {}};
        }
        case DirectiveOp::query_grants: {
            const auto& params = std::get<GrantListParams>(read);
            CT_ASSIGN_OR_RETURN(std::vector<Json> rows, list_grants_page(ctx.db(), params));
            CT_ASSIGN_OR_RETURN(Json page, render_grant_page(std::move(rows), params));
            return DirectiveOutcome{std::move(page), {}};
        }
        case DirectiveOp::query_audit: {
            CT_ASSIGN_OR_RETURN(const AuditPage page,
                                list_audit_page(ctx.db(), std::get<QueryAuditArgs>(read), ctx.runtime.account_id(),
                                                ctx.runtime.own_device_id(), ctx.sqlite.metadata()));
            return DirectiveOutcome{ct::records::to_value(page), {}};
        }
        case DirectiveOp::cancel_approval: {
            const std::string& id = std::get<CancelApprovalArgs>(read).approval_id;
            CT_TRY(consume_approval(ctx.sqlite, id, PendingState::cancelled));
            // The id is returned twice: in the result state for the report, and in `released` so
            // that the wait on this approval ends.
            return DirectiveOutcome{one_member("cancelled", text_value(id)), {id}};
        }
    }
    // Reached only by an op value that matches none of the cases, as each case returns.
    return invalid_directive();
}

}  // namespace

// A match passes with one or both of the two members, each holding a string: {"host":"a"} is
// accepted, {} and {"host":1} are not.
bool class_match_is_invalid(const Json& match) {
    if (!match.is_object() || match.empty())
        return true;
    for (const auto& [key, value] : match.items())
        if ((key != "host" && key != "credential") || !value.is_string())
            return true;
    return false;
}

// Arguments are checked before the state, so unusable ones give invalid_directive even when the
// state lacks its value as well. An operation that passes here can still be refused when it runs.
Result<ct::records::ApprovalLevel> required_directive_level(const ct::records::Directive& directive,
                                               const ct::records::DirectiveStateWire& state) {
    const Json& args = directive.args.value;
    const auto member = [&](std::string_view name) { return ct::base::json::find_member(args, name); };
    switch (directive.op) {
        case DirectiveOp::set_mode: {
            const auto next = permissiveness_of(member("mode"));
            if (!next)
                return invalid_directive();
            if (!state.mode)
                return ct::base::coded_error(kMissingState);
            // Needs a name because permissiveness_of takes a pointer. The stored mode goes through
            // the same parser as the requested one, which puts both on one scale.
            const Json current_text = text_value(*state.mode);
            const auto current = permissiveness_of(&current_text);
            if (!current)
                return invalid_directive();
            // Strictly less: going from per_use {3, 0} to per_session {1, 0} loosens the mode and
            // needs strong, while the way back, or the same mode again, stays quick.
            return strong_if(*next < *current);
        }
        case DirectiveOp::revoke_grant:
            // The explicit Result gives both arms of the conditional one type, to which the error
            // arm converts.
            return holds_text(member("jti")) ? Result<ct::records::ApprovalLevel>(ct::records::ApprovalLevel::quick) : invalid_directive();
        case DirectiveOp::revoke_all_grants:
        case DirectiveOp::lock:
        case DirectiveOp::query_status:
        case DirectiveOp::query_pending:
        case DirectiveOp::query_grants:
            return ct::records::ApprovalLevel::quick;
        case DirectiveOp::set_unlock_ttl: {
            const auto seconds = directive_seconds(member("seconds"));
            if (!seconds)
                return invalid_directive();
            if (!state.unlock_ttl_s)
                return ct::base::coded_error(kMissingState);
            // With 3600 in the state, 7200 needs strong, while 3600 or 1800 is quick.
            return strong_if(*seconds > *state.unlock_ttl_s);
        }
        case DirectiveOp::set_class:
            return level_of_set_class(args, state);
        case DirectiveOp::set_device_label: {
            const Json* label = member("label");
            if (!holds_text(label) || label->get_ref<const ct::base::json::String&>().empty())
                return invalid_directive();
            return ct::records::ApprovalLevel::strong;
        }
        case DirectiveOp::revoke_device:
            return holds_text(member("device_id")) ? Result<ct::records::ApprovalLevel>(ct::records::ApprovalLevel::strong) : invalid_directive();
        case DirectiveOp::notify: {
            const Json* policy = member("policy");
            // The conversion serves only as a test that the text names a known policy; its result
            // is dropped.
            if (!holds_text(policy) || !ct::records::from_value<ct::records::NotifyPolicy>(*policy))
                return invalid_directive();
            return ct::records::ApprovalLevel::quick;
        }
        case DirectiveOp::query_audit:
            return level_of_query_audit(args);
        case DirectiveOp::cancel_approval:
            return holds_text(member("approval_id")) ? Result<ct::records::ApprovalLevel>(ct::records::ApprovalLevel::quick) : invalid_directive();
    }
    return invalid_directive();
}

Result<DirectiveOutcome> run_directive_operation(RemoteRuntime& runtime, StateGuard& state, DirectiveOp op,
                                                 const Json& args, std::string_view set_by, std::int64_t now) {
    // Must be given the same `op` that run_with_args switches on, since it decides which record
    // the variant holds. Whatever the reader reports is folded into the one code.
    auto read = ct::records::read_directive_args(op, args);
    if (!read)
        return invalid_directive();
    // The operations work on the SQLite tables directly, so without such a store the call ends
    // here, before anything is written.
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    OperationContext ctx{runtime, state, *sqlite, set_by, now};
    return run_with_args(ctx, op, *read);
}

}  // namespace ct::remote
