// One plain HTTP/1.1 exchange with a service on a loopback address: connect, send the request
// whole, read to the peer's close. Each step has its own time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace ct::cli::os {

enum class ExchangeFailure {
    bad_address,  // not an IPv4 or IPv6 literal
    connect,      // the connection was refused or not made in time
    transfer,     // a time-out option, the write or a read failed
    too_long,     // the answer reached the read limit
};

using ExchangeOutcome = std::variant<std::string, ExchangeFailure>;

// Reads at most `read_limit` bytes; reaching it is `too_long`.
ExchangeOutcome exchange_plain_http(std::string_view ip, std::uint16_t port, std::string_view request,
                                    std::size_t read_limit, std::chrono::milliseconds step_limit);

}  // namespace ct::cli::os
