/*
 * Carries JSON lines over one socket to the helper and back, letting several requests be
 * outstanding at once. A request registers a reply slot under a fresh id, writes its line and
 * waits. One reader coroutine parses incoming lines, hands each reply to the slot with its id, and
 * passes approval notices to a separate queue. Requests and reader share only the pending map,
 * under its mutex. When the reader ends, it marks the map done and closes the remaining slots, so
 * waiting requests fail at once instead of running into their time limit.
 */
#include "ct-cli/run_control.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/display_text.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/result.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-cli/console.hpp"

namespace ct::cli {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Error;
using base::Result;
using base::json::Json;
using base::json::JsonBox;

namespace {

using ct::async::use_tuple;

constexpr std::string_view kConnectionClosed = "Helper connection closed";
constexpr std::string_view kHelperRejected = "Helper rejected the proxy request";

}  // namespace

using ReplyChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Result<JsonBox>>)>;

// One request's reply: the reader sends the outcome; closing it without one is the end of
// the connection.
struct ReplySlot {
    // Room for one outcome lets the reader deliver a reply before the request has begun to
    // receive, for instance while its write is still completing.
    explicit ReplySlot(const asio::any_io_executor& executor) : channel(executor, 1) {}
    ReplyChannel channel;
};

struct NoticeChannel::Wake {
    // One buffered wake-up is enough: it means "look at the queue again" and does not stand for
    // one particular label.
    explicit Wake(const asio::any_io_executor& executor) : channel(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

// Gives the unread bytes without consuming them, and reads the socket only once the earlier bytes
// are used up. An empty view means the peer ended the stream. The view points into the reader's
// buffer, so it must be used before the next peek that refills it.
asio::awaitable<Result<std::string_view>> HelperReader::peek() {
    if (start_ == end_) {
        start_ = end_ = 0;
        auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer_.data(), buffer_.size()), use_tuple);
        if (error == asio::error::eof)
            co_return std::string_view{};
        if (error)
            co_return command_error("Helper connection failed");
        end_ = n;
    }
    co_return std::string_view(reinterpret_cast<const char*>(buffer_.data()) + start_, end_ - start_);
}

// Joins chunks until a line feed, leaving what follows it for the next call. With {"id":1} and
// {"id":2} buffered, each ended by a line feed, lf is 8 and take is 9, so the second line stays in
// the buffer.
asio::awaitable<Result<JsonBox>> read_reply_line(HelperReader& reader) {
    base::json::String line;
    for (;;) {
        auto bytes = co_await reader.peek();
        if (!bytes)
            co_return std::move(bytes).error();
        // An end of stream in the middle of a line counts as closed too; the partial line is
        // dropped.
        if (bytes->empty())
            co_return command_error(kConnectionClosed);
        const std::size_t lf = bytes->find('\n');
        const std::size_t take = lf == std::string_view::npos ? bytes->size() : lf + 1;
        // Checked before the append, so the collected line, line feed included, never grows past
        // the limit however the bytes were split into reads.
        if (line.size() + take > kHelperLineLimit)
            co_return command_error("Helper response exceeds 1 MiB");
        line.append(bytes->substr(0, take));
        reader.consume(take);
        if (lf != std::string_view::npos)
            break;
    }
    auto document = base::json::parse(std::string_view(line.data(), line.size()));
    if (!document)
        co_return command_error("Invalid helper response");
    co_return JsonBox(document->release());
}

NoticeChannel::NoticeChannel(const asio::any_io_executor& executor) : wake_(std::make_unique<Wake>(executor)) {}

NoticeChannel::~NoticeChannel() = default;

bool NoticeChannel::send(std::string label) {
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return false;
        // Queued before the wake-up is sent, so a receiver that it wakes finds the label.
        labels_.push_back(std::move(label));
    }
    // A wake-up already waiting covers this label too.
    (void)wake_->channel.try_send(boost::system::error_code{});
    return true;
}

// Drops the labels nobody has taken and ends a pending next(). The flag is set before the channel
// closes, so the woken next() sees it on its following look and returns nothing. Calling it again
// changes nothing, which lets a scope guard repeat an explicit close.
void NoticeChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        labels_.clear();
    }
    wake_->channel.close();
}

std::optional<std::string> NoticeChannel::try_next() {
    std::lock_guard lock(mutex_);
    if (closed_ || labels_.empty())
        return std::nullopt;
    std::string label = std::move(labels_.front());
    labels_.pop_front();
    return label;
}

// Looks at the queue before waiting, and again after each wake-up, because a wake-up can be stale.
// If two labels were sent and both taken without waiting, one wake-up is still buffered; the third
// call receives it, finds no label and waits again. An empty result means either closed or
// cancelled.
asio::awaitable<std::optional<std::string>> NoticeChannel::next() {
    for (;;) {
        if (auto label = try_next())
            co_return label;
        // The lock lives only for this if statement, so it is not held across the wait below.
        if (std::lock_guard lock(mutex_); closed_)
            co_return std::nullopt;
        auto [error] = co_await wake_->channel.async_receive(use_tuple);
        // A cancelled wait takes nothing; the label stays for the next one. Boost 1.81's
        // channel then refuses wake-ups until the next receive begins, and a label sent on
        // another thread between that wait's look and its receive would wait for the label
        // after it: the channel is made fresh, and a wake-up it refused before is for a label
        // the next look finds.
        if (error == asio::experimental::error::channel_cancelled || error == asio::error::operation_aborted) {
            wake_->channel.reset();
            co_return std::nullopt;
        }
    }
}

namespace {

// Takes the id out of the pending map whichever way its request ends.
class PendingGuard {
  public:
    // Must be made after the id is registered and the mutex released, since the destructor locks
    // that mutex. Erasing an id that the reader has already taken out does nothing.
    PendingGuard(HelperControlClient::Pending& pending, std::uint64_t id) : pending_(pending), id_(id) {}
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;
    ~PendingGuard() {
        std::lock_guard lock(pending_.mutex);
        pending_.slots.erase(id_);
    }

  private:
    HelperControlClient::Pending& pending_;
    std::uint64_t id_;
};

// Strict on type: a missing member, the number 1 or the string "true" all count as not true.
bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// What the helper said of its refusal, as one line for the owner's terminal: its error text,
// or the code and message of an error object; empty when it said nothing readable.
std::string refusal_reason(const Json& reply) {
    const Json* error = base::json::find_member(reply, "error");
    if (!error)
        return {};
    std::string reason;
    if (error->is_string()) {
        reason = base::json::to_std(error->get_ref<const base::json::String&>());
    } else {
        const auto code = base::json::text_member(*error, "code");
        const auto message = base::json::text_member(*error, "message");
        if (code)
            reason = std::string(*code);
        // Code "denied" with message "no device" gives "denied: no device"; with only one of them
        // present, that one stands alone.
        if (code && message)
            reason += ": ";
        if (message)
            reason += std::string(*message);
    }
    return base::escape_display_text(reason, base::LineFeeds::escape);
}

// The outcome handed to a request: the reply's `result`, taken out of it, or a fixed text.
// A refusal keeps the fixed text as its first line, which callers may match, and the
// helper's reason as the second: without it the owner cannot tell a refused credential
// from a missing approver.
Result<JsonBox> reply_outcome(Json& reply) {
    if (!is_true(base::json::find_member(reply, "ok"))) {
        const std::string reason = refusal_reason(reply);
        return command_error(reason.empty() ? std::string(kHelperRejected)
                                            : std::string(kHelperRejected) + "\n" + reason);
    }
    const auto found = reply.find("result");
    if (found == reply.end())
        return command_error("Missing helper result");
    // Moves the result out, so the caller must not read that member of the reply afterwards.
    return JsonBox(std::move(*found));
}

}  // namespace

Result<std::shared_ptr<HelperControlClient>> HelperControlClient::start(const asio::any_io_executor& executor,
                                                                        std::unique_ptr<HelperReader> reader,
                                                                        std::shared_ptr<NoticeChannel> notices,
                                                                        std::chrono::milliseconds reply_limit) {
    // The writer gets its own descriptor for the same socket, so reader and writer can each close
    // theirs independently. Close-on-exec keeps the duplicate out of a program executed later.
    const int fd = ::fcntl(reader->socket().native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return command_error("Helper connection failed");
    platform::PipeConnection writer(executor);
    boost::system::error_code error;
    writer.assign(asio::local::stream_protocol(), fd, error);
    // After a failed assign the socket object does not own the descriptor, so it is closed by
    // hand.
    if (error) {
        ::close(fd);
        return command_error("Helper connection failed");
    }
    auto pending = std::make_shared<Pending>();
    // The client takes a copy of the shared pending state before the next statement moves it into
    // the reader. Both hold a share, so the detached reader can outlive the client.
    auto client = std::make_shared<HelperControlClient>(std::move(writer), pending, reply_limit);
    asio::co_spawn(executor, read_helper_replies(std::move(reader), std::move(pending), std::move(notices)),
                   asio::detached);
    return client;
}

HelperControlClient::~HelperControlClient() = default;

bool HelperControlClient::reader_done() {
    std::lock_guard lock(pending_->mutex);
    return pending_->reader_done;
}

// Shutdown acts on the socket itself, not on one descriptor, so the reader's descriptor sees the
// end as well. Its read then finishes and the waiting requests are released.
void HelperControlClient::shut_down() noexcept { ::shutdown(writer_.native_handle(), SHUT_RDWR); }

// Registers the slot before writing, as the reply could otherwise arrive with no slot to receive
// it. The arguments are references, so the caller keeps them alive until the request completes.
asio::awaitable<Result<JsonBox>> HelperControlClient::request(const std::string& op, const Json& params) {
    if (reader_done())
        co_return command_error(kConnectionClosed);
    const std::uint64_t id = next_id_.fetch_add(1);
    const auto executor = co_await asio::this_coro::executor;
    auto slot = std::make_shared<ReplySlot>(executor);
    {
        std::lock_guard lock(pending_->mutex);
        // The reader may have ended since the check above; nothing would answer.
        if (pending_->reader_done)
            co_return command_error(kConnectionClosed);
        if (pending_->slots.size() >= kMaxPendingControlRequests)
            co_return command_error("Too many proxy control requests");
        pending_->slots.emplace(id, slot);
    }
    PendingGuard guard(*pending_, id);

    base::json::String line;
    {
        Json message = Json::object();
        message["id"] = id;
        message["op"] = op;
        message["params"] = params;
        line = base::json::write_compact(message);
    }
    // Equality is refused too, because the line feed is added afterwards: with a limit of 100, a
    // 99-byte line passes and is sent as 100 bytes.
    if (line.size() >= kControlRequestLimit)
        co_return command_error("Proxy control request exceeds 1 MiB");
    line.push_back('\n');
    {
        // One async_write may take several partial writes, so the lock covers it whole to keep two
        // requests' lines from mixing. It is not held while waiting for the reply.
        co_await write_lock_.lock();
        async::AsyncLockGuard held(write_lock_);
        auto [error, n] = co_await asio::async_write(writer_, asio::buffer(line.data(), line.size()), use_tuple);
        if (error || n == 0)
            co_return command_error("Cannot write to the helper");
    }

    // The limit starts after the write, so time spent queuing for the lock or sending does not
    // count.
    asio::steady_timer timer(executor, reply_limit_);
    // Errors arrive as values rather than exceptions, so a closed channel ends this wait
    // immediately instead of leaving it to the timer.
    auto outcome = co_await (slot->channel.async_receive(use_tuple) || timer.async_wait(use_tuple));
    if (outcome.index() == 1)
        co_return command_error("Proxy control request timed out");
    auto& [error, reply] = std::get<0>(outcome);
    if (error || !reply)
        co_return command_error(kConnectionClosed);
    co_return std::move(*reply);
}

// Sends the certificate request to the helper and returns the decoded bytes of the base64url
// certificate in its reply.
asio::awaitable<Result<std::vector<std::uint8_t>>> HelperControlClient::sign(const std::string& type,
                                                                            const std::string& name,
                                                                            const std::string& host,
                                                                            const std::string& csr_pem) {
    Json params = Json::object();
    params["type"] = type;
    params["name"] = name;
    params["host"] = host;
    params["csr"] = csr_pem;
    auto result = co_await request("proxySignLeaf", params);
    if (!result)
        co_return std::move(result).error();
    const auto certificate = base::json::text_member(result->get(), "certificate");
    if (!certificate)
        co_return command_error("Missing proxy leaf certificate");
    auto der = base::base64url_decode(*certificate);
    if (!der)
        co_return command_error("Invalid proxy leaf certificate");
    co_return std::move(*der);
}

asio::awaitable<Result<JsonBox>> proxy_control_channel(HelperControlClient& client, const std::string& op,
                                                       const Json& params) {
    co_return co_await client.request(op, params);
}

// Runs until a read or parse fails, or a line that is not a notice lacks an unsigned id. Such a
// line cannot be matched to a request, so the whole session ends rather than leaving one request
// waiting.
asio::awaitable<void> read_helper_replies(std::unique_ptr<HelperReader> reader,
                                          std::shared_ptr<HelperControlClient::Pending> pending,
                                          std::shared_ptr<NoticeChannel> notices) {
    for (;;) {
        auto line = co_await read_reply_line(*reader);
        if (!line)
            break;
        Json& value = line->get();
        // Tested before the id, since a notice need not have one. A notice without a text label is
        // skipped, and one arriving after the queue closed is dropped while replies continue.
        if (base::json::text_member(value, "op") == std::optional<std::string_view>("gateway.approval_pending")) {
            if (const Json* params = base::json::find_member(value, "params"))
                if (const auto label = base::json::text_member(*params, "label"))
                    notices->send(std::string(*label));
            continue;
        }
        const Json* id = base::json::find_member(value, "id");
        if (!id || !id->is_number_unsigned())
            break;
        std::shared_ptr<ReplySlot> slot;
        {
            std::lock_guard lock(pending->mutex);
            const auto found = pending->slots.find(id->get<std::uint64_t>());
            if (found != pending->slots.end()) {
                slot = std::move(found->second);
                // Erased as it is taken, so a second reply with the same id finds no slot and is
                // dropped.
                pending->slots.erase(found);
            }
        }
        // A reply nobody waits for any more (its request timed out) is dropped.
        if (slot)
            (void)slot->channel.try_send(boost::system::error_code{},
                                         std::make_shared<Result<JsonBox>>(reply_outcome(value)));
    }
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> orphaned;
    {
        std::lock_guard lock(pending->mutex);
        // Set under the same lock as the swap: a request either registered earlier and is in the
        // orphaned map, or sees the flag and refuses to start. None can slip in between and wait
        // unanswered.
        pending->reader_done = true;
        orphaned.swap(pending->slots);
    }
    for (auto& [id, slot] : orphaned)
        slot->channel.close();
}

}  // namespace ct::cli
