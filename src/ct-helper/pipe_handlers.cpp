#include "ct-helper/pipe_handlers.hpp"

#include <fcntl.h>


#include "ct-base/paths.hpp"
#include "ct-helper/admission.hpp"
#include "ct-helper/connection_tasks.hpp"
#include "ct-helper/helper_audit.hpp"
#include "ct-helper/local_session.hpp"
#include "ct-helper/mcp_broker.hpp"
#include "ct-helper/os/pipe_socket.hpp"
#include "ct-helper/remote/remote_session.hpp"
#include "ct-helper/router.hpp"
#include "ct-platform/agent_enclave.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::helper {

namespace asio = boost::asio;

namespace {

std::optional<remote::RemoteCallerInfo> caller_of(const PeerFacts& peer, const platform::SidBytes& owner) {
    auto info = classify_helper_caller(peer, owner, installed_checks());
    if (!info)
        return std::nullopt;
    return *info;
}

class HelperPipeHandler final : public PipeHandler {
  public:
    explicit HelperPipeHandler(HandlerContext context) : c_(std::move(context)) {}

    asio::awaitable<void> admit(LocalSocket socket) override {
        auto peer = SocketPeer::identify(socket.native_handle());
        switch (route_helper_client(peer ? &peer->identity() : nullptr, c_.owner_sid)) {
            case HelperRoute::identify_failed:
                audit_peer_event("peer-rejected", "peer-identify-failed");
                co_return;
            case HelperRoute::not_the_owner:
                audit_peer_event("peer-rejected", "not-the-owner");
                co_return;
            case HelperRoute::router: {
                // The permit comes before the caller kind is worked out.
                auto permit = c_.cells.connections->try_acquire();
                if (!permit)
                    co_return;
                RouterInput input{is_installed_cli(*peer, installed_checks()), caller_of(*peer, c_.owner_sid),
                                  c_.owner_sid_text, c_.cells.active_sessions, c_.agents};
                c_.tasks->spawn(c_.pool, router_task(std::move(*permit),
                                                     route_elevated_connection(std::move(socket), std::move(input))));
                co_return;
            }
            case HelperRoute::local_session: {
                auto permit = c_.cells.connections->try_acquire();
                if (!permit)
                    co_return;
                auto caller = caller_of(*peer, c_.owner_sid);
                auto vault = std::make_shared<vault::Vault>(vault::build_data_dir_paths(base::paths::data_dir()));
                if (!vault::ensure_secure_data_dir(*vault))
                    co_return;
                // A second descriptor lets the listener's shutdown wake the session's read.
                base::UniqueFd duplicate(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0));
                if (!duplicate)
                    co_return;
                LocalSessionInputs inputs{std::move(vault), peer->identity().sid, c_.owner_sid_text, caller, c_.agents,
                                          c_.agents ? c_.agents->agent_trust_status() : std::string("none"),
                                          std::make_shared<platform::AgentHardwareKey>(c_.agents, c_.owner_sid_text, c_.pool)};
                inputs.protocols = c_.protocols;
                c_.tasks->spawn(c_.pool, session_task(c_.cells, c_.sessions, std::move(*permit), std::move(duplicate),
                                                      run_local_session(std::move(socket), std::move(inputs))));
                co_return;
            }
        }
    }

  private:
    HandlerContext c_;
};

class McpPipeHandler final : public PipeHandler {
  public:
    explicit McpPipeHandler(HandlerContext context) : c_(std::move(context)) {}

    asio::awaitable<void> admit(LocalSocket socket) override {
        auto peer = SocketPeer::identify(socket.native_handle());
        if (!peer || !platform::sids_equal(peer->identity().sid, c_.owner_sid)) {
            audit_peer_event("peer-rejected", "MCP launcher is not the owner");
            co_return;
        }
        auto permit = c_.cells.connections->try_acquire();
        if (!permit)
            co_return;
        McpLaunch launch{std::move(socket), std::move(*permit), c_.owner_sid, c_.stop,
                         std::make_shared<SocketPeer>(std::move(*peer))};
        c_.tasks->spawn(c_.pool, serve_mcp_launch(std::move(launch), McpLaunchServices::installed(c_.launcher)));
    }

    // A helper that ended without its teardown can leave worker sockets behind.
    asio::awaitable<void> start() override {
        os::remove_stale_sockets(base::paths::run_dir(), kWorkerSocketPrefix);
        co_return;
    }

  private:
    HandlerContext c_;
};

class RelayPipeHandler final : public PipeHandler {
  public:
    RelayPipeHandler(HandlerContext context, platform::SidBytes relay_sid)
        : c_(std::move(context)), relay_sid_(std::move(relay_sid)) {}

    asio::awaitable<void> admit(LocalSocket socket) override {
        // Refusals here are silent: no audit line, no reply.
        auto peer = SocketPeer::identify(socket.native_handle());
        if (!peer)
            co_return;
        auto caller = check_relay_caller(*peer, relay_sid_, installed_checks());
        if (!caller)
            co_return;
        auto permit = c_.cells.connections->try_acquire();
        if (!permit)
            co_return;
        c_.tasks->spawn(c_.pool, router_task(std::move(*permit), serve(std::move(socket), *caller)));
    }

  private:
    // The session records its own refusals and gives the permit back when it ends.
    static asio::awaitable<void> serve(LocalSocket socket, remote::RemoteCallerInfo caller) {
        (void)co_await serve_remote_session(std::move(socket), remote::remote_runtime_handle(), caller, {});
    }

    HandlerContext c_;
    platform::SidBytes relay_sid_;
};

}  // namespace

std::unique_ptr<PipeHandler> make_helper_pipe_handler(HandlerContext context) {
    return std::make_unique<HelperPipeHandler>(std::move(context));
}

std::unique_ptr<PipeHandler> make_mcp_pipe_handler(HandlerContext context) {
    return std::make_unique<McpPipeHandler>(std::move(context));
}

std::unique_ptr<PipeHandler> make_relay_pipe_handler(HandlerContext context, platform::SidBytes relay_sid) {
    return std::make_unique<RelayPipeHandler>(std::move(context), std::move(relay_sid));
}

}  // namespace ct::helper
