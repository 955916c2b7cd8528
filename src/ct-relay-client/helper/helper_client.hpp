// The relay client's only way to the helper: one call per connection on the relay socket.
// Each call connects (the server check proves the installed helper, D27), writes its request
// as the connection's first and only line, reads one reply line, and closes. No connection
// outlives its call; a client is a few values, copied freely, and any number of calls may run
// at once. Every failure is a RelayClientError code; a failed connect is also reported once as
// event 1004.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-platform/control_request.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/events.hpp"
#include "ct-relay-client/records/wire.hpp"

namespace ct::relay_client {

// The longest request JSON (its line feed not counted) and reply line (its line feed counted).
inline constexpr std::size_t kHelperRequestLimit = 1'048'575;
inline constexpr std::size_t kHelperReplyLineLimit = 1'048'576;
inline constexpr std::size_t kHelperReadChunk = 8'192;

struct HelperClientSettings {
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(5);
    // A call's deadline is its wait plus this.
    std::chrono::steady_clock::duration deadline_slack = std::chrono::seconds(5);
    // How long the helper may hold a long poll.
    std::chrono::steady_clock::duration poll_wait = std::chrono::seconds(30);
};

class HelperClient {
  public:
    // The helper's relay socket through connect_helper_pipe, bounded by the connect limit.
    HelperClient(std::filesystem::path socket, std::shared_ptr<EventReporter> reporter,
                 HelperClientSettings settings = {});
    // Another way to open the connection (tests reach a stand-in helper without the check).
    HelperClient(std::filesystem::path socket, ct::platform::PipeConnector connector,
                 std::shared_ptr<EventReporter> reporter, HelperClientSettings settings = {});

    // The production client: relay_socket(), connect_helper_pipe with a 5 s limit.
    static HelperClient production(std::shared_ptr<EventReporter> reporter);

    const std::filesystem::path& socket() const { return socket_; }

    // The next relay job, or none; the helper may hold it 30 s.
    boost::asio::awaitable<RelayResult<RelayControlPollResult>> control_poll() const;
    boost::asio::awaitable<RelayResult<ct::records::OkResponse>> control_complete(
        const ct::records::RelayControlCompleteParams& params) const;
    boost::asio::awaitable<RelayResult<SignIdentityResult>> control_sign(
        const ct::records::RelayControlSignParams& params) const;
    boost::asio::awaitable<RelayResult<RelayConfigPresenceResult>> config_presence() const;
    boost::asio::awaitable<RelayResult<RelayIdentityResult>> relay_identity() const;
    boost::asio::awaitable<RelayResult<SignIdentityResult>> sign_identity(const SignIdentityParams& params) const;
    // The outbox's envelopes; the helper may hold it 30 s.
    boost::asio::awaitable<RelayResult<RelayOutboundPollResult>> outbound_poll() const;
    // The retired count: at most the envelopes sent, and 0 unless the stage is `inspect`.
    boost::asio::awaitable<RelayResult<std::uint64_t>> outbound_ack(const RelayOutboundAckParams& params) const;
    boost::asio::awaitable<RelayResult<RelayInboundResult>> inbound(const RelayInboundParams& params) const;
    boost::asio::awaitable<RelayResult<EmptyResult>> status(const RelayStatusParams& params) const;

  private:
    // The reply's result text for one request.
    boost::asio::awaitable<RelayResult<std::string>> call(const WireRequest& request,
                                                          std::chrono::steady_clock::duration wait) const;
    template <class T>
    boost::asio::awaitable<RelayResult<T>> call_as(const WireRequest& request, std::chrono::steady_clock::duration wait,
                                                   RelayResult<T> (*decode)(std::string_view)) const;

    std::filesystem::path socket_;
    ct::platform::PipeConnector connector_;
    std::shared_ptr<EventReporter> reporter_;
    HelperClientSettings settings_;
};

}  // namespace ct::relay_client
