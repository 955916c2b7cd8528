#include "ct-relay-client/link/inbound_ledger.hpp"

#include <span>

#include "ct-base/crypto.hpp"

namespace ct::relay_client {

std::string InboundLedger::key_of(std::string_view envelope) {
    const auto digest = ct::base::crypto::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size()));
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

InboundLedger::Arrival InboundLedger::arrive(std::string_view envelope) {
    auto [at, added] = states_.try_emplace(key_of(envelope), State::queued);
    if (added)
        return Arrival::deliver;
    if (at->second != State::handed || acknowledgements_waiting_ >= kAcknowledgementsWaiting)
        return Arrival::drop;
    at->second = State::handed_queued;
    ++acknowledgements_waiting_;
    return Arrival::acknowledge;
}

void InboundLedger::not_queued(std::string_view envelope) {
    const auto at = states_.find(key_of(envelope));
    if (at == states_.end())
        return;
    if (at->second == State::queued) {
        states_.erase(at);
    } else if (at->second == State::handed_queued) {
        at->second = State::handed;
        --acknowledgements_waiting_;
    }
}

bool InboundLedger::handed_over(std::string_view envelope) const {
    const auto at = states_.find(key_of(envelope));
    return at != states_.end() && at->second != State::queued;
}

void InboundLedger::handed(std::string_view envelope) {
    std::string key = key_of(envelope);
    auto [at, added] = states_.try_emplace(key, State::handed);
    if (!added && at->second != State::queued)
        return;
    at->second = State::handed;
    handed_order_.push_back(std::move(key));
    if (handed_order_.size() > kRemembered)
        forget_oldest_handed();
}

void InboundLedger::acknowledged_again(std::string_view envelope) {
    const auto at = states_.find(key_of(envelope));
    if (at != states_.end() && at->second == State::handed_queued) {
        at->second = State::handed;
        --acknowledgements_waiting_;
    }
}

void InboundLedger::forget_oldest_handed() {
    // One still waiting as an acknowledgement goes to the helper again when its turn comes.
    if (const auto at = states_.find(handed_order_.front()); at != states_.end()) {
        if (at->second == State::handed_queued)
            --acknowledgements_waiting_;
        states_.erase(at);
    }
    handed_order_.pop_front();
}

}  // namespace ct::relay_client
