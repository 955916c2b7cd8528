// One request of a ready local session: the session-proxy operations, the approval road of a
// credential use while remote approval runs, and the dispatcher road — the operation
// resolved, its purpose and the session's grant checked, the dispatch, the request audit —
// then the reply.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-core/session_grants.hpp"
#include "ct-helper/admission.hpp"
#include "ct-ipc/records.hpp"
#include "ct-platform/agent_registry.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::protocols {
struct ProtocolEnv;
}

namespace ct::proxy {
class Gateway;
}

namespace ct::helper {

class SessionWriter;

struct SessionRequestInputs {
    const vault::Vault& vault;
    const ipc::ClientContext& context;
    core::SessionGrants& grants;
    SessionWriter& writer;
    // The session mutex: held by a dispatcher-road request from its first step to its audit
    // record. None: the session never runs two requests at once.
    async::AsyncLock* session_lock = nullptr;
    // What admission said of the caller; none for an owner process of no known kind.
    std::optional<remote::RemoteCallerInfo> caller;
    // The session's gateway slot, read under the session mutex; none: no gateway.
    const std::shared_ptr<proxy::Gateway>* gateway = nullptr;
    // The owner's agent, found by the owner's SID text; none: nobody can be asked, so every
    // confirmation is no.
    std::shared_ptr<platform::AgentRegistry> agents;
    std::string owner_sid;
    // True once the session has let go of the request (it closed). Asio cancellation of the
    // request counts the same. Empty: only cancellation.
    std::function<bool()> abandoned;
    // The HTTPS settings and clock of the calls the helper makes for a credential; none: such
    // calls fail.
    const protocols::ProtocolEnv* protocols = nullptr;
};

// The answer to one request; the reply has been written when it completes (the write may
// have failed, which the session notices on its own).
boost::asio::awaitable<ipc::Response> answer_session_request(const ipc::Request& request,
                                                             const SessionRequestInputs& in);

}  // namespace ct::helper
