/*
 * Carries each helper request over a connection of its own and hands back the decoded result. A
 * public method builds the wire request and passes it with a decoder to call_as, which awaits call
 * for the reply's result text and decodes it only on success. Within call, one deadline timer
 * bounds first the connect and then the exchange of lines, and a failed connect also goes to the
 * event reporter. The methods are const and keep their working state in coroutine frames, so
 * concurrent calls share just the client's fields, which must outlive them.
 */
#include "ct-relay-client/helper/helper_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ct-async/line_reader.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/paths.hpp"
#include "ct-platform/pipe_client.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Code = RelayClientErrorCode;
using ct::async::use_tuple;

namespace {

// The closure owns its path and limit, so it can be run for call after call and does not depend on
// the client's own fields.
ct::platform::PipeConnector verified_connector(std::filesystem::path socket, Clock::duration limit) {
    return [socket = std::move(socket), limit] { return ct::platform::connect_helper_pipe(socket, limit); };
}

// Writes the line whole and reads the reply line: the text of its result.
asio::awaitable<RelayResult<std::string>> exchange_line(ct::platform::PipeConnection& connection, const std::string& line) {
    const auto [write_error, written] = co_await asio::async_write(connection, asio::buffer(line), use_tuple);
    if (write_error || written != line.size())
        co_return Code::helper_unavailable;
    // kHelperReplyLineLimit counts the line feed, so the reader gets one less: 1'048'576 - 1 =
    // 1'048'575 bytes.
    ct::async::LineReader reader(connection, kHelperReplyLineLimit - 1, kHelperReadChunk);
    ct::base::SecretBuffer reply;
    // A reply that is too long or ends before its line is complete breaks the protocol, while a
    // read that fails or times out counts as the helper being unavailable.
    switch (co_await reader.read_line(reply)) {
        case ct::async::LineReader::Line::line:
            break;
        case ct::async::LineReader::Line::too_long:
        case ct::async::LineReader::Line::end:
            co_return Code::helper_protocol_error;
        case ct::async::LineReader::Line::failed:
        case ct::async::LineReader::Line::timed_out:
            co_return Code::helper_unavailable;
    }
    auto result = read_wire_reply(reply.view());
    if (!result)
        co_return std::move(result).error();
    // Returned as an owning string, since the reply buffer ends with this coroutine.
    co_return std::string(*result);
}

}  // namespace

// connector_ is built from socket_, not from the moved-from parameter, which relies on socket_
// being declared first in the class. The reporter must not be null, as call dereferences it when a
// connect fails.
HelperClient::HelperClient(std::filesystem::path socket, std::shared_ptr<EventReporter> reporter,
                           HelperClientSettings settings)
    : socket_(std::move(socket)),
      connector_(verified_connector(socket_, settings.connect_limit)),
      reporter_(std::move(reporter)),
      settings_(settings) {}

HelperClient::HelperClient(std::filesystem::path socket, ct::platform::PipeConnector connector,
                           std::shared_ptr<EventReporter> reporter, HelperClientSettings settings)
    : socket_(std::move(socket)),
      connector_(std::move(connector)),
      reporter_(std::move(reporter)),
      settings_(settings) {}

HelperClient HelperClient::production(std::shared_ptr<EventReporter> reporter) {
    return HelperClient(ct::base::paths::relay_socket(), std::move(reporter));
}

asio::awaitable<RelayResult<std::string>> HelperClient::call(const WireRequest& request, Clock::duration wait) const {
    const auto executor = co_await asio::this_coro::executor;
    // With the default settings an ordinary call gets 0 + 5 = 5 s and a poll 30 + 5 = 35 s. The
    // timer is not restarted after the connect: one that took 3 s leaves an ordinary call 2 s for
    // its exchange.
    asio::steady_timer deadline(executor, Clock::now() + wait + settings_.deadline_slack);

    const auto connect_start = Clock::now();
    auto connecting = connector_();
    auto connected = co_await (std::move(connecting) || deadline.async_wait(use_tuple));
    if (connected.index() == 1) {
        // The deadline passed first. When the connect's own limit has passed by now too, the
        // connect's failure is the call's: the connect is seen before the deadline.
        if (Clock::now() - connect_start < settings_.connect_limit)
            co_return Code::helper_unavailable;
        // io_error_made sets no OS code, so this event's text ends in ";os=None".
        report_connection_failure(*reporter_,
                                  io_error_made(IoErrorKind::TimedOut, std::string(ct::platform::kPipeBusy)));
        co_return Code::helper_untrusted;
    }
    auto opened = std::move(std::get<0>(connected));
    if (!opened) {
        // A caller that gave up on the call (a shutdown) cut the connect short: the helper did
        // not fail, so there is nothing to report, and the caller reads no result.
        const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none)
            co_return Code::helper_unavailable;
        // Whatever the cause, a connect that fails by itself has the one code helper_untrusted;
        // the I/O kind and any errno survive only in the event.
        report_connection_failure(*reporter_, io_error_from(opened.error()));
        co_return Code::helper_untrusted;
    }
    ct::platform::PipeConnection connection = std::move(*opened);

    // The request is built whole before the first byte is written.
    std::string line = write_wire_request(request);
    // Checked before the line feed is added: 1'048'575 bytes pass and make 1'048'576 on the wire.
    // For a longer request nothing is written.
    if (line.size() > kHelperRequestLimit)
        co_return Code::helper_protocol_error;
    line.push_back('\n');

    auto exchanging = exchange_line(connection, line);
    // exchange_line holds references to connection and line. The || operator cancels the loser and
    // waits for it to finish, so neither is still in use when this frame ends.
    auto answered = co_await (std::move(exchanging) || deadline.async_wait(use_tuple));
    if (answered.index() == 1)
        co_return Code::helper_unavailable;
    co_return std::move(std::get<0>(answered));
}

template <class T>
asio::awaitable<RelayResult<T>> HelperClient::call_as(const WireRequest& request, Clock::duration wait,
                                                      RelayResult<T> (*decode)(std::string_view)) const {
    // The decoder is given a view of text held in this frame, so the value it returns must not
    // point into that text.
    auto result = co_await call(request, wait);
    if (!result)
        co_return std::move(result).error();
    co_return decode(*result);
}

asio::awaitable<RelayResult<RelayControlPollResult>> HelperClient::control_poll() const {
    // The named request stays in this frame while call_as and call hold references to it.
    const auto request = wire_request(ct::records::RelayControlPollParams{kPollWaitMs});
    co_return co_await call_as(request, settings_.poll_wait, &decode_control_poll_result);
}

asio::awaitable<RelayResult<ct::records::OkResponse>> HelperClient::control_complete(
    const ct::records::RelayControlCompleteParams& params) const {
    const auto request = wire_request(params);
    // A zero wait leaves just the deadline slack to cover connect, write and reply.
    co_return co_await call_as(request, Clock::duration::zero(), &decode_ok_result);
}

asio::awaitable<RelayResult<SignIdentityResult>> HelperClient::control_sign(
    const ct::records::RelayControlSignParams& params) const {
    const auto request = wire_request(params);
    co_return co_await call_as(request, Clock::duration::zero(), &decode_sign_identity_result);
}

asio::awaitable<RelayResult<RelayConfigPresenceResult>> HelperClient::config_presence() const {
    const auto request = config_presence_request();
    co_return co_await call_as(request, Clock::duration::zero(), &decode_config_presence_result);
}

asio::awaitable<RelayResult<RelayIdentityResult>> HelperClient::relay_identity() const {
    const auto request = identity_request();
    co_return co_await call_as(request, Clock::duration::zero(), &decode_identity_result);
}

asio::awaitable<RelayResult<SignIdentityResult>> HelperClient::sign_identity(const SignIdentityParams& params) const {
    const auto request = wire_request(params);
    co_return co_await call_as(request, Clock::duration::zero(), &decode_sign_identity_result);
}

asio::awaitable<RelayResult<RelayOutboundPollResult>> HelperClient::outbound_poll() const {
    const auto request = wire_request(RelayOutboundPollParams{kPollWaitMs});
    co_return co_await call_as(request, settings_.poll_wait, &decode_outbound_poll_result);
}

asio::awaitable<RelayResult<std::uint64_t>> HelperClient::outbound_ack(const RelayOutboundAckParams& params) const {
    const auto request = wire_request(params);
    auto result = co_await call_as(request, Clock::duration::zero(), &decode_outbound_ack_result);
    if (!result)
        co_return std::move(result).error();
    const std::uint64_t retired = result->retired_count;
    // The count is checked against the request, not just for its form: for 3 envelopes at stage
    // inspect 0 to 3 pass and 4 is a protocol error, while at another stage even 1 is.
    if (retired > params.envelopes.size() || (retired != 0 && params.stage != ct::records::OutboundStage::inspect))
        co_return Code::helper_protocol_error;
    co_return retired;
}

asio::awaitable<RelayResult<RelayInboundResult>> HelperClient::inbound(const RelayInboundParams& params) const {
    const auto request = wire_request(params);
    co_return co_await call_as(request, Clock::duration::zero(), &decode_inbound_result);
}

asio::awaitable<RelayResult<EmptyResult>> HelperClient::status(const RelayStatusParams& params) const {
    const auto request = wire_request(params);
    co_return co_await call_as(request, Clock::duration::zero(), &decode_empty_result);
}

}  // namespace ct::relay_client
