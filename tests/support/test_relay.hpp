// A relay for tests: HTTP/1.1 on 127.0.0.1 (port 0), plain or over TLS with a test CA's leaf,
// served on threads of its own, with one route table over one model (RelayModel: devices,
// challenges, session tokens, mailboxes, approvals, pairings, recovery codes), per-route
// scripted faults and a recorder of every request. Routes it does not know answer 404.
// `Authorization` values are recorded for assertions only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ct-base/clock.hpp"
#include "ct-base/result.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay_model.hpp"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace ct::test {

class TestRelay {
    using asio_context = boost::asio::io_context;

  public:
    struct Recorded {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // in received order
        std::string body;
    };
    // How one route answers. A status or a body set here answers in place of the model, which
    // then neither sees nor changes anything (an unset body is the route's plain success
    // answer); the other members shape whatever answer goes out.
    struct Script {
        std::optional<unsigned> status;
        std::optional<std::string> retry_after;
        std::optional<std::string> body;
        std::optional<std::uint64_t> content_length;  // declared instead of the body's size
        bool body_never_ends = false;  // after the head and the body, hold the connection
        bool silence = false;          // read the request, answer nothing
        bool close = false;            // read the request, close without answering
        bool chunked = false;          // the body in chunks of at most 7 bytes, no Content-Length
    };

    // The presence WebSocket ("GET /v1/presence" with an upgrade): frames the relay sends
    // right after the upgrade, in order and at once.
    struct PresenceFrame {
        enum class Kind { text, binary, ping, pong };
        Kind kind = Kind::text;
        std::string payload;
    };
    struct PresenceScript {
        std::optional<unsigned> refuse_status;  // an HTTP answer in place of the upgrade
        std::optional<std::string> retry_after;  // on that answer
        // The subprotocol answered; unset echoes the asked one, empty leaves the header out.
        std::optional<std::string> subprotocol;
        // How each {"t":"ping"} is answered: a text {"t":"pong"}, a Pong control frame, or not
        // at all (a silent relay).
        enum class PingAnswer { text_pong, control_pong, none };
        PingAnswer ping_answer = PingAnswer::text_pong;
        bool close_at_once = false;  // a Close frame right after the upgrade
        std::vector<PresenceFrame> at_once;
        // A relay that lost every acknowledgement: with each envelope new to this connection it
        // first sends again every envelope any presence connection was sent before (of this
        // device and of others), in the order they were first sent.
        bool redeliver_history = false;
        // A relay that floods: each envelope of this type new to this connection is sent this
        // many times in a row.
        std::string flood_type;
        std::size_t flood_copies = 1;
    };
    // What the relay saw on one presence connection, complete once the connection has ended.
    struct PresenceRecord {
        std::string device_id;
        std::vector<std::string> texts;  // text messages received, in order
        std::vector<std::string> pong_payloads;
        std::vector<std::string> envelopes_sent;  // the envelope texts of its envelope frames, in order
        std::optional<int> close_code;  // a Close frame received: its code, 0 when it had none
        bool ended = false;
    };

    TestRelay();
    // TLS with this leaf (url() still names 127.0.0.1; clients map their host onto port()).
    explicit TestRelay(const TestLeaf& leaf);
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;
    ~TestRelay();

    // "http://127.0.0.1:<port>/".
    std::string url() const;
    std::uint16_t port() const { return port_; }

    // The script for "<METHOD> <path>" (the path without its query), e.g. "POST /v1/messages/ack".
    void script(const std::string& route, Script script);
    std::vector<Recorded> requests() const;
    void script_presence(PresenceScript script);
    // The script of the next presence connection only; later ones take the standing one again.
    void script_next_presence(PresenceScript script);
    // Every presence connection upgraded so far, in the order they came.
    std::vector<PresenceRecord> presence() const;
    // Called with each request as it is recorded, on the thread that serves it.
    void on_request(std::function<void(const Recorded&)> observer);

    // The model (RelayModel's operations, under the relay's lock).
    ct::base::Status register_device(const std::string& device_id, const std::string& account_id,
                                     std::string_view dk_pub_json);
    ct::base::Status push_envelope(const std::string& device_id, std::string_view envelope_json);
    std::vector<std::string> mailbox(const std::string& device_id) const;
    std::vector<std::string> presence_envelopes(const std::string& device_id) const;
    std::optional<std::string> approval_state(const std::string& approval_id) const;
    std::optional<std::string> account_of(const std::string& device_id) const;
    std::optional<std::string> pairing_state(const std::string& pairing_id) const;
    void use_clock(const ct::base::Clock& clock);
    void set_token_lifetime(std::chrono::seconds lifetime);

  private:
    using Answer = RelayModel::Answer;
    void accept_loop();
    void start();
    void serve(int connection);
    template <class Stream>
    void serve_on(Stream& stream, asio_context& context, int connection);
    void hold_until_stopped(int connection);
    template <class Stream, class Request>
    void serve_presence(Stream& stream, asio_context& context, const Request& request,
                        const std::optional<std::string>& authorization, int connection);
    // Tells every open presence connection to look at its device's mailbox.
    void wake_presence();

    std::shared_ptr<boost::asio::ssl::context> tls_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::map<std::string, Script> scripts_;
    PresenceScript presence_script_;
    std::deque<PresenceScript> next_presence_scripts_;
    std::vector<std::shared_ptr<PresenceRecord>> presence_;
    std::vector<std::string> presence_history_;  // every envelope first sent on a presence socket
    std::map<std::uint64_t, std::function<void()>> presence_wakers_;
    std::uint64_t next_presence_ = 0;
    RelayModel model_;
    std::function<void(const Recorded&)> observer_;
    std::vector<Recorded> recorded_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A text message of the presence socket.
inline TestRelay::PresenceFrame text_frame(std::string payload) {
    return TestRelay::PresenceFrame{TestRelay::PresenceFrame::Kind::text, std::move(payload)};
}

}  // namespace ct::test
