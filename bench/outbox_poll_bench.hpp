// The relay poll of the benchmarks: outbox envelopes of the size of a sealed approval request,
// and one poll run to its answer on a context of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-records/envelope.hpp"
#include "ct-remote/ops/relay_ops.hpp"
#include "bench_remote_runtime.hpp"

namespace ct::bench {

inline ct::records::Envelope outbox_bench_envelope(int n) {
    ct::records::Envelope e;
    e.type = ct::records::EnvelopeType::parse("approval_request");
    e.id = "01J9ZQ4V7KX3M2N8P5R6S" + std::to_string(10000 + n);
    e.account = "acct-1";
    e.from = "dev-own";
    e.to = "dev-phone";
    e.created_at = kBenchStart;
    e.exp = kBenchStart + 3600;
    e.enc = std::string(65, 'E');
    e.ct = std::string(600, 'C');  // about the size of a sealed approval request
    e.sig = std::string(86, 'S');
    return e;
}

// The poll's answer, or none when it did not come.
inline std::optional<ct::remote::RemoteAnswer> poll_outbox(const std::shared_ptr<ct::remote::RemoteRuntime>& runtime,
                                                           const ct::base::json::Json& params) {
    boost::asio::io_context context;
    std::optional<ct::remote::RemoteAnswer> answer;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            answer.emplace(co_await ct::remote::relay_outbound_poll(runtime, params, ct::remote::steady_poll_timing()));
        },
        boost::asio::detached);
    context.run();
    return answer;
}

}  // namespace ct::bench
