// The link status: whether the relay link is up and, if not, why. One cell per transport,
// changed in place by the link's tasks and read as snapshots by the status reporter, which
// can wait for the next change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-async/shutdown_signal.hpp"
#include "ct-base/clock.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/records/wire.hpp"

namespace ct::relay_client {

struct LinkStatusSnapshot {
    bool connected = false;
    std::optional<std::string> last_error;  // the code text of the last error
    std::uint64_t since = 0;                // UNIX seconds of the last change of `connected`
    std::uint64_t version = 0;              // grows with every change
};

// Whole UNIX seconds of `clock`; 0 before 1970.
std::uint64_t unix_seconds(const ct::base::Clock& clock);

// The report of one snapshot.
RelayStatusParams status_report(const LinkStatusSnapshot& snapshot);

class LinkStatus {
  public:
    // Not connected, no error, since now.
    explicit LinkStatus(std::shared_ptr<const ct::base::Clock> clock);

    // The same `connected` and the same error text change nothing and wake nobody; the same
    // `connected` with another error replaces the error only; another `connected` also moves
    // `since` to now.
    void set(bool connected, const RelayClientError* error = nullptr);
    // The error, with `connected` as it stands.
    void record_error(const RelayClientError& error);

    LinkStatusSnapshot snapshot() const;
    // Done once the version has moved past `seen` (at once when it already has).
    boost::asio::awaitable<void> changed_after(std::uint64_t seen) const;

  private:
    std::shared_ptr<const ct::base::Clock> clock_;
    mutable std::mutex mutex_;
    LinkStatusSnapshot state_;
    // Raised at the next change, then replaced.
    std::shared_ptr<ct::async::ShutdownSignal> next_change_ = std::make_shared<ct::async::ShutdownSignal>();
};

}  // namespace ct::relay_client
