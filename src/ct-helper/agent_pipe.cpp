#include "ct-helper/agent_pipe.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/paths.hpp"
#include "ct-helper/admission.hpp"
#include "ct-helper/fatal.hpp"
#include "ct-helper/helper_audit.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/startup/startup.hpp"
#include "ct-helper/socket_io.hpp"
#include "ct-ipc/agent_hello.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-platform/launch_thread.hpp"
#include "ct-platform/os/login_session.hpp"
#include "ct-platform/protected_launch.hpp"
#include "ct-platform/signer.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using ct::base::json::Json;

namespace {

constexpr auto kHelloTime = 5s;
constexpr auto kReplyTime = 5s;

// The agent this listener started: its process, the session it runs for, and whether it
// has said hello since it was started.
struct AgentRecord {
    std::optional<platform::ProtectedProcess> process;
    std::optional<std::uint32_t> session;  // set by the first launch: from then on supervised
    std::optional<uid_t> login_uid;        // the requester's, for a session logind does not know
    bool hello = false;

    void end_process() {
        if (process)
            process->terminate();
        process.reset();
        hello = false;
    }
};

bool agent_program_trusted() { return platform::check_installed_binary_trusted(base::paths::agent_program()); }

class AgentPipeHandler final : public PipeHandler {
  public:
    explicit AgentPipeHandler(HandlerContext context) : c_(std::move(context)) {}

    asio::awaitable<void> start() override {
        co_await lock_.lock();
        async::AsyncLockGuard held(lock_);
        if (!agent_program_trusted())
            co_return;
        // Nobody at the console: the owner's ct-agent asks for the agent later.
        const auto session = platform::os::active_console_session();
        if (!session)
            co_return;
        auto launched = co_await launch(*session, std::nullopt);
        if (launched) {
            record_.process = std::move(*launched);
            record_.session = *session;
        }
    }

    asio::awaitable<void> admit(LocalSocket socket) override {
        co_await lock_.lock();
        async::AsyncLockGuard held(lock_);
        co_await serve(std::move(socket));
    }

    asio::awaitable<void> tick() override {
        co_await lock_.lock();
        async::AsyncLockGuard held(lock_);
        co_await supervise();
    }

    void stop() override { record_.end_process(); }

  private:
    asio::awaitable<void> serve(LocalSocket socket) {
        auto peer = SocketPeer::identify(socket.native_handle());
        const AgentAdmission admission = admit_agent(peer ? &*peer : nullptr, c_.owner_sid, installed_checks());
        if (admission.rejection) {
            co_await reject(socket, *admission.rejection);
            co_return;
        }
        if (admission.unsigned_message)
            audit_peer_event("agent-accepted-unsigned", "unsigned accepted: " + *admission.unsigned_message);

        // A read error or the time-out leave the hello empty, which no test below accepts.
        Json hello;
        asio::steady_timer deadline(co_await asio::this_coro::executor, kHelloTime);
        auto read = co_await (platform::read_agent_hello(socket) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (read.index() == 0 && std::get<0>(read))
            hello = std::move(**std::get<0>(read));

        const platform::ProcessIdentity& client = peer->identity();
        if (ipc::is_agent_launch(hello)) {
            co_await launch_request(socket, client);
            co_return;
        }
        if (!record_.process || !record_.process->is_live(client.process_id)) {
            co_await reject(socket, "agent-not-service-child");
            co_return;
        }
        if (!ipc::is_agent_hello(hello)) {
            co_await reject(socket, "bad-hello");
            co_return;
        }
        if (!co_await write_json_line(socket, agent_hello_accepted_reply(), {}, kReplyTime))
            co_return;
        platform::register_agent_connection(*c_.agents, c_.owner_sid_text, std::move(socket),
                                            admission.unsigned_message ? "unsigned" : "signed",
                                            record_.process->session_type());
        record_.hello = true;
        remote_startup_trigger();
    }

    asio::awaitable<void> reject(LocalSocket& socket, const std::string& reason) {
        audit_peer_event("agent-rejected", reason);
        co_await write_json_line(socket, ipc::agent_hello_reply(false, reason), {}, kReplyTime);
    }

    // The owner's ct-agent asks for the serving agent.
    asio::awaitable<void> launch_request(LocalSocket& socket, const platform::ProcessIdentity& client) {
        const Json ok = ipc::agent_hello_reply(true, std::nullopt);
        if (record_.process && record_.process->is_running()) {
            // Still starting, or running and connected: nothing to do.
            if (!record_.hello || c_.agents->has_agent_for(c_.owner_sid_text)) {
                co_await write_json_line(socket, ok, {}, kReplyTime);
                co_return;
            }
        }
        record_.end_process();
        auto launched = co_await launch(client.session_id, client.login_uid);
        if (!launched) {
            audit_peer_event("agent-launch-failed", launched.error().message);
            co_await write_json_line(socket, ipc::agent_hello_reply(false, "agent-launch-failed"), {}, kReplyTime);
            co_return;
        }
        record_.process = std::move(*launched);
        record_.session = client.session_id;
        record_.login_uid = client.login_uid;
        co_await write_json_line(socket, ok, {}, kReplyTime);
    }

    // Every launch runs on the helper's launch thread.
    asio::awaitable<base::Result<platform::ProtectedProcess>> launch(std::uint32_t session,
                                                                      std::optional<uid_t> login_uid) {
        const std::shared_ptr<platform::LaunchThread> launcher = c_.launcher;
        const platform::SidBytes owner_sid = c_.owner_sid;
        const platform::LaunchThread::Launch job = [session, login_uid, owner_sid] {
            return platform::launch_agent(session, owner_sid, login_uid);
        };
        co_return co_await launcher->run(job);
    }

    // A tick: start the agent again when the one started here has ended, or said hello and
    // then lost its connection.
    asio::awaitable<void> supervise() {
        if (!record_.session)
            co_return;
        if (record_.process && record_.process->is_running() &&
            !(record_.hello && !c_.agents->has_agent_for(c_.owner_sid_text)))
            co_return;
        if (!agent_program_trusted())
            co_return;
        record_.end_process();
        auto launched = co_await launch(*record_.session, record_.login_uid);
        if (launched)
            record_.process = std::move(*launched);
    }

    // Remote approval starts once its vault exists and the owner's agent can unlock it. The
    // start-up may ask this agent for its key, so it runs as a task of its own rather than
    // holding up the listener that serves the agent.
    void remote_startup_trigger() {
        auto context = remote::remote_startup_context();
        if (!context)
            return;
        c_.tasks->spawn(c_.pool, start_remote_when_present(std::move(context)));
    }

    static asio::awaitable<void> start_remote_when_present(std::shared_ptr<remote::RemoteHostState> host) {
        const auto started = co_await remote::check_vault_present_for_remote(std::move(host));
        // Another hello's start-up may have won the race: nothing failed then.
        if (!started && started.error().code != std::optional<std::string>("remote_already_initialized"))
            write_stderr_line("corsanth: remote startup failed: " + started.error().message);
    }

    HandlerContext c_;
    async::AsyncLock lock_;  // the record is the listener's: connections and ticks take turns
    AgentRecord record_;
};

}  // namespace

Json agent_hello_accepted_reply() {
    Json reply = ipc::agent_hello_reply(true, std::nullopt);
    if (auto device_id = remote::helper_device_id())
        reply["device_id"] = ct::base::json::String(device_id->data(), device_id->size());
    return reply;
}

std::unique_ptr<PipeHandler> make_agent_pipe_handler(HandlerContext context) {
    return std::make_unique<AgentPipeHandler>(std::move(context));
}

}  // namespace ct::helper
