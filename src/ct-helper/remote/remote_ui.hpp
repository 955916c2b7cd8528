// The remote engine's dialogs on this computer: the sender that carries them to the owner's
// agent (one per helper, installed at start; the RemoteUi of the production object) and the
// mapping of the agent's failure codes. The owner's approval dialog itself is the engine's
// open_approval_dialog (ct-remote/relay/owner_dialogs.hpp), which goes through this sender.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-platform/agent_registry.hpp"
#include "ct-remote/state/remote_runtime.hpp"


namespace ct::helper {

class RemoteDialogSender final : public remote::RemoteUi {
  public:
    RemoteDialogSender(std::shared_ptr<ct::platform::AgentRegistry> agents, std::string owner_sid);

    // One dialog request: a copy of `parameter` with `op` set, under the owner's UI lock,
    // waiting up to 5 s for the agent and 130 s for its reply. The reply object whatever its
    // members; "invalid_json" for a parameter that is no object (nothing sent),
    // "remote_ui_unavailable" for any link failure, "invalid_remote_response" for a reply
    // with a payload (wiped).
    boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> send(
        std::string op, ct::base::json::JsonBox parameter) const override;

    // The engine's "confirm" ({message, ok_label "确认"/"Confirm"}) and "authenticate"
    // ({reason, cancel "取消"/"Cancel"}) through send.
    boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> confirm(std::string message) const;
    boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> authenticate(std::string reason) const;

  private:
    std::shared_ptr<ct::platform::AgentRegistry> agents_;
    std::string owner_sid_;
};

// The helper's one sender; none uninstalls (tests).
void install_remote_ui(std::shared_ptr<RemoteDialogSender> sender);
std::shared_ptr<RemoteDialogSender> installed_remote_ui();

// The engine's code for an agent failure's `error`: the seven kept codes stay,
// "remote_action_cancelled" is "user_cancelled", anything else or none "remote_ui_unavailable".
std::string remote_ui_error_code(std::optional<std::string_view> agent_error);

}  // namespace ct::helper
