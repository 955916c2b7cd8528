// The libcurl side of HttpsClient, kept behind a plain interface so that only
// curl_transfer.cpp includes curl.h.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "ct-net/https_client.hpp"

namespace ct::net {

namespace detail {

using FetchHandler = boost::asio::any_completion_handler<void(FetchOutcome)>;

// Starts one buffered transfer on a strand of its own made from `executor`; `handler` runs
// once, on its associated executor, after every handle and descriptor of the transfer is gone.
// The handler's cancellation slot, when connected, ends the transfer at once.
void start_buffered_transfer(const HttpsRequest& request, const HttpsClientSettings& settings,
                             boost::asio::any_io_executor executor, FetchHandler handler);

}  // namespace detail
}  // namespace ct::net
