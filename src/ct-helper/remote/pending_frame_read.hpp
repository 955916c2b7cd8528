// A frame read that may outlive the wait it was started in. The remote session races its next
// line against the next approval notification; when the notification wins, the read goes on
// (a line half read is never read again from its start) and its outcome waits here for the
// session to take it. A wait never takes the outcome itself: a race drops the result of the
// branch that lost even when it had finished too, so the session takes the outcome after the
// race, whichever branch won.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-helper/remote/remote_frame.hpp"

namespace ct::helper {

class PendingFrameRead {
  public:
    using Outcome = ct::base::Result<std::optional<ct::base::SecretBuffer>>;

    // `executor`: the session's own, a strand, on which the read runs; every call is made on it
    // too, so the read's cancellation is never emitted while the read runs on another thread.
    explicit PendingFrameRead(const boost::asio::any_io_executor& executor);
    PendingFrameRead(const PendingFrameRead&) = delete;
    PendingFrameRead& operator=(const PendingFrameRead&) = delete;
    // A session dropped while a read runs: the read is told to end at once.
    ~PendingFrameRead();

    // A read runs, or its outcome waits to be taken.
    bool busy() const;

    // The outcome of the read that ended, taken out; null while none waits.
    std::shared_ptr<Outcome> take();

    // Starts a read of `reader` unless one runs or an outcome waits, then waits until an outcome
    // waits. A cancelled wait ends at once; the read goes on.
    boost::asio::awaitable<void> wait(FrameReader& reader);

    // Ends a read still in progress and waits for it, before the reader goes; any outcome is
    // dropped.
    boost::asio::awaitable<void> stop();

  private:
    struct State;
    static boost::asio::awaitable<void> read_into(FrameReader& reader, std::shared_ptr<State> state);

    boost::asio::any_io_executor executor_;
    // Shared with the read, which a dropped session does not wait for.
    std::shared_ptr<State> state_;
    boost::asio::cancellation_signal signal_;
};

}  // namespace ct::helper
