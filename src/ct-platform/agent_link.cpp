#include "ct-platform/agent_link.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/result.hpp"
#include "ct-i18n/language.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-async/line_reader.hpp"

namespace ct::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::Error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;

namespace {

using ct::async::use_tuple;
constexpr std::size_t kReadChunk = 8192;

using Outcome = std::shared_ptr<Result<AgentReply>>;
// One reply slot per request in flight: the reply reader (or a closing connection) puts the
// outcome in, the requester takes it out. Only one receive is ever waiting on a slot, so an
// outcome can only go to its requester (or be dropped, wiping its payload, once the
// requester has gone).
using ReplySlot = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

void put(ReplySlot& slot, Result<AgentReply> outcome) {
    (void)slot.try_send(boost::system::error_code{}, std::make_shared<Result<AgentReply>>(std::move(outcome)));
}

Error disconnected() { return Error::other("agent disconnected"); }

bool blank(const SecretBuffer& line) {
    for (std::uint8_t c : line.span())
        if (c != ' ' && c != '\t' && c != '\r' && c != '\f')
            return false;
    return true;
}

}  // namespace

struct AgentConnection::Impl {
    explicit Impl(AgentSocket socket) : read_half(std::move(socket)) {}

    // Read only by the reply reader; shut down (never closed) by close() from any thread,
    // so its descriptor stays this connection's until the connection goes.
    AgentSocket read_half;
    async::AsyncLock writer;
    std::unique_ptr<AgentSocket> write_half;  // under `writer`; gone once closed or poisoned
    std::mutex pending_mutex;
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;
    std::atomic<std::uint64_t> next_id{1};
    std::atomic<bool> closed{false};

    // False once the connection is closed: nobody would ever answer.
    bool add_pending(std::uint64_t id, std::shared_ptr<ReplySlot> slot) {
        std::lock_guard lock(pending_mutex);
        if (closed)
            return false;
        pending[id] = std::move(slot);
        return true;
    }
    void remove_pending(std::uint64_t id) {
        std::lock_guard lock(pending_mutex);
        pending.erase(id);
    }
    // Hands a reply to the request waiting for its number; nobody waiting drops it (the
    // payload is wiped with it).
    void deliver(AgentReply reply) {
        const Json& object = *reply.reply;
        if (!object.is_object())
            return;
        const auto id_member = object.find("id");
        if (id_member == object.end())
            return;
        const auto id = ct::base::json::read_unsigned(*id_member);
        if (!id)
            return;
        std::shared_ptr<ReplySlot> slot;
        {
            std::lock_guard lock(pending_mutex);
            const auto it = pending.find(*id);
            if (it == pending.end())
                return;
            slot = std::move(it->second);
            pending.erase(it);
        }
        put(*slot, std::move(reply));
    }
};

namespace {

// The next reply line (without its LF) into `line`; the text to end the connection with on
// failure. Reading ahead is safe here: the reply reader owns the read half, so bytes after a
// line are simply the next line or the payload.
asio::awaitable<std::optional<std::string>> read_reply_line(async::LineReader& reader, SecretBuffer& line) {
    std::optional<std::string> ending;
    for (;;) {
        const async::LineReader::Next next = reader.next(line);
        if (next == async::LineReader::Next::line)
            break;
        if (next == async::LineReader::Next::too_long) {
            ending = "agent reply line too large";
            break;
        }
        const async::LineReader::Read read = co_await reader.read_more();
        if (read == async::LineReader::Read::failed) {
            ending = "agent read failed: " + reader.error().message();
            break;
        }
        if (read != async::LineReader::Read::data) {
            ending = "agent disconnected";
            break;
        }
    }
    co_return ending;
}

// Why a reply that announces a payload cannot be read, or nothing.
std::optional<std::string> payload_header_fault(const Json& reply, std::size_t& length) {
    const auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
        const auto error = reply.find("error");
        if (error != reply.end() && error->is_string())
            return ct::base::json::to_std(error->get_ref<const String&>());
        return std::string("enclave request failed");
    }
    const auto len = ct::base::json::read_unsigned(reply.at("len"), kAgentPayloadLimit);
    if (!len || *len == 0)
        return std::string("invalid enclave payload length");
    length = static_cast<std::size_t>(*len);
    return std::nullopt;
}

// Runs until the connection ends, then closes it with the reason.
asio::awaitable<void> reply_reader(std::shared_ptr<AgentConnection> connection, AgentConnection::Impl& impl) {
    async::LineReader reader(impl.read_half, kAgentLineLimit, kReadChunk);
    SecretBuffer line;
    std::string ending;
    for (;;) {
        if (auto failed = co_await read_reply_line(reader, line)) {
            ending = std::move(*failed);
            break;
        }
        if (blank(line))
            continue;
        auto parsed = ct::base::json::parse(line.view());
        line.wipe();
        if (!parsed) {
            ending = "invalid agent reply JSON";
            break;
        }
        AgentReply reply{JsonBox(parsed->release()), std::nullopt};
        if (!reply.reply->is_object() || !reply.reply->contains("len")) {
            impl.deliver(std::move(reply));
            continue;
        }
        std::size_t length = 0;
        if (auto fault = payload_header_fault(*reply.reply, length)) {
            ending = std::move(*fault);
            break;
        }
        SecretBuffer payload(length);
        if (co_await reader.read_exact(payload.span()) != async::LineReader::Read::data) {
            ending = "truncated enclave payload";
            break;
        }
        reply.payload = std::move(payload);
        impl.deliver(std::move(reply));
    }
    connection->close(ending);
}

// Closes the connection unless disarmed: a request line or payload that was not written
// whole leaves the agent's reader out of step with the helper.
class PoisonOnExit {
  public:
    explicit PoisonOnExit(AgentConnection& connection, AgentConnection::Impl& impl)
        : connection_(connection), impl_(impl) {}
    PoisonOnExit(const PoisonOnExit&) = delete;
    PoisonOnExit& operator=(const PoisonOnExit&) = delete;
    ~PoisonOnExit() {
        if (!armed_)
            return;
        impl_.write_half.reset();  // the writer lock is held here
        connection_.close("agent write cancelled or failed");
    }
    void disarm() { armed_ = false; }

  private:
    AgentConnection& connection_;
    AgentConnection::Impl& impl_;
    bool armed_ = true;
};

asio::awaitable<Result<AgentReply>> take_reply(ReplySlot& slot) {
    auto [ec, outcome] = co_await slot.async_receive(use_tuple);
    if (ec || !outcome)
        co_return disconnected();
    co_return std::move(*outcome);
}

asio::awaitable<Result<AgentReply>> write_and_await(std::shared_ptr<AgentConnection> connection,
                                                    AgentConnection::Impl& impl, String line,
                                                    std::span<const std::uint8_t> raw_input,
                                                    std::shared_ptr<ReplySlot> slot) {
    co_await impl.writer.lock();
    async::AsyncLockGuard held(impl.writer);
    if (impl.closed || !impl.write_half)
        co_return disconnected();
    PoisonOnExit poison(*connection, impl);

    // Lines and inputs fit the socket's buffer, so a write completes without the agent
    // reading; an agent that stops reading meets the time-out, which poisons the connection.
    if (auto [ec, n] = co_await asio::async_write(*impl.write_half, asio::buffer(line.data(), line.size()), use_tuple);
        ec)
        co_return Error::os(ec.value(), "cannot write to the agent: " + ec.message());
    if (!raw_input.empty()) {
        if (auto [ec, n] = co_await asio::async_write(*impl.write_half,
                                                      asio::buffer(raw_input.data(), raw_input.size()), use_tuple);
            ec)
            co_return Error::other("cannot write device-key input to the agent");
    }
    poison.disarm();
    held.unlock();
    co_return co_await take_reply(*slot);
}

}  // namespace

AgentConnection::AgentConnection() = default;
AgentConnection::~AgentConnection() = default;

std::shared_ptr<AgentConnection> AgentConnection::start(AgentSocket socket) {
    auto executor = socket.get_executor();
    std::shared_ptr<AgentConnection> connection(new AgentConnection());
    const int write_fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    connection->impl_ = std::make_unique<Impl>(std::move(socket));
    if (write_fd >= 0) {
        boost::system::error_code ec;
        auto half = std::make_unique<AgentSocket>(executor);
        half->assign(asio::local::stream_protocol(), write_fd, ec);
        if (!ec)
            connection->impl_->write_half = std::move(half);
        else
            ::close(write_fd);
    }
    asio::co_spawn(executor, reply_reader(connection, *connection->impl_), asio::detached);
    return connection;
}

bool AgentConnection::closed() const noexcept { return impl_->closed.load(); }

void AgentConnection::close(const std::string& message) {
    // Closed and the pending requests taken in one step, so that neither the reply reader
    // ending on the shutdown below nor a request registering now can slip in between.
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> taken;
    {
        std::lock_guard lock(impl_->pending_mutex);
        impl_->closed = true;
        taken.swap(impl_->pending);
    }
    // Wakes the reply reader, which ends; harmless when it is the caller.
    (void)::shutdown(impl_->read_half.native_handle(), SHUT_RDWR);
    // A request that is writing keeps the write half and fails on its own.
    if (impl_->writer.try_lock()) {
        impl_->write_half.reset();
        impl_->writer.unlock();
    }
    for (auto& [id, slot] : taken)
        put(*slot, Error::other(message));
}

asio::awaitable<Result<AgentReply>> AgentConnection::send(JsonBox request, std::chrono::steady_clock::duration timeout,
                                                          std::span<const std::uint8_t> raw_input) {
    auto self = shared_from_this();
    if (impl_->closed)
        co_return disconnected();
    if (!request->is_object())
        co_return Error::invalid("an agent request is a JSON object");
    const std::uint64_t id = impl_->next_id.fetch_add(1);
    (*request)["id"] = id;
    String line = ct::base::json::write_compact(*request);
    line.push_back('\n');

    auto executor = co_await asio::this_coro::executor;
    auto slot = std::make_shared<ReplySlot>(executor, 1);
    if (!impl_->add_pending(id, slot))
        co_return disconnected();
    Result<AgentReply> result = Error::other("agent request line too large");
    if (line.size() <= kAgentLineLimit) {
        asio::steady_timer timer(executor, timeout);
        auto outcome =
            co_await (write_and_await(self, *impl_, std::move(line), raw_input, slot) || timer.async_wait(use_tuple));
        if (outcome.index() == 0)
            result = std::move(std::get<0>(outcome));
        else
            result = Error::other("agent request timed out");
    }
    impl_->remove_pending(id);
    slot->close();
    co_return result;
}

std::shared_ptr<AgentConnection> register_agent_connection(AgentRegistry& registry, const std::string& user_key,
                                                           AgentSocket socket, std::string trust,
                                                           std::string session_type) {
    auto connection = AgentConnection::start(std::move(socket));
    registry.store(user_key, connection, std::move(trust), std::move(session_type));
    return connection;
}

bool runs_in_runtime_thread(const asio::any_io_executor& runtime) {
    if (const auto* context = runtime.target<asio::io_context::executor_type>())
        return context->running_in_this_thread();
    if (const auto* strand = runtime.target<asio::strand<asio::io_context::executor_type>>())
        return strand->get_inner_executor().running_in_this_thread();
    if (const auto* pool = runtime.target<asio::thread_pool::executor_type>())
        return pool->running_in_this_thread();
    return false;
}

void spawn_on_runtime(const asio::any_io_executor& runtime, asio::awaitable<void> task) {
    asio::co_spawn(runtime, std::move(task), asio::detached);
}

asio::awaitable<Result<JsonBox>> read_agent_hello(AgentSocket& socket) {
    // A chunk of one byte: what follows the hello belongs to the link started after it.
    async::LineReader reader(socket, kAgentLineLimit, 1);
    SecretBuffer line;
    for (;;) {
        const async::LineReader::Next next = reader.next(line);
        if (next == async::LineReader::Next::line)
            break;
        if (next == async::LineReader::Next::too_long)
            co_return Error::other("agent hello too large");
        const async::LineReader::Read read = co_await reader.read_more();
        if (read == async::LineReader::Read::end)
            co_return Error::os(reader.error().value(), "unexpected end of file");
        if (read != async::LineReader::Read::data)
            co_return Error::os(reader.error().value(), reader.error().message());
    }
    CT_CO_ASSIGN_OR_RETURN(ct::base::json::Document parsed, ct::base::json::parse(line.view()));
    co_return JsonBox(parsed.release());
}

std::string agent_not_running_text() {
    return i18n::pick_text("用户会话代理未运行，无法进行界面或硬件认证",
                           "The per-user agent is not running; UI and hardware authentication are unavailable");
}

asio::awaitable<Result<std::shared_ptr<AgentConnection>>> wait_for_agent(AgentRegistry& registry,
                                                                          std::string user_key) {
    const auto deadline = std::chrono::steady_clock::now() + kAgentWait;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (auto connection = registry.find_agent_connection(user_key))
            co_return connection;
        if (std::chrono::steady_clock::now() >= deadline)
            co_return Error::other(agent_not_running_text());
        timer.expires_after(kAgentWaitPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<Result<AgentReply>> agent_request(AgentRegistry& registry, std::string user_key, JsonBox request,
                                                  std::chrono::steady_clock::duration timeout) {
    CT_CO_ASSIGN_OR_RETURN(const auto connection, co_await wait_for_agent(registry, std::move(user_key)));
    co_return co_await connection->send(std::move(request), timeout);
}

}  // namespace ct::platform
