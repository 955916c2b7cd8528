#include "ct-relay-client/link/link_status.hpp"

#include <utility>

namespace ct::relay_client {

namespace asio = boost::asio;

std::uint64_t unix_seconds(const ct::base::Clock& clock) {
    const std::int64_t millis = clock.now_unix_millis();
    return millis <= 0 ? 0 : static_cast<std::uint64_t>(millis / 1000);
}

RelayStatusParams status_report(const LinkStatusSnapshot& snapshot) {
    return RelayStatusParams{snapshot.connected, snapshot.last_error, static_cast<std::int64_t>(snapshot.since)};
}

LinkStatus::LinkStatus(std::shared_ptr<const ct::base::Clock> clock) : clock_(std::move(clock)) {
    state_.since = unix_seconds(*clock_);
}

void LinkStatus::set(bool connected, const RelayClientError* error) {
    std::optional<std::string> text;
    if (error)
        text = code_text(*error);
    std::shared_ptr<ct::async::ShutdownSignal> changed;
    {
        std::lock_guard lock(mutex_);
        if (connected == state_.connected) {
            if (text == state_.last_error)
                return;
        } else {
            state_.since = unix_seconds(*clock_);
            state_.connected = connected;
        }
        state_.last_error = std::move(text);
        ++state_.version;
        changed = std::exchange(next_change_, std::make_shared<ct::async::ShutdownSignal>());
    }
    changed->raise();
}

void LinkStatus::record_error(const RelayClientError& error) {
    bool connected;
    {
        std::lock_guard lock(mutex_);
        connected = state_.connected;
    }
    set(connected, &error);
}

LinkStatusSnapshot LinkStatus::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

asio::awaitable<void> LinkStatus::changed_after(std::uint64_t seen) const {
    std::shared_ptr<ct::async::ShutdownSignal> next;
    {
        std::lock_guard lock(mutex_);
        if (state_.version > seen)
            co_return;
        next = next_change_;
    }
    co_await ct::async::wait_raised(*next);
}

}  // namespace ct::relay_client
