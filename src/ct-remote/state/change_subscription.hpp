// One look's subscription to the runtime's change notice: registered when made, so that a
// change after that (while the look runs) still ends the wait that follows; dropped with its
// registration. The waker may run on any thread, and a concurrent channel is safe to send on
// from there.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

class ChangeSubscription {
  public:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    ChangeSubscription(RemoteRuntime& runtime, const boost::asio::any_io_executor& executor)
        : runtime_(runtime), channel_(std::make_shared<Channel>(executor, 1)) {
        token_ = runtime_.add_waiter([channel = channel_] { channel->try_send(boost::system::error_code{}); });
    }
    ~ChangeSubscription() { runtime_.remove_waiter(token_); }
    ChangeSubscription(const ChangeSubscription&) = delete;
    ChangeSubscription& operator=(const ChangeSubscription&) = delete;
    Channel& channel() { return *channel_; }

  private:
    RemoteRuntime& runtime_;
    std::shared_ptr<Channel> channel_;
    std::uint64_t token_ = 0;
};

}  // namespace ct::remote
