// One request of a ready local session: the session-proxy operations, the approval road of a
// credential use while remote approval runs, the session's report of a use whose result
// never reached its client, and the dispatcher road — the operation
// resolved, its purpose and the session's grant checked, the dispatch, the request audit —
// then the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ct-core/session_grants.hpp"
#include "ct-helper/admission.hpp"
#include "ct-ipc/records.hpp"
#include "ct-platform/agent_registry.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-base/json_box.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::protocols {
struct ProtocolEnv;
}

namespace ct::proxy {
class Gateway;
}

namespace ct::helper {

class SessionWriter;

inline constexpr std::size_t kAnsweredUsesKept = 16;

// A credential use this session was answered with a result: what its audit record needs
// should the session report that the result never reached its client.
struct AnsweredUse {
    std::string op;
    ct::base::json::JsonBox params;  // the request's type, name and purpose
    std::optional<std::string> purpose;
    bool approval_road = false;  // the use is in the remote chain too
};

// The session's last answered uses by request id, the oldest dropped beyond 16. A report
// names one of them, or it is refused: a session can mark only its own uses, each once.
class AnsweredUses {
  public:
    void remember(std::uint64_t request_id, AnsweredUse use);
    std::optional<AnsweredUse> take(std::uint64_t request_id);

  private:
    std::mutex mutex_;
    std::deque<std::pair<std::uint64_t, AnsweredUse>> uses_;
};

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
    // The session's answered uses; none: nothing is remembered and every report is refused.
    AnsweredUses* answered_uses = nullptr;
};

// The answer to one request; the reply has been written when it completes (the write may
// have failed, which the session notices on its own).
boost::asio::awaitable<ipc::Response> answer_session_request(const ipc::Request& request,
                                                             const SessionRequestInputs& in);

}  // namespace ct::helper
