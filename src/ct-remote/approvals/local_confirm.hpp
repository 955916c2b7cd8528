// The owner's confirmation at this computer of a remote operation or of a credential use: the
// dialog the user-session agent shows (through the asking session, or the agent's own
// dialogs), its texts in the service's language, how the reply is judged, and the level of
// confirmation it gives. No lock is held while a dialog is open.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-base/result.hpp"
#include "ct-core/decision_check.hpp"
#include "ct-core/owner_agent.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// What the confirmation reaches: the agent's dialogs, the live sessions (whose handles hold
// the confirm operation) and the clock.
struct LocalConfirmParts {
    ApprovalProduction* production = nullptr;
    LiveSessionRegistry* sessions = nullptr;
    std::shared_ptr<const RemoteClock> clock;
};

// The engine's code for an agent reply's `error`: the seven kept codes stay,
// "remote_action_cancelled" is "user_cancelled", anything else or none "remote_ui_unavailable".
std::string agent_reply_error_code(std::optional<std::string_view> agent_error);

// The refusal of a session's confirmation, by its failure text: a JSON object's `code` when
// it is one of the four local approval codes, else "local_approval_timeout" for a text that
// says it timed out (ASCII case ignored, or "超时"), else "local_approval_unavailable".
std::string session_confirm_failure_code(std::string_view failure_text);

// The title of the authentication dialog for `operation`.
std::string confirm_title(std::string_view operation);

// A prompt for the "confirm" dialog and the level a yes gives.
struct ConfirmPrompt {
    std::string message;
    ct::core::ApprovalLevel level = ct::core::ApprovalLevel::strong;
};

// The prompt of a grant ("issue_grant", "prepare_grant": built from `request.intent`) or of a
// directive ("issue_directive" with `request.directive`): "invalid_grant", "wrong_recipient",
// "insufficient_level", "invalid_directive".
ct::base::Result<ConfirmPrompt> build_confirm_prompt(std::string_view operation, const ct::base::json::Json& request);

// Asks the owner to confirm `operation` described by `request` (an object): the level
// reached or a code. A request naming `session_id`, or no agent, goes through that session.
boost::asio::awaitable<ct::base::Result<ct::core::ApprovalLevel>> confirm_locally(LocalConfirmParts parts,
                                                                                 std::string operation,
                                                                                 ct::base::json::Json request);

// The confirm operation of a session's handle: the session's operation permit held while the
// owner authenticates through the session's agent link, under the unlock gate of `data_dir`
// (one authentication at a time, none for a while after a failed one). Ok once approved, else
// the failure with its text.
std::function<boost::asio::awaitable<ct::base::Status>(std::string message)> session_confirm_operation(
    std::shared_ptr<ct::async::AsyncLock> permit, std::filesystem::path data_dir,
    std::shared_ptr<ct::core::OwnerAgent> agent);

}  // namespace ct::remote
