#include "ct-proxy/gateway_forward.hpp"

#include <array>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-i18n/language.hpp"
#include "ct-net/https_client.hpp"
#include "ct-protocols/env.hpp"
#include "ct-proxy/proxy_call.hpp"
#include "ct-proxy/redaction.hpp"
#include "ct-proxy/upstream_sharing.hpp"
#include "ct-vault/credentials.hpp"

namespace ct::proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

bool is_private_request_header(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kExact = {
        "via",        "origin",          "expect", "referer", "forwarded", "keep-alive", "accept-encoding",
        "x-corsanth-approval-id", "x-stainless-retry-count"};
    for (std::string_view exact : kExact)
        if (name == exact)
            return true;
    return name.starts_with("x-forwarded-") || name.starts_with("sec-") || name.starts_with("proxy-");
}

bool is_dropped_response_header(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kExact = {"alt-svc",        "connection",       "keep-alive",
                                                               "set-cookie",     "content-length",   "content-encoding",
                                                               "transfer-encoding"};
    for (std::string_view exact : kExact)
        if (name == exact)
            return true;
    return name.starts_with("access-control-");
}

namespace {

using FrameChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, BodyFrame)>;

constexpr std::size_t kReplyChannelItems = 4;
// Every piece of an answer crosses threads twice (the transfer to the redacting task, that task
// to the client's writer), and at one TLS record per piece those crossings bounded a large
// answer's speed. Four pieces held in the transfer and four in the channel: at most 2 MiB.
constexpr std::size_t kReplyPieceBytes = 256 * 1024;

bool dropped_request_header(std::string_view name) {
    static constexpr std::array<std::string_view, 13> kDropped = {
        "te",         "host",           "cookie",         "api-key",           "upgrade",
        "trailer",    "x-api-key",      "connection",     "authorization",     "x-goog-api-key",
        "content-length", "transfer-encoding", "proxy-authorization"};
    for (std::string_view dropped : kDropped)
        if (name == dropped)
            return true;
    return is_private_request_header(name);
}

struct StreamTaskInputs {
    net::ResponseStream upstream;
    RedactionStrings needles;
    async::ConnectionPermit permit;
    std::shared_ptr<Gateway> gateway;
    std::uint64_t epoch = 0;
    std::shared_ptr<FrameChannel> channel;
};

asio::awaitable<void> send_frame(FrameChannel& channel, BodyFrame& frame) {
    const boost::system::error_code no_error;
    co_await channel.async_send(no_error, std::move(frame), asio::use_awaitable);
}

BodyFrame failure_frame(std::string text) {
    BodyFrame frame;
    frame.kind = BodyFrame::Kind::failure;
    frame.failure = std::move(text);
    return frame;
}

BodyFrame data_frame(base::SecretBuffer data) {
    BodyFrame frame;
    frame.kind = BodyFrame::Kind::data;
    frame.data = std::move(data);
    return frame;
}

// The request's permit is given back before the reply's last frame goes into the channel: a
// client may send its next request as soon as it has read this reply's end, and that request
// must find the permit free.
asio::awaitable<void> send_last_frame(StreamTaskInputs& in, BodyFrame& frame) {
    in.permit.release();
    co_await send_frame(*in.channel, frame);
}

// What the upstream's pieces become for the client, in order: redacted data, then the end or
// the failure that ends the reply.
class ReplyFramer {
  public:
    ReplyFramer(RedactionStrings needles, std::uint64_t limit) : redactor_(std::move(needles)), limit_(limit) {}

    // The frames `item` gives (none, one or two); `last` is set once the reply has ended.
    void take(net::ChunkOutcome& item, std::vector<BodyFrame>& frames, bool& last) {
        if (std::holds_alternative<net::FetchError>(item)) {
            frames.push_back(failure_frame("upstream stream failed"));
            last = true;
            return;
        }
        auto& chunk = std::get<base::SecretBuffer>(item);
        if (chunk.empty()) {
            BodyFrame tail = data_frame(redactor_.finish());
            if (!tail.data.empty())
                frames.push_back(std::move(tail));
            frames.emplace_back();
            last = true;
            return;
        }
        total_ += chunk.size();
        if (total_ > limit_) {
            frames.push_back(failure_frame("response too large"));
            last = true;
            return;
        }
        BodyFrame out = data_frame(redactor_.push(std::move(chunk)));
        if (!out.data.empty())
            frames.push_back(std::move(out));
    }

  private:
    StreamRedactor redactor_;
    std::uint64_t limit_;
    std::uint64_t total_ = 0;
};

asio::awaitable<void> streaming_loop(StreamTaskInputs& in) {
    ReplyFramer framer(std::move(in.needles), in.gateway->settings().response_limit);
    std::vector<BodyFrame> frames;
    for (bool last = false; !last;) {
        net::ChunkOutcome item = co_await in.upstream.next();
        if (token_revoked_since(*in.gateway, in.epoch)) {
            BodyFrame failed = failure_frame("gateway token revoked");
            co_await send_last_frame(in, failed);
            co_return;
        }
        frames.clear();
        framer.take(item, frames, last);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (last && i + 1 == frames.size())
                co_await send_last_frame(in, frames[i]);
            else
                co_await send_frame(*in.channel, frames[i]);
        }
    }
}

// An answer that had ended when its head came: every frame is made at once, and served without
// a task or a channel between the transfer and the client's writer. It holds the request's
// permit as the streaming task does, and gives it back before its last frame can be read.
class ReadyResponseBody final : public GatewayStreamBody {
  public:
    ReadyResponseBody(std::vector<BodyFrame> frames, async::ConnectionPermit permit, std::shared_ptr<Gateway> gateway,
                      std::uint64_t epoch)
        : frames_(std::move(frames)), permit_(std::move(permit)), gateway_(std::move(gateway)), epoch_(epoch) {}

    asio::awaitable<BodyFrame> next() override { co_return take(); }
    std::optional<BodyFrame> try_next() override { return take(); }

  private:
    BodyFrame take() {
        if (at_ == frames_.size())
            return BodyFrame{};
        if (token_revoked_since(*gateway_, epoch_)) {
            at_ = frames_.size();
            permit_.release();
            return failure_frame("gateway token revoked");
        }
        if (at_ + 1 == frames_.size())
            permit_.release();
        return std::move(frames_[at_++]);
    }

    std::vector<BodyFrame> frames_;  // the last is the end or a failure
    std::size_t at_ = 0;
    async::ConnectionPermit permit_;
    std::shared_ptr<Gateway> gateway_;
    std::uint64_t epoch_;
};

// Runs until the body has gone out, a failure was sent, or the epoch moves. When it ends
// without having sent its last frame (aborted or revoked), the channel is closed so that the
// reader is not left waiting.
asio::awaitable<void> stream_upstream_response(std::shared_ptr<StreamTaskInputs> in) {
    struct CloseUnlessDone {
        StreamTaskInputs& in;
        bool done = false;
        ~CloseUnlessDone() {
            in.permit.release();
            if (!done)
                in.channel->close();
        }
    } closer{*in};
    auto revoked = wait_for_revocation(*in->gateway, in->epoch);
    auto loop = streaming_loop(*in);
    const auto first = co_await (std::move(revoked) || std::move(loop));
    closer.done = first.index() == 1;
}

class GatewayResponseBody final : public GatewayStreamBody {
  public:
    GatewayResponseBody(std::shared_ptr<FrameChannel> channel, asio::any_io_executor strand,
                        std::shared_ptr<asio::cancellation_signal> abort, std::shared_ptr<Gateway> gateway,
                        std::uint64_t epoch)
        : channel_(std::move(channel)),
          strand_(std::move(strand)),
          abort_(std::move(abort)),
          gateway_(std::move(gateway)),
          epoch_(epoch) {}

    ~GatewayResponseBody() override { abort_task(); }

    asio::awaitable<BodyFrame> next() override {
        BodyFrame frame;
        if (finished_)
            co_return frame;
        if (revoked()) {
            frame = failure_frame("gateway token revoked");
            co_return frame;
        }
        const auto how = asio::as_tuple(asio::use_awaitable);
        auto received = co_await channel_->async_receive(how);
        // A revocation seen at the same wake-up wins over the data.
        if (revoked()) {
            frame = failure_frame("gateway token revoked");
            co_return frame;
        }
        if (std::get<0>(received)) {
            finished_ = true;  // the task ended without its last frame
            co_return frame;
        }
        frame = std::move(std::get<1>(received));
        if (frame.kind != BodyFrame::Kind::data)
            finished_ = true;
        co_return frame;
    }

    std::optional<BodyFrame> try_next() override {
        if (finished_)
            return BodyFrame{};
        if (revoked())
            return failure_frame("gateway token revoked");
        std::optional<BodyFrame> frame;
        bool closed = false;
        channel_->try_receive([&](boost::system::error_code error, BodyFrame received) {
            if (error)
                closed = true;
            else
                frame = std::move(received);
        });
        if (!frame && !closed)
            return std::nullopt;
        // The same order as next(): a revocation wins over the data that came with it.
        if (revoked())
            return failure_frame("gateway token revoked");
        if (closed) {
            finished_ = true;  // the task ended without its last frame
            return BodyFrame{};
        }
        if (frame->kind != BodyFrame::Kind::data)
            finished_ = true;
        return frame;
    }

  private:
    // When the epoch has moved, the body is finished with a failure and its task aborted.
    bool revoked() {
        if (!token_revoked_since(*gateway_, epoch_))
            return false;
        finished_ = true;
        abort_task();
        return true;
    }

    void abort_task() {
        if (!abort_)
            return;
        // A signal is emitted on its task's strand, where the task's operations run.
        asio::post(strand_, [signal = std::exchange(abort_, nullptr)] {
            signal->emit(asio::cancellation_type::terminal);
        });
    }

    std::shared_ptr<FrameChannel> channel_;
    asio::any_io_executor strand_;
    std::shared_ptr<asio::cancellation_signal> abort_;
    std::shared_ptr<Gateway> gateway_;
    std::uint64_t epoch_;
    bool finished_ = false;
};

// Whether two records agree in every member, neither holding a JSON member (`config`,
// `state`). Every member is then a text, a number or a container of those, so equal members
// give equal stored forms: a true answer is what comparing the stored forms answers, and a false
// one leaves the question to that comparison. A member added to the record must be added here.
bool same_record(const vault::CredentialRecord& a, const vault::CredentialRecord& b) {
    return !a.config && !b.config && !a.state && !b.state && a.kind == b.kind && a.value == b.value &&
           a.secrets == b.secrets && a.generation == b.generation && a.http == b.http &&
           a.template_id == b.template_id && a.description == b.description && a.attributes == b.attributes &&
           a.created_at == b.created_at && a.updated_at == b.updated_at;
}

GatewayError fetch_error(const std::string& description, const RedactionStrings& needles) {
    return {"fetch", 502,
            i18n::pick_text("网关请求失败：", "Gateway request failed: ") + redact_message(description, needles)};
}

GatewayError timeout_error() {
    return {"timeout", 504, i18n::pick_text("网关请求超时", "Gateway request timed out")};
}

}  // namespace

asio::awaitable<GatewayOutcome> forward_upstream(ForwardRequest& request) {
    // Released at once on every way out before the body task takes it.
    async::ConnectionPermit permit = std::move(request.permit);
    Gateway& gateway = *request.gateway;

    // The credential must still be the one the request was admitted with.
    const auto recheck = [&]() -> std::optional<vault::Vault> {
        auto snapshot = vault::snapshot_credential(*gateway.vault(), request.type, request.name);
        if (!snapshot.ok())
            return std::nullopt;
        auto fresh = vault::get_credential(*snapshot, request.type, request.name);
        if (!fresh.ok())
            return std::nullopt;
        if (same_record(fresh->record, request.record))
            return std::move(*snapshot);
        std::optional<base::json::String> a;
        std::optional<base::json::String> b;
        try {
            a = base::json::write_compact(vault::serialize_credential_record(fresh->record));
        } catch (const std::exception&) {
        }
        try {
            b = base::json::write_compact(vault::serialize_credential_record(request.record));
        } catch (const std::exception&) {
        }
        if (a != b)
            return std::nullopt;
        return std::move(*snapshot);
    };
    auto checked = co_await async::run_blocking_step(gateway.settings().blocking, async::LaneWork::read, recheck);
    if (!checked || !*checked)
        co_return revoked_error();
    const vault::Vault& snapshot = **checked;

    // Secrets and injection.
    const protocols::ProtocolEnv* env = gateway.settings().env.get();
    std::vector<base::SecretString> secrets = stored_secrets(request.record);
    const AccessTokenSource token_source = proxied_access_token_source(env, gateway.settings().blocking);
    auto injected = co_await inject_credential(snapshot, request.type, request.name, request.record, token_source);
    if (!injected.ok())
        co_return GatewayError{"inject", 502, injected.error().message};
    InjectionResult injection = std::move(*injected);
    for (base::SecretString& secret : injection.secrets)
        secrets.push_back(std::move(secret));
    injection.secrets.clear();
    const std::vector<std::string_view> secret_views = views_of(secrets);
    RedactionStrings needles = redaction_needles(secret_views);
    secrets.clear();

    append_injected_query(request.url, injection.query);

    // Outgoing headers: the client's that may go, then the injected ones, then identity.
    std::vector<std::string> injected_names;
    for (const auto& [name, value] : injection.headers)
        injected_names.push_back(base::ascii_lower(name));
    std::vector<net::HeaderField> headers;
    for (const auto& [name, value] : request.headers) {
        if (dropped_request_header(name) || !is_visible_header_value(value))
            continue;
        bool replaced = false;
        for (const std::string& injected_name : injected_names)
            replaced = replaced || injected_name == name;
        if (!replaced)
            headers.emplace_back(name, value);
    }
    for (const auto& [name, value] : injection.headers)
        headers.emplace_back(name, value.view());
    headers.emplace_back("accept-encoding", "identity");

    if (token_revoked_since(gateway, request.epoch))
        co_return revoked_error();
    if (!env)
        co_return fetch_error("no HTTPS settings", needles);

    // A new connection for every request; the credential's own TLS sessions and lookups make
    // it cheap.
    net::HttpsClientSettings settings = gateway.upstream_sharing() != nullptr
                                            ? gateway.upstream_sharing()->settings_for(env->client, request.type,
                                                                                       request.name)
                                            : env->client;
    settings.time_limit = gateway.settings().request_limit;
    settings.stream_queue = kReplyChannelItems;
    settings.stream_piece = kReplyPieceBytes;
    const net::HttpsClient client(std::move(settings));
    const std::string url = net::serialize_url(request.url);
    net::HttpsRequest upstream_request;
    upstream_request.method = request.method;
    upstream_request.url = url;
    upstream_request.headers = headers;
    // The body goes to the transfer whole, not copied: it may still be sending after the
    // answer's head has come back.
    if (!request.body.empty()) {
        auto body = std::make_shared<const std::string>(std::move(request.body));
        upstream_request.body = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body->data()),
                                                              body->size());
        upstream_request.body_owner = std::move(body);
    }
    net::StreamOutcome sent = co_await client.stream(upstream_request);
    if (auto* failed = std::get_if<net::FetchError>(&sent)) {
        if (failed->kind == net::FetchFailure::timed_out)
            co_return timeout_error();
        co_return fetch_error(failed->description, needles);
    }
    net::ResponseStream upstream = std::move(std::get<net::ResponseStream>(sent));
    if (token_revoked_since(gateway, request.epoch))
        co_return revoked_error();

    GatewayReply response;
    response.status = upstream.status() >= 100 && upstream.status() <= 999 ? upstream.status() : 502;
    for (const net::ResponseHeader& header : upstream.headers()) {
        std::string name = base::ascii_lower(header.name);
        if (is_dropped_response_header(name) || !is_visible_header_value(header.value))
            continue;
        const base::SecretBuffer value = replace_secret_variants(header.value, needles);
        response.headers.emplace_back(std::move(name), std::string(value.view()));
    }

    if (upstream.complete()) {
        // The checks the streaming task makes piece by piece, made now.
        ReplyFramer framer(std::move(needles), gateway.settings().response_limit);
        std::vector<BodyFrame> frames;
        for (bool last = false; !last;) {
            std::optional<net::ChunkOutcome> item = upstream.try_next();
            framer.take(*item, frames, last);
        }
        response.stream =
            std::make_shared<ReadyResponseBody>(std::move(frames), std::move(permit), request.gateway, request.epoch);
        co_return response;
    }

    auto channel = std::make_shared<FrameChannel>(co_await asio::this_coro::executor, kReplyChannelItems);
    const asio::any_io_executor strand = asio::make_strand(runtime_executor(co_await asio::this_coro::executor));
    auto abort = std::make_shared<asio::cancellation_signal>();
    auto inputs = std::make_shared<StreamTaskInputs>(
        StreamTaskInputs{std::move(upstream), std::move(needles), std::move(permit), request.gateway, request.epoch,
                         channel});
    asio::co_spawn(strand, stream_upstream_response(std::move(inputs)),
                   asio::bind_cancellation_slot(abort->slot(), [abort](std::exception_ptr) {}));
    response.stream = std::make_shared<GatewayResponseBody>(channel, strand, abort, request.gateway, request.epoch);
    co_return response;
}

}  // namespace ct::proxy
