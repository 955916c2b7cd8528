/*
 * Answers remote requests in two stages. first_remote_answer runs without showing anything and
 * either replies, asks for a dialog or passes the request on; handle_remote_dialog then builds the
 * view again, waits for the owner and shapes the answer. The banner state is touched in the first
 * stage alone. An approval is checked once more against the clock after the owner has answered, so
 * a request that ran out while its dialog was open is not decided.
 */
#include "ct-agent/remote_requests.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "ct-agent/agent_protocol.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/time.hpp"
#include "ct-base/utf.hpp"

namespace ct::agent {

using base::Error;
using base::Result;
using base::json::find_member;
using base::json::Json;
using base::json::text_member;

namespace {

using ct::base::coded_error;
Error request_error() { return coded_error(platform::kInvalidRemoteRequest); }

// Gives nothing when `delivery` or its text `mode` is missing; callers treat that like an unknown
// mode.
std::optional<std::string_view> delivery_mode(const Json& request) {
    const Json* delivery = find_member(request, "delivery");
    return delivery ? text_member(*delivery, "mode") : std::nullopt;
}

bool is_dialog_op(std::string_view op) {
    return op == "remote_pair" || op == "remote_approval" || op == "remote_confirm_label" ||
           op == "remote_confirm_global";
}

// A deny reason that is kept must be one line of at most 512 characters without controls.
bool reason_ok(std::string_view reason) {
    // Counts code points, not bytes: 512 three-byte characters, 1536 bytes, still pass. Line feed
    // and tab are below 0x20 and fail.
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < reason.size(); ++chars) {
        const base::Utf8Char c = base::decode_utf8_char(reason, pos);
        if (!c.valid || c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F))
            return false;
        pos += c.length;
    }
    return chars <= kDenyReasonLimit;
}

Json ok_body() { return Json{{"ok", true}}; }

}  // namespace

Result<CoalescedBanners> coalesce_banners(BannerState& state, const std::vector<const Json*>& requests,
                                          std::int64_t now) {
    // Work is done on a copy, so an error at a later request leaves the caller's state untouched,
    // even if earlier ones were already counted.
    BannerState work = state;
    CoalescedBanners out;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Json& request = *requests[i];
        const auto id = text_member(request, "approval_id");
        const Json* exp_member = find_member(request, "exp");
        const auto exp = exp_member ? base::json::read_signed(*exp_member) : std::nullopt;
        if (!id || !exp)
            return request_error();
        // A request expiring exactly at `now` is kept, matching the check in build_approval_view.
        if (*exp < now)
            continue;
        const std::string key(*id);
        // banner_ids remembers banners from earlier calls, while `seen` catches repeats inside
        // this call, silent ones included. A repeat lands in neither output list.
        if (work.banner_ids.contains(key) || !seen.insert(key).second)
            continue;
        const auto mode = delivery_mode(request);
        if (mode == "banner") {
            // The id is recorded before the limit is checked. With five shown, a sixth banner is
            // set aside once, and a repeat of it is then skipped.
            work.banner_ids.insert(key);
            if (work.banners_shown < kBannerLimit) {
                ++work.banners_shown;
                out.to_show.push_back(i);
            } else {
                out.set_aside.push_back(key);
            }
        } else if (mode == "silent") {
            out.set_aside.push_back(key);
        } else {
            return request_error();
        }
    }
    state = std::move(work);
    return out;
}

Result<bool> classify_remote_request(BannerState& state, const Json& request, std::int64_t now) {
    const auto op = text_member(request, "op");
    if (op == "remote_wake") {
        // A wake starts a fresh count and also forgets the ids, so a banner seen before can be
        // shown again.
        state = BannerState{};
        return false;
    }
    // True here covers the other dialog requests and unrelated ones alike; first_remote_answer
    // tells them apart by `op`.
    if (op != "remote_approval")
        return true;
    CT_ASSIGN_OR_RETURN(const RemoteContext context, parse_remote_context(find_member(request, "context")));
    const Json* approval = find_member(request, "request");
    if (!approval)
        return request_error();
    // The view is built for its checks and then discarded, so a malformed or expired approval
    // fails here instead of on the blocking worker.
    CT_TRY(build_approval_view(*approval, context));
    const auto mode = delivery_mode(*approval);
    if (mode == "silent")
        return false;
    if (mode != "banner")
        return request_error();
    // Without a backlog the request bypasses the banner state: it is neither counted towards the
    // limit nor dropped as a repeat.
    if (context.backlog_count == 0)
        return true;
    // A repeat, a banner over the limit or one already expired at `now` leaves to_show empty, so
    // the request is deferred rather than failed.
    CT_ASSIGN_OR_RETURN(const CoalescedBanners banners, coalesce_banners(state, {approval}, now));
    return !banners.to_show.empty();
}

RemoteCheck first_remote_answer(BannerState& state, const Json& request, std::int64_t now) {
    const std::uint64_t id = current_request_id(request);
    const auto dialog = classify_remote_request(state, request, now);
    if (!dialog) {
        Json reply = identity_reply(id, false);
        // An error without a code still needs a text for the reply, hence the fallback.
        reply["error"] = dialog.error().code.value_or(std::string(platform::kRemoteUiUnavailable));
        return ImmediateReply{base::json::JsonBox(std::move(reply))};
    }
    if (!*dialog) {
        Json reply = identity_reply(id, true);
        // False for a wake, which has nothing to put off; true for an approval that was held back.
        reply["deferred"] = text_member(request, "op") != "remote_wake";
        return ImmediateReply{base::json::JsonBox(std::move(reply))};
    }
    const auto op = text_member(request, "op");
    // classify_remote_request also says true for operations it does not know, so the name is
    // checked before a dialog is promised.
    if (op && is_dialog_op(*op))
        return ShowRemoteDialog{};
    return NotRemoteRequest{};
}

Result<Json> decision_scope_for_option(std::string_view option, std::int64_t now) {
    struct Row {
        std::string_view option, mode, level;
        std::int64_t seconds;  // 0: no end
    };
    // The option names must match those in scope_option_label: an option missing there fails while
    // the view is built, and one missing here fails after the owner has answered.
    static constexpr Row kRows[] = {
        {"per_use", "per_use", "credential", 0},
        {"per_credential", "per_credential", "credential", 0},
        {"per_session", "per_session", "device", 0},
        {"remember:1h", "remember", "credential", 3600},
        {"remember:8h", "remember", "credential", 28800},
        {"remember:24h", "remember", "credential", 86400},
        {"standing:credential", "standing", "credential", 0},
        {"standing:device", "standing", "device", 0},
    };
    for (const Row& row : kRows) {
        if (row.option != option)
            continue;
        // Zero stands for no end time. With now = 1000, "remember:1h" gives 4600 and "per_use"
        // gives 0.
        std::int64_t until = 0;
        if (row.seconds != 0 && __builtin_add_overflow(now, row.seconds, &until))
            return coded_error(kInvalidRemoteScope);
        return Json{{"mode", row.mode}, {"level", row.level}, {"until", until}};
    }
    return coded_error(kInvalidRemoteScope);
}

Result<Json> decision_params_from_outcome(const ApprovalView& view, const ApprovalOutcome& outcome, std::int64_t now) {
    RemoteContext context;
    context.now = now;
    // Rebuilding from the kept request with the current time repeats the expiry check. It comes
    // before the cancel check, so an expired request reports expiry even if the owner cancelled.
    // The rest of the context is left at its defaults because scopes and strength do not depend on
    // it.
    CT_ASSIGN_OR_RETURN(const ApprovalView fresh, build_approval_view(*view.request, context));
    if (outcome.decision == ApprovalOutcome::Decision::cancel)
        return coded_error(kRemoteActionCancelled);
    std::string scope;
    std::optional<std::string> reason;
    // A denial also carries a scope. "per_use" is preferred when offered; otherwise the
    // preselected choice is taken, for example "remember:1h" when that was the requested scope.
    if (outcome.decision == ApprovalOutcome::Decision::deny) {
        for (const ScopeChoice& choice : fresh.scopes)
            if (choice.value == "per_use")
                scope = choice.value;
        if (scope.empty()) {
            if (fresh.selected >= fresh.scopes.size())
                return coded_error(kInvalidRemoteScope);
            scope = fresh.scopes[fresh.selected].value;
        }
        // A blank reason is left out, while one that breaks the rules fails the whole decision. A
        // kept reason is passed on as typed, without trimming.
        if (outcome.reason && !base::trim_white_space(*outcome.reason).empty()) {
            if (!reason_ok(*outcome.reason))
                return request_error();
            reason = *outcome.reason;
        }
    } else {
        scope = outcome.scope;
    }
    // An allowed scope must be among those the request offers. The pointer refers into
    // fresh.scopes, so `fresh` has to stay alive and unchanged until the params are built.
    const ScopeChoice* chosen = nullptr;
    for (const ScopeChoice& choice : fresh.scopes)
        if (choice.value == scope)
            chosen = &choice;
    if (!chosen)
        return coded_error(kInvalidRemoteScope);
    const auto approval_id = text_member(*fresh.request, "approval_id");
    if (!approval_id)
        return request_error();
    CT_ASSIGN_OR_RETURN(Json decision_scope, decision_scope_for_option(scope, now));
    // The two `level` members differ: the one inside `scope` says credential or device, this one
    // says strong or quick.
    Json params{{"approval_id", std::string(*approval_id)},
                {"decision", outcome.decision == ApprovalOutcome::Decision::allow ? "allow" : "deny"},
                {"scope", std::move(decision_scope)},
                {"scope_option", scope},
                {"level", chosen->strong ? "strong" : "quick"}};
    if (reason)
        params["reason"] = *reason;
    return params;
}

Result<Json> handle_remote_dialog(const Json& request, RemoteDialogs& dialogs, const UnixClock& now) {
    // A missing `op` becomes empty text, matches no branch and ends as a request error.
    const auto op = text_member(request, "op").value_or("");
    if (op == "remote_pair") {
        const auto sas = text_member(request, "sas");
        if (!sas)
            return request_error();
        CT_ASSIGN_OR_RETURN(const PairingView view, build_pairing_view(find_member(request, "peer"), *sas));
        CT_ASSIGN_OR_RETURN(const bool confirmed, dialogs.show_pairing(view));
        Json body = ok_body();
        body["confirmed"] = confirmed;
        return body;
    }
    if (op == "remote_approval") {
        CT_ASSIGN_OR_RETURN(const RemoteContext context, parse_remote_context(find_member(request, "context")));
        const Json* approval = find_member(request, "request");
        if (!approval)
            return request_error();
        CT_ASSIGN_OR_RETURN(const ApprovalView view, build_approval_view(*approval, context));
        CT_ASSIGN_OR_RETURN(const ApprovalOutcome outcome, dialogs.show_approval(view));
        // The clock is read after show_approval has returned, so both the expiry check and `until`
        // count from the answer, not from when the dialog opened.
        CT_ASSIGN_OR_RETURN(Json params, decision_params_from_outcome(view, outcome, now ? now() : base::unix_now_secs()));
        Json body = ok_body();
        body["params"] = std::move(params);
        return body;
    }
    if (op == "remote_confirm_label") {
        const auto label = text_member(request, "label");
        if (!label)
            return request_error();
        const Json* standing = find_member(request, "standing");
        // Any action other than "revoke_device" gets the unattended wording. `standing` counts as
        // false when it is missing or not a boolean.
        CT_ASSIGN_OR_RETURN(const LabelConfirmView view,
                            text_member(request, "action") == "revoke_device"
                                ? build_revoke_view(*label)
                                : build_unattended_view(*label, standing && standing->is_boolean() && standing->get<bool>()));
        CT_ASSIGN_OR_RETURN(const std::optional<std::string> typed, dialogs.show_label_confirmation(view));
        Json body = ok_body();
        // The comparison is exact, including case and surrounding spaces: "Box 1 " does not
        // confirm "Box 1". A mismatch is a normal reply with `confirmed` false, not an error.
        body["confirmed"] = typed.has_value() && *typed == view.label;
        return body;
    }
    if (op == "remote_confirm_global") {
        CT_ASSIGN_OR_RETURN(const bool confirmed, dialogs.show_global_confirmation(build_global_grant_view()));
        Json body = ok_body();
        body["confirmed"] = confirmed;
        return body;
    }
    return request_error();
}

Json remote_dialog_reply(std::uint64_t id, const Result<Json>& body) {
    if (body) {
        Json reply = *body;
        reply["id"] = id;
        return reply;
    }
    const std::string code = body.error().code.value_or("");
    Json reply = identity_reply(id, false);
    // Two codes pass through unchanged. Others are folded into one, so an invalid scope or a
    // malformed request also reads as the dialog being unavailable.
    reply["error"] = code == kRemoteRequestExpired || code == kRemoteActionCancelled
                         ? code
                         : std::string(platform::kRemoteUiUnavailable);
    return reply;
}

RequestHandlers with_remote_dialogs(RequestHandlers handlers, std::shared_ptr<RemoteDialogs> dialogs) {
    handlers.remote_precheck = [](RemoteDialogTable& table, const Json& request, std::int64_t now) {
        return first_remote_answer(table, request, now);
    };
    // The handler shares ownership of the dialogs, so they live as long as it does. No clock is
    // passed, so handle_remote_dialog falls back to the system time.
    handlers.remote_dialog = [dialogs](const Json& request, std::uint64_t id) {
        return base::json::JsonBox(remote_dialog_reply(id, handle_remote_dialog(request, *dialogs)));
    };
    return handlers;
}

}  // namespace ct::agent
