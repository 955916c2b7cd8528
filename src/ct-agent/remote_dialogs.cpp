/*
 * Turns a view into JSON, passes it to the renderer and reads the answer back strictly. Each show
 * method goes through render, which returns a renderer error before any reading starts. The
 * reading functions are free functions that need no renderer, and they take an answer of the wrong
 * shape as an error rather than as a refusal by the owner.
 */
#include "ct-agent/remote_dialogs.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::agent {

using base::Error;
using base::Result;
using base::json::find_member;
using base::json::Json;

namespace {

Error response_error() {
    return Error::with_code(std::string(platform::kInvalidRemoteResponse), std::string(platform::kInvalidRemoteResponse));
}

}  // namespace

Result<ApprovalOutcome> approval_outcome_from_result(const ApprovalView& view, const Json& result) {
    const auto decision = base::json::text_member(result, "decision");
    if (!decision)
        return response_error();
    ApprovalOutcome outcome;
    // The default outcome is already cancel, with no scope and no reason.
    if (*decision == "cancel")
        return outcome;
    if (*decision == "allow") {
        const Json* selected = find_member(result, "selected");
        // The renderer writes a plain int; a record read from text holds it unsigned.
        const auto signed_index = selected ? base::json::read_signed(*selected) : std::nullopt;
        const std::optional<std::uint64_t> index =
            signed_index && *signed_index >= 0 ? std::optional(static_cast<std::uint64_t>(*signed_index)) : std::nullopt;
        // With three scopes, 0 to 2 are accepted; 3, -1 and a missing index are errors.
        if (!index || *index >= view.scopes.size())
            return response_error();
        outcome.decision = ApprovalOutcome::Decision::allow;
        // The scope value comes from the view, so the renderer can pick among the offered choices
        // but cannot introduce another.
        outcome.scope = view.scopes[*index].value;
        return outcome;
    }
    if (*decision == "deny") {
        outcome.decision = ApprovalOutcome::Decision::deny;
        // A reason that is not text is dropped and the denial still stands.
        if (const auto reason = base::json::text_member(result, "reason"))
            outcome.reason = std::string(*reason);
        return outcome;
    }
    return response_error();
}

Result<bool> confirmed_from_result(const Json& result) {
    const Json* confirmed = find_member(result, "confirmed");
    if (!confirmed || !confirmed->is_boolean())
        return response_error();
    return confirmed->get<bool>();
}

Result<std::optional<std::string>> typed_label_from_result(const Json& result) {
    // When not confirmed, `text` is not looked at, so it may be missing.
    CT_ASSIGN_OR_RETURN(const bool confirmed, confirmed_from_result(result));
    if (!confirmed)
        return std::optional<std::string>();
    const auto text = base::json::text_member(result, "text");
    if (!text)
        return response_error();
    return std::optional<std::string>(std::string(*text));
}

OwnerRemoteDialogs::OwnerRemoteDialogs(OwnerDialogRenderer renderer) : renderer_(std::move(renderer)) {
    // An empty std::function would throw when called, so the default is put in place here.
    if (!renderer_)
        renderer_ = [](const Json& view) { return platform::show_owner_dialog(view); };
}

Result<Json> OwnerRemoteDialogs::render(const Json& view) const {
    CT_ASSIGN_OR_RETURN(const platform::OwnerDialogResult result, renderer_(view));
    return platform::owner_dialog_result_to_json(result);
}

Result<ApprovalOutcome> OwnerRemoteDialogs::show_approval(const ApprovalView& view) {
    CT_ASSIGN_OR_RETURN(const Json result, render(approval_view_to_json(view)));
    // This must be the view that was rendered, because the result holds an index into its scopes.
    return approval_outcome_from_result(view, result);
}

Result<bool> OwnerRemoteDialogs::show_pairing(const PairingView& view) {
    CT_ASSIGN_OR_RETURN(const Json result, render(pairing_view_to_json(view)));
    return confirmed_from_result(result);
}

Result<std::optional<std::string>> OwnerRemoteDialogs::show_label_confirmation(const LabelConfirmView& view) {
    CT_ASSIGN_OR_RETURN(const Json result, render(label_confirm_view_to_json(view)));
    return typed_label_from_result(result);
}

Result<bool> OwnerRemoteDialogs::show_global_confirmation(const GlobalGrantView& view) {
    CT_ASSIGN_OR_RETURN(const Json result, render(global_grant_view_to_json(view)));
    return confirmed_from_result(result);
}

}  // namespace ct::agent
