#include "ct-helper/run_helper.hpp"

#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-base/paths.hpp"
#include "ct-helper/agent_pipe.hpp"
#include "ct-helper/fatal.hpp"
#include "ct-helper/listener.hpp"
#include "ct-helper/pipe_handlers.hpp"
#include "ct-helper/protocol_env.hpp"
#include "ct-helper/startup.hpp"
#include "ct-platform/pcp_device_key.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Connection permits per listener.
constexpr std::size_t kHelperPermits = 32;
constexpr std::size_t kAgentPermits = 4;  // the agent socket serves its connections inline
constexpr std::size_t kMcpPermits = 32;
constexpr std::size_t kRelayPermits = 32;

struct Listeners {
    const HelperStartup& startup;
    std::shared_ptr<ShutdownSignal> shutdown;
    std::shared_ptr<platform::LaunchThread> launcher;
    asio::any_io_executor pool;
    std::optional<uid_t> owner_uid;
    std::shared_ptr<const protocols::ProtocolEnv> protocols;

    HandlerContext context(std::size_t permits, std::shared_ptr<async::TaskSet> tasks) const {
        HandlerContext out{startup.owner_sid,
                           platform::convert_sid_to_string(startup.owner_sid).value_or(""),
                           startup.agents,
                           launcher,
                           pool,
                           std::move(tasks),
                           ListenerCells::create(permits)};
        out.protocols = protocols;
        out.stop = shutdown;
        return out;
    }

    ListenerSetup setup(std::filesystem::path socket, std::optional<uid_t> client, std::shared_ptr<async::TaskSet> tasks,
                        std::shared_ptr<SessionRegistry> sessions = nullptr) const {
        return ListenerSetup{std::move(socket), client, shutdown, std::move(tasks), std::move(sessions)};
    }

    // Each listener runs on a strand of its own: its accept loop, its tick and the
    // connections it handles inline never run at the same time.
    asio::awaitable<void> on_strand(asio::awaitable<void> listener) const {
        co_await asio::co_spawn(asio::make_strand(pool), std::move(listener), asio::use_awaitable);
    }

    // Arguments of the listener coroutine are named objects, never temporaries of the
    // co_await expression (which this compiler may destroy twice).
    asio::awaitable<void> helper() const {
        auto tasks = async::TaskSet::create();
        const SessionBook book = SessionBook::create();
        ListenerSetup listener = setup(base::paths::helper_socket(), owner_uid, tasks, book.registry);
        HandlerContext handler_context = context(kHelperPermits, tasks);
        handler_context.sessions = book;
        auto handler = make_helper_pipe_handler(std::move(handler_context));
        co_await run_listener(std::move(listener), std::move(handler));
    }

    asio::awaitable<void> agent() const {
        auto tasks = async::TaskSet::create();
        ListenerSetup listener = setup(base::paths::agent_socket(), owner_uid, tasks);
        auto handler = make_agent_pipe_handler(context(kAgentPermits, tasks));
        co_await run_listener(std::move(listener), std::move(handler));
    }

    asio::awaitable<void> mcp() const {
        auto tasks = async::TaskSet::create();
        ListenerSetup listener = setup(base::paths::mcp_socket(), owner_uid, tasks);
        auto handler = make_mcp_pipe_handler(context(kMcpPermits, tasks));
        co_await run_listener(std::move(listener), std::move(handler));
    }

    // Without the relay client's account there is nobody to serve: no socket at all.
    asio::awaitable<void> relay() const {
        auto relay_sid = lookup_service_account_sid(kRelayServiceAccount);
        if (!relay_sid)
            co_return;
        auto tasks = async::TaskSet::create();
        const std::optional<uid_t> relay_uid = platform::uid_of_user_sid(*relay_sid);
        ListenerSetup listener = setup(base::paths::relay_socket(), relay_uid, tasks);
        auto handler = make_relay_pipe_handler(context(kRelayPermits, tasks), std::move(*relay_sid));
        co_await run_listener(std::move(listener), std::move(handler));
    }
};

}  // namespace

asio::awaitable<void> run_helper(std::shared_ptr<ShutdownSignal> shutdown) {
    // Before any socket exists: the installation, the data folder, the owner and the
    // helper's own identity. What start-up builds lives as long as the helper.
    auto started = run_startup_checks();
    if (!started)
        fatal_exit(started.error().message);
    const HelperStartup startup = std::move(started).value();
    // The clock, sleeper and HTTPS settings every outbound request of the helper uses.
    auto protocols = build_helper_protocol_env([](const char* name) -> const char* { return std::getenv(name); });
    if (!protocols)
        fatal_exit(protocols.error().message);

    // No co_await inside the initializer: this compiler may then destroy its parts twice.
    const asio::any_io_executor pool = co_await asio::this_coro::executor;
    // Before any listener: the remote engine's device keys, the strong one through the
    // owner's agent on this runtime, the others in the machine's TPM.
    startup.remote->device_keys = platform::make_device_key_factory(
        platform::AgentKeyLink{startup.remote->key_access.agents, startup.remote->key_access.owner_sid, pool},
        platform::os::machine_tpm_store());
    // The installed remote runtime's tasks run on this runtime too.
    if (const auto* context_executor = pool.target<asio::io_context::executor_type>())
        startup.remote->tasks.executor = *context_executor;
    // The launch thread starts with the listeners and stays until the helper ends: the
    // programs it started end with it.
    auto launcher = std::make_shared<platform::LaunchThread>();
    const Listeners listeners{startup,           std::move(shutdown), launcher, pool,
                              platform::uid_of_user_sid(startup.owner_sid), std::move(*protocols)};
    co_await (listeners.on_strand(listeners.helper()) && listeners.on_strand(listeners.agent()) &&
              listeners.on_strand(listeners.mcp()) && listeners.on_strand(listeners.relay()));
    // The registry outlives the runtime (the remote start-up context keeps it); the agents'
    // connections must not.
    startup.agents->close_all("agent disconnected");
}

}  // namespace ct::helper
