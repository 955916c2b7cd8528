// The gateway's loopback listener: the accept loop that the first opened gateway starts, the
// admission of each connection (connection limit, owner check, keep-alive) and the choice
// between HTTP/1.1 and HTTP/2 by the connection's first bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ct-base/result.hpp"
#include "ct-proxy/gateway.hpp"

namespace ct::proxy {

// What the gateway keeps of its running listener.
struct GatewayListenerCell {
    std::atomic<bool> ended{false};
    ChangeNotifier ended_changes;
};

// Binds 127.0.0.1 on a port the system picks, stores the port in the gateway and starts the
// accept loop on `executor`. The loop holds the gateway until the gateway is shut down.
base::Result<std::shared_ptr<GatewayListenerCell>> start_gateway_listener(const std::shared_ptr<Gateway>& gateway,
                                                                          const boost::asio::any_io_executor& executor);

// Sets SO_KEEPALIVE, then 20 s before the first probe and 20 s between probes.
base::Status enable_tcp_keepalive(int fd);

// Serves an HTTP/1.1 connection whose first bytes (`initial`) were already read; its first
// request head must be complete by `first_head_deadline` (counted from the accept). `waiting`
// is the connection's place among those awaiting their first head, left once it is read.
boost::asio::awaitable<void> serve_gateway_h1(boost::asio::ip::tcp::socket socket, std::string initial,
                                              std::shared_ptr<Gateway> gateway,
                                              std::chrono::steady_clock::time_point first_head_deadline,
                                              HeadWait waiting);

// Serves an HTTP/2 connection whose 24-byte connection preface (`initial`) was already read;
// `waiting` is left once the headers of its first request are complete.
boost::asio::awaitable<void> serve_gateway_h2(boost::asio::ip::tcp::socket socket, std::string initial,
                                              std::shared_ptr<Gateway> gateway, HeadWait waiting);

}  // namespace ct::proxy
