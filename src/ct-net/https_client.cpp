/*
 * Bridges coroutines to the handler-based transfers: fetch, stream and ResponseStream::next each
 * wrap a start call in async_initiate and resume when its handler runs. A ResponseStream works in
 * one of two modes, told apart by end_. While end_ is empty, pieces come from source_ and dropping
 * the stream must stop the transfer; once it is set, reads are served from body_ and then from
 * end_ without waiting.
 */
#include "ct-net/https_client.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-net/curl_transfer.hpp"

namespace ct::net {

namespace {

bool is_token_char(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    for (char t : std::string_view("!#$%&'*+-.^_`|~"))
        if (c == t)
            return true;
    return false;
}

}  // namespace

bool is_header_name(std::string_view name) noexcept {
    if (name.empty())
        return false;
    for (char c : name)
        if (!is_token_char(c))
            return false;
    return true;
}

bool is_header_value(std::string_view value) noexcept {
    // The explicit length of 3 keeps the NUL in the search set; built from the literal alone, the
    // view would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

boost::asio::awaitable<FetchOutcome> HttpsClient::fetch(const HttpsRequest& request) const {
    const auto executor = co_await boost::asio::this_coro::executor;
    const HttpsClientSettings& settings = settings_;
    // The captured references point into this coroutine's frame, the client and the caller's
    // request. The frame stays suspended until the handler runs; the client and the request have
    // to last as long by the caller's care.
    auto initiation = [&request, &settings, &executor](detail::FetchHandler handler) {
        detail::start_buffered_transfer(request, settings, executor, std::move(handler));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(FetchOutcome)>(
        initiation, boost::asio::use_awaitable);
}

boost::asio::awaitable<StreamOutcome> HttpsClient::stream(const HttpsRequest& request) const {
    const auto executor = co_await boost::asio::this_coro::executor;
    const HttpsClientSettings& settings = settings_;
    auto initiation = [&request, &settings, &executor](detail::StreamHandler handler) {
        detail::start_streaming_transfer(request, settings, executor, std::move(handler));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(StreamOutcome)>(
        initiation, boost::asio::use_awaitable);
}

ResponseStream::ResponseStream(std::uint16_t status, std::vector<ResponseHeader> headers,
                               std::shared_ptr<detail::BodySource> source)
    : status_(status), headers_(std::move(headers)), source_(std::move(source)) {}

ResponseStream::ResponseStream(std::uint16_t status, std::vector<ResponseHeader> headers,
                               std::shared_ptr<detail::BodySource> source, std::vector<ct::base::SecretBuffer> body,
                               ChunkOutcome end)
    : status_(status), headers_(std::move(headers)), source_(std::move(source)), body_(std::move(body)),
      end_(std::move(end)) {}

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
    if (this != &other) {
        // The old transfer has to be stopped before source_ is overwritten, since this stream then
        // no longer has a way to reach it. With end_ set it has already ended.
        if (source_ && !end_)
            source_->stop();
        status_ = other.status_;
        headers_ = std::move(other.headers_);
        source_ = std::move(other.source_);
        body_ = std::move(other.body_);
        body_at_ = std::exchange(other.body_at_, 0);
        end_ = std::move(other.end_);
        // Moving from an optional leaves it engaged, so without the reset the other stream would
        // still count as complete. Now its next() finds neither an end nor a source and reports
        // "moved-from stream".
        other.end_.reset();
    }
    return *this;
}

std::optional<ChunkOutcome> ResponseStream::try_next() {
    if (!end_)
        return std::nullopt;
    // Each piece is moved out once and body_at_ steps past it. With two pieces, the reads give
    // piece 0, piece 1, and from then on the end.
    if (body_at_ < body_.size())
        return ChunkOutcome(std::move(body_[body_at_++]));
    // Returned as a copy, so that later reads get the same end or failure again.
    return *end_;
}

ResponseStream::~ResponseStream() {
    // A transfer that ended before its head was handed over has nothing left to stop.
    if (source_ && !end_)
        source_->stop();
}

boost::asio::awaitable<ChunkOutcome> ResponseStream::next() {
    if (std::optional<ChunkOutcome> ready = try_next())
        co_return std::move(*ready);
    // This copy in the coroutine frame keeps the source alive during the wait even if the stream
    // is moved from meanwhile; nothing below touches the stream's own members.
    const std::shared_ptr<detail::BodySource> source = source_;
    if (!source)
        co_return FetchError{FetchFailure::cancelled, "moved-from stream"};
    const auto reader = co_await boost::asio::this_coro::executor;
    auto initiation = [&source, &reader](detail::ChunkHandler handler) { source->next_chunk(reader, std::move(handler)); };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(ChunkOutcome)>(
        initiation, boost::asio::use_awaitable);
}

std::size_t ResponseStream::peak_queued() const { return source_ ? source_->peak_queued() : 0; }

}  // namespace ct::net
