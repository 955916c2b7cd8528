// The libcurl side of HttpsClient, kept behind a plain interface so that only
// curl_transfer.cpp includes curl.h.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "ct-net/https_client.hpp"

namespace ct::net {

namespace detail {

using FetchHandler = boost::asio::any_completion_handler<void(FetchOutcome)>;
using StreamHandler = boost::asio::any_completion_handler<void(StreamOutcome)>;
using ChunkHandler = boost::asio::any_completion_handler<void(ChunkOutcome)>;

// The body side of a streaming transfer, as ResponseStream sees it.
class BodySource {
  public:
    virtual ~BodySource() = default;
    // `handler` runs once, posted to `reader` (the executor it awaits on), with the next
    // piece, the end or the failure. Its cancellation slot, when connected, ends the transfer.
    virtual void next_chunk(boost::asio::any_io_executor reader, ChunkHandler handler) = 0;
    // The consumer is gone: ends the transfer unless it has ended.
    virtual void stop() = 0;
    virtual std::size_t peak_queued() const = 0;
};

// Starts one buffered transfer on a strand of its own made from `executor`; `handler` runs
// once, on its associated executor, after every handle and descriptor of the transfer is gone.
// The handler's cancellation slot, when connected, ends the transfer at once.
void start_buffered_transfer(const HttpsRequest& request, const HttpsClientSettings& settings,
                             boost::asio::any_io_executor executor, FetchHandler handler);

// Starts one streaming transfer the same way; `handler` runs once the response head has
// arrived (with the stream) or the transfer failed before it.
void start_streaming_transfer(const HttpsRequest& request, const HttpsClientSettings& settings,
                              boost::asio::any_io_executor executor, StreamHandler handler);

}  // namespace detail
}  // namespace ct::net
