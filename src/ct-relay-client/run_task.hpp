// A run of the relay client driven as a task of its own, so that its caller can wait for it,
// give up waiting (to do something else first) and wait again. Dropped unfinished, it is
// cancelled, and everything it holds goes with it.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "ct-relay-client/errors.hpp"

namespace ct::relay_client {

class RunTask {
  public:
    // Starts `run` on `executor` (a strand, where the caller wants the run to interleave).
    RunTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<RelayStatus> run);
    RunTask(const RunTask&) = delete;
    RunTask& operator=(const RunTask&) = delete;
    ~RunTask();

    // Done once the run has ended (at once when it has); a cancelled wait leaves it running,
    // and it may be waited for again. Call on the executor the task was started on.
    boost::asio::awaitable<void> ended();
    // The result of a run that has ended, taken once.
    RelayStatus take();
    // ended(), then take().
    boost::asio::awaitable<RelayStatus> finished();

  private:
    struct State {
        explicit State(const boost::asio::any_io_executor& executor) : ended(executor, 1) {}
        std::optional<RelayStatus> result;
        boost::asio::experimental::channel<void(boost::system::error_code)> ended;
        boost::asio::cancellation_signal cancel;
    };

    static boost::asio::awaitable<void> drive(std::shared_ptr<State> state, boost::asio::awaitable<RelayStatus> run);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

}  // namespace ct::relay_client
