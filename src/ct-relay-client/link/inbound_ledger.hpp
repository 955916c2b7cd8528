// What one relay session has taken off its socket for the helper, so that copies of an envelope
// cost neither a helper call nor a place in the inbound backlog: a relay that lost its
// acknowledgements, or one that floods, sends the same envelope again and again. An envelope
// is known by its whole text (its digest): two envelopes that share an id (a request and the
// cancel of the same approval) stay two. Only the session's strand uses it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ct::relay_client {

class InboundLedger {
  public:
    // Envelopes the helper took that are remembered; the oldest are forgotten beyond it (a copy
    // of one forgotten goes to the helper again, which refuses it as it refused the first).
    static constexpr std::size_t kRemembered = 1024;
    // Acknowledgements of copies waiting in the backlog at once: the rest of it stays free for
    // new envelopes, which end the session when they find it full (a copy found with this many
    // waiting is dropped; the relay offers it again).
    static constexpr std::size_t kAcknowledgementsWaiting = 2;

    // What the keeper does with an envelope that came on the socket.
    enum class Arrival {
        deliver,      // new to this session: to the helper, then acknowledged
        acknowledge,  // the helper has it: acknowledged again only
        drop,         // already waiting in the backlog, as itself or as an acknowledgement
    };

    // An envelope the keeper puts in the backlog (deliver or acknowledge) counts as waiting there
    // until the delivery takes it.
    Arrival arrive(std::string_view envelope);
    // The keeper could not put it in the backlog after all.
    void not_queued(std::string_view envelope);
    // Whether the helper already took this envelope in this session.
    bool handed_over(std::string_view envelope) const;
    // The helper took it (its answer came; it may have refused it for good).
    void handed(std::string_view envelope);
    // The delivery took an acknowledgement-only entry off the backlog.
    void acknowledged_again(std::string_view envelope);

  private:
    enum class State { queued, handed, handed_queued };
    static std::string key_of(std::string_view envelope);
    void forget_oldest_handed();

    std::unordered_map<std::string, State> states_;
    std::size_t acknowledgements_waiting_ = 0;  // keys in handed_queued
    std::deque<std::string> handed_order_;  // keys in the order the helper took them
};

}  // namespace ct::relay_client
