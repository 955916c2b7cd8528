#include "ct-agent/agent_link.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-agent/agent_frame.hpp"
#include "ct-agent/agent_protocol.hpp"
#include "ct-agent/hello_operations.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/paths.hpp"

namespace ct::agent {
namespace asio = boost::asio;
using base::json::Json;
using base::json::JsonBox;

namespace {

enum class ConnectionEnd { lost, not_allowed_user };

// The loop's fixed parts, with the defaults filled in.
struct LinkContext {
    asio::any_io_executor strand;
    async::BlockingLane* blocking = nullptr;
    platform::PipeConnector connect;
    std::shared_ptr<AgentClock> clock;
    std::shared_ptr<const RequestHandlers> handlers;
    PresenceFactory presence;
    platform::SidBytes user_sid;
};

// What lives exactly as long as one connection.
struct ConnectionState {
    ConnectionState() = default;
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;
    ~ConnectionState() { stop_reporter(); }

    void stop_reporter() {
        if (reporter)
            reporter->abort();
        reporter.reset();
    }
    void start_reporter(const LinkContext& link, const std::string& device_id) {
        stop_reporter();
        reporter = PresenceReporter::start(link.strand, *link.blocking, link.presence, link.user_sid, device_id);
    }

    std::shared_ptr<PresenceReporter> reporter;
    std::optional<vault::EnclaveMetadata> vault_key;
    RemoteDialogTable table;
};

// The reply line and payload of one request; nothing when the connection must be dropped
// without a reply.
struct Answer {
    JsonBox reply;
    std::optional<base::SecretBuffer> payload;
};

asio::awaitable<RequestOutcome> run_request(const LinkContext& link, ConnectionState& state,
                                            const std::shared_ptr<const JsonBox>& request, std::uint64_t id) {
    const RemoteCheck check = link.handlers->remote_precheck(state.table, **request, link.clock->unix_seconds());
    // The worker holds its own references: it may outlive this task when the runtime ends.
    auto outcome = std::make_shared<std::optional<RequestOutcome>>();
    // A handler that throws leaves no outcome.
    const std::function<void()> work = [outcome, handlers = link.handlers, request, check, id,
                                        vault_key = state.vault_key] {
        try {
            outcome->emplace(dispatch_agent_request(*handlers, **request, check, id, vault_key));
        } catch (...) {
        }
    };
    const bool ran = co_await link.blocking->run(work, async::LaneWork::read, true);
    if (!ran || !*outcome)
        co_return RequestOutcome{JsonBox(worker_unavailable_reply(id)), std::nullopt, std::nullopt};
    co_return std::move(**outcome);
}

// One request, answered; nothing when the connection has to be dropped.
asio::awaitable<std::optional<Answer>> answer_request(const LinkContext& link, ConnectionState& state,
                                                      const std::shared_ptr<const JsonBox>& request) {
    const Json& header = **request;
    const std::uint64_t id = current_request_id(header);
    const auto op = base::json::text_member(header, "op");
    if (op == "remote_identity") {
        const auto device_id = identity_device_id(header);
        if (device_id)
            state.start_reporter(link, *device_id);
        co_return Answer{JsonBox(identity_reply(id, device_id.has_value())), std::nullopt};
    }

    const bool enclave = op == "enclave";
    RequestOutcome outcome = co_await run_request(link, state, request, id);
    if (outcome.vault_key)
        state.vault_key = std::move(outcome.vault_key);
    if (enclave && !is_ok_true(*outcome.reply))
        state.vault_key.reset();
    if (outcome.payload && (outcome.payload->empty() || outcome.payload->size() > kPayloadLimit))
        co_return std::nullopt;
    co_return Answer{std::move(outcome.reply), std::move(outcome.payload)};
}

// Hello, then requests until the connection breaks. `delay` goes back to 1 s once a hello
// is accepted.
asio::awaitable<ConnectionEnd> serve_connection(const LinkContext& link, platform::PipeConnection& connection,
                                                std::chrono::nanoseconds& delay) {
    const auto hello = co_await exchange_agent_hello(connection);
    if (!hello)
        co_return ConnectionEnd::lost;
    const HelloVerdict verdict = judge_hello_reply(**hello);
    if (verdict == HelloVerdict::not_allowed_user)
        co_return ConnectionEnd::not_allowed_user;
    if (verdict == HelloVerdict::refused)
        co_return ConnectionEnd::lost;

    delay = kFirstBackoff;
    ConnectionState state;
    if (const auto device_id = hello_device_id(**hello))
        state.start_reporter(link, *device_id);

    for (;;) {
        auto frame = co_await read_agent_frame(connection, kServeFrameTexts);
        if (!frame)
            co_return ConnectionEnd::lost;
        const auto request = std::make_shared<const JsonBox>(std::move(*frame));
        const auto answer = co_await answer_request(link, state, request);
        if (!answer)
            co_return ConnectionEnd::lost;
        const base::SecretBuffer* payload = answer->payload ? &*answer->payload : nullptr;
        const base::Status written = co_await write_agent_reply(connection, *answer->reply, payload);
        if (!written)
            co_return ConnectionEnd::lost;
    }
}

}  // namespace

platform::PipeConnector agent_socket_connector() {
    return [] { return platform::connect_helper_pipe(base::paths::agent_socket()); };
}

asio::awaitable<base::Result<JsonBox>> exchange_agent_hello(platform::PipeConnection& connection) {
    co_return co_await exchange_first_line(connection, kHelloLine, kHelloLimit, kServeFrameTexts);
}

asio::awaitable<void> run_agent_link(async::BlockingLane& blocking, const AgentLinkOptions& options) {
    const IdentitySource identity = identity_or_own(options.identity);
    const CheckedUser user = check_agent_user(identity());
    if (user.check != UserCheck::passed)
        co_return;

    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    const LinkContext link{strand,
                           &blocking,
                           options.connect ? options.connect : agent_socket_connector(),
                           options.clock ? options.clock : system_clock(),
                           options.handlers ? options.handlers
                                            : std::make_shared<const RequestHandlers>(agent_request_handlers()),
                           options.presence ? options.presence : reported_presence(),
                           user.sid};
    std::chrono::nanoseconds delay = kFirstBackoff;
    for (;;) {
        {
            auto connection = co_await link.connect();
            if (connection) {
                const ConnectionEnd end = co_await serve_connection(link, *connection, delay);
                if (end == ConnectionEnd::not_allowed_user)
                    co_return;
            }
        }
        co_await link.clock->sleep_for(delay);
        delay = next_backoff(delay);
    }
}

}  // namespace ct::agent
