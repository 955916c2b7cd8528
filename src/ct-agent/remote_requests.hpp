// The agent's side of the helper's remote dialog requests: "remote_approval", "remote_pair",
// "remote_confirm_label", "remote_confirm_global" and "remote_wake". What needs no owner (a
// wake, a silent approval, a repeated or surplus backlog banner, a request that fails its
// checks) is answered at once on the loop's task; the rest is shown as a dialog on a
// blocking worker and the owner's answer becomes the reply: the decision params for an
// approval, `confirmed` for the others.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ct-agent/remote_dialogs.hpp"
#include "ct-agent/remote_views.hpp"
#include "ct-agent/request_outcome.hpp"
#include "ct-base/json.hpp"
#include "ct-base/result.hpp"

namespace ct::agent {

inline constexpr std::string_view kRemoteActionCancelled = "remote_action_cancelled";

inline constexpr std::uint32_t kBannerLimit = 5;
inline constexpr std::size_t kDenyReasonLimit = 512;  // Unicode scalar values

using BannerState = RemoteDialogTable;

// The loop's pre-check: a reply to send, a dialog to show, or not a remote dialog.
RemoteCheck first_remote_answer(BannerState& state, const base::json::Json& request, std::int64_t now);

// Whether a dialog is needed. A wake empties the state; a failure leaves it as it was.
base::Result<bool> classify_remote_request(BannerState& state, const base::json::Json& request, std::int64_t now);

struct CoalescedBanners {
    std::vector<std::size_t> to_show;  // indices into the given requests
    std::vector<std::string> set_aside;
};

// Takes backlog banners into the state, at most five between wakes; the state changes only
// when the whole call succeeds.
base::Result<CoalescedBanners> coalesce_banners(BannerState& state, const std::vector<const base::json::Json*>& requests,
                                                std::int64_t now);

// Seconds since 1970, read after the owner has answered.
using UnixClock = std::function<std::int64_t()>;

// Shows the request's dialog and gives the reply body without `id`.
base::Result<base::json::Json> handle_remote_dialog(const base::json::Json& request, RemoteDialogs& dialogs,
                                                    const UnixClock& now = {});

// The reply: a body with `id` added, or `ok` false with "remote_request_expired",
// "remote_action_cancelled" or, for every other failure, "remote_ui_unavailable".
base::json::Json remote_dialog_reply(std::uint64_t id, const base::Result<base::json::Json>& body);

// The params the helper records as the owner's decision.
base::Result<base::json::Json> decision_params_from_outcome(const ApprovalView& view, const ApprovalOutcome& outcome,
                                                            std::int64_t now);

// {"level","mode","until"} of a scope option; "invalid_remote_scope" for another text or
// an `until` beyond the signed 64-bit range.
base::Result<base::json::Json> decision_scope_for_option(std::string_view option, std::int64_t now);

// The loop's handlers with the remote dialogs in place over `dialogs` (shared by the
// blocking jobs; it holds no state) and `local` for every other request.
RequestHandlers with_remote_dialogs(RequestHandlers handlers, std::shared_ptr<RemoteDialogs> dialogs);

}  // namespace ct::agent
