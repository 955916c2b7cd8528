// The local session of an unelevated owner process on the helper socket: it frames the
// connection's lines, takes the first line as a protection probe, a remote session or the
// `auth` handshake, then carries requests, and ends in order with the "session-end" audit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/sid.hpp"
#include "ct-helper/admission.hpp"
#include "ct-helper/listener.hpp"
#include "ct-helper/socket_io.hpp"
#include "ct-ipc/records.hpp"
#include "ct-platform/agent_registry.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-proxy/gateway.hpp"
#include "ct-vault/key_slot.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::protocols {
struct ProtocolEnv;
}

namespace ct::helper {

inline constexpr auto kHandshakeTime = std::chrono::seconds(30);
inline constexpr std::size_t kSessionReadChunk = 65536;
inline constexpr std::size_t kSessionLineLimit = 1048575;  // bytes of one line without its LF
inline constexpr std::size_t kSessionRequestPermits = 8;
inline constexpr std::size_t kSessionTaskLimit = 16;

enum class SessionPhase { awaiting_first_message, authenticating, ready };

// What admission hands to the session; owned by it from then on.
struct LocalSessionInputs {
    std::shared_ptr<vault::Vault> vault;
    // The peer's user SID, when admission could read it; it limits who may use the session's
    // gateway.
    std::optional<base::SidBytes> peer_sid;
    std::string owner_sid_text;
    std::optional<remote::RemoteCallerInfo> caller;
    std::shared_ptr<platform::AgentRegistry> agents;
    std::string agent_trust;  // "none" when no agent is connected
    // The vault key held by the owner's agent, which unlocks the session's vault.
    std::shared_ptr<vault::HardwareKeyOps> key;
    // When set, answers each request in place of the operation dispatcher and writes its
    // reply itself (the seam through which tests stand in a slow answerer).
    std::function<boost::asio::awaitable<void>(const ipc::Request&, SessionWriter&)> answer = {};
    // When set, told each gateway the session installs, with the approval notifier the
    // session's command-line form gives its gateway (the seam through which tests act as the
    // gateway's listener).
    std::function<void(const std::shared_ptr<proxy::Gateway>&, const proxy::ApprovalPendingNotifier&)>
        gateway_installed = {};
    // How long after the connection the first line may take.
    std::chrono::steady_clock::duration handshake_time = kHandshakeTime;
    // The helper's HTTPS settings for calls made for a credential; none: such calls fail.
    std::shared_ptr<const protocols::ProtocolEnv> protocols = {};
};

// Runs the session to its end; an error is a session protocol error (never written to the
// client). The session and every task it starts share one strand.
boost::asio::awaitable<ct::base::Status> run_local_session(LocalSocket socket, LocalSessionInputs inputs);

}  // namespace ct::helper
