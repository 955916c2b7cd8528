/*
 * Takes the worker process from a channel name to a running MCP server. worker_handshake exchanges
 * one line each way with the helper and applies the Context it receives to the process;
 * serve_worker then reads the TTL back from the environment, builds the session, router and
 * connection, and serves. The hand-shake has to come first, or the session would get whatever
 * lifetime the process inherited. Once serving ends, the session is locked, its run files are
 * removed and the process exits.
 */
#include "ct-mcp/worker.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/paths.hpp"
#include "ct-i18n/language.hpp"
#include "ct-base/os/write_all.hpp"
#include "ct-mcp/approval_wait.hpp"
#include "ct-mcp/budgets.hpp"
#include "ct-mcp/held_requests.hpp"
#include "ct-mcp/mcp/connection.hpp"
#include "ct-mcp/router.hpp"
#include "ct-mcp/run_files.hpp"
#include "ct-mcp/server.hpp"
#include "ct-mcp/unlock.hpp"

namespace ct::mcp {
namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Status;
using ct::platform::PipeConnection;

asio::awaitable<LaunchOutcome> worker_handshake(const std::string& channel, const WorkerOptions& options) {
    std::filesystem::path socket;
    // The name is mapped only when no connector was given; one that maps to no socket fails before
    // any connection is tried.
    if (!options.connect && !ct::base::paths::pipe_name_to_socket(channel, socket))
        co_return LaunchOutcome::failure(Error::invalid(std::string(kInvalidWorkerChannel)));
    const ct::platform::PipeConnector connect = options.connect ? options.connect : [socket] {
        return ct::platform::connect_helper_pipe(socket);
    };
    auto connected = co_await connect();
    if (!connected)
        co_return LaunchOutcome::failure(std::move(connected).error());

    const ct::platform::WorkerHello hello{std::string(ct::platform::kWorkerHelloOp), ct::platform::kMcpProtocol};
    const ct::base::json::Json line = ct::platform::worker_hello_json(hello);
    auto sent = co_await ct::platform::send_worker_hello(*connected, line);
    if (!sent)
        co_return LaunchOutcome::failure(std::move(sent).error());
    auto reply = co_await ct::platform::read_worker_hello(*connected, options.ready_limit);
    if (!reply)
        co_return LaunchOutcome::failure(std::move(reply).error());
    auto ready = ct::platform::parse_ready_line(*reply);
    if (!ready)
        co_return LaunchOutcome::failure(Error::invalid(std::string(kInvalidWorkerReply)));
    // The helper has checked the Context already; the worker does not take it on trust.
    if (!ready->ok || !ct::platform::validate_launch_context(ready->context))
        co_return LaunchOutcome::failure(Error::invalid(std::string(kWorkerRejected)));
    if (auto applied = apply_worker_context(ready->context); !applied)
        co_return LaunchOutcome::failure(std::move(applied).error());
    // The connection leaves this coroutine only here; on every failure above it is dropped along
    // with the local that holds it.
    co_return LaunchOutcome::serving(std::move(*connected));
}

Status apply_worker_context(const ct::platform::Context& context) {
    if (::chdir(context.cwd.c_str()) != 0)
        return os_error(errno);
    // Passed on as text because serve_worker reads the variable and puts it through
    // parse_session_ttl.
    const std::string ttl = std::to_string(context.ttl_minutes);
    ::setenv(std::string(ct::platform::kSessionTtlVariable).c_str(), ttl.c_str(), 1);
    ::setenv(std::string(kLanguageName).c_str(), context.lang.c_str(), 1);
    // Without a grant mode the variable is removed, so that an inherited value cannot pass for one
    // the Context gave.
    if (context.grant_mode)
        ::setenv(std::string(kGrantModeName).c_str(), context.grant_mode->c_str(), 1);
    else
        ::unsetenv(std::string(kGrantModeName).c_str());
    // A language decided before this point must not stay.
    ct::i18n::set_language(context.lang);
    return ct::base::ok_status();
}

std::shared_ptr<layer::LineTransport> make_worker_transport(PipeConnection& channel) {
    // The caller's channel is left moved-from, so all further traffic has to go through the
    // transport.
    return std::make_shared<layer::LineTransport>(std::move(channel));
}

void finish_worker_session(Session& session) {
    lock_session(session);
    // This does not wait for a time set through keep_run_files_until: the process is about to end,
    // and a pending removal would never run.
    remove_private_run_files();
}

asio::awaitable<Status> serve_worker(PipeConnection& channel) {
    cleanup_stale_run_files();
    // TLS needs no process-wide provider here: OpenSSL initialises itself on first use.
    const char* ttl_text = std::getenv(std::string(ct::platform::kSessionTtlVariable).c_str());
    // A null from getenv must not reach string_view, which would read through it; an unset
    // variable goes to the parser as no value.
    const std::optional<std::string_view> ttl_value =
        ttl_text != nullptr ? std::optional<std::string_view>(ttl_text) : std::nullopt;
    auto ttl = ct::platform::parse_session_ttl(ttl_value);
    if (!ttl)
        co_return std::move(ttl).error();
    auto budgets = load_runtime_budgets();
    if (!budgets)
        co_return std::move(budgets).error();
    SessionOptions options;
    options.hooks = approval_reader_hooks();
    auto session = create_session(*ttl, std::move(*budgets), std::move(options));
    if (!session)
        co_return std::move(session).error();
    auto handler = build_tool_router(*session);
    if (!handler)
        co_return std::move(handler).error();

    auto server = std::make_shared<McpServer>(*handler);
    auto connection = std::make_shared<layer::Connection>(make_worker_transport(channel), server);
    auto started = co_await connection->start();
    if (!started)
        co_return started;
    Status served = ct::base::ok_status();
    // An exception from serving is turned into a failure so that the closing steps below still
    // run; otherwise the lock and the file removal would be skipped.
    try {
        served = co_await connection->serve();
    } catch (const std::exception& e) {
        served = Error::other(e.what());
    }
    // A failure is only written to standard error; the ending and the exit status are the same as
    // without one.
    if (!served)
        (void)ct::base::os::write_all(STDERR_FILENO, std::string(kMessagePrefix) + served.error().message + "\n");

    // _exit runs no destructors or exit handlers, so whatever must happen at the end is done
    // explicitly here, with held requests reported before the lock closes the helper connection.
    co_await report_held_at_end(*session);
    finish_worker_session(**session);
    ::_exit(0);
}

}  // namespace ct::mcp
