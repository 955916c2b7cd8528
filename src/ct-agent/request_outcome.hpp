// What one request of the helper yields, and the handlers that produce it. The request loop
// runs the remote pre-check on its own task and dispatch_agent_request on a blocking worker;
// the handlers are parameters so that tests can stand in for them, and so that the dialog
// and key handlers come in without touching the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/secret.hpp"
#include "ct-vault/key_metadata.hpp"

namespace ct::agent {

struct RequestOutcome {
    base::json::JsonBox reply;                     // written as the reply line
    std::optional<base::SecretBuffer> payload;     // raw bytes after the line; 1 to 8,192
    std::optional<vault::EnclaveMetadata> vault_key;  // becomes the remembered vault key
};

// The remote dialogs' state of one connection, created empty at every accepted hello and
// dropped at disconnection: the approval ids taken in as backlog banners since the last
// wake, and how many of them were shown (at most five).
struct RemoteDialogTable {
    std::set<std::string> banner_ids;
    std::uint32_t banners_shown = 0;
};

// What the remote pre-check found for a request.
struct NotRemoteRequest {};
struct ShowRemoteDialog {};
struct ImmediateReply {
    base::json::JsonBox reply;
};
using RemoteCheck = std::variant<NotRemoteRequest, ShowRemoteDialog, ImmediateReply>;

struct RequestHandlers {
    // On the loop's task, with the connection's table and the time in whole seconds since 1970.
    std::function<RemoteCheck(RemoteDialogTable& table, const base::json::Json& request, std::int64_t now)>
        remote_precheck;
    // On a blocking worker: shows the remote dialog and builds the reply.
    std::function<base::json::JsonBox(const base::json::Json& request, std::uint64_t id)> remote_dialog;
    // On a blocking worker: every request that is not a remote one, with a copy of the
    // remembered vault key.
    std::function<RequestOutcome(const base::json::Json& request, const std::optional<vault::EnclaveMetadata>& vault_key)>
        local;
};

// The reply to a request that cannot be read: `ok` false, "invalid agent request", and the
// request's `id` when it is a non-negative integer, else 0.
RequestOutcome unreadable_request_reply(const base::json::Json& request);

// The handlers without dialogs or keys: every request is "not a remote request" and the
// local handler answers it as unreadable. The program replaces the local handler with the
// Hello handlers (agent_request_handlers).
RequestHandlers standing_request_handlers();

// The outcome of one request by the pre-check's answer: an immediate reply as it is, the
// remote dialog's reply, or the local handler's outcome.
RequestOutcome dispatch_agent_request(const RequestHandlers& handlers, const base::json::Json& request,
                                      const RemoteCheck& check, std::uint64_t id,
                                      const std::optional<vault::EnclaveMetadata>& vault_key);

}  // namespace ct::agent
