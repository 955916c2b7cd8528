// A waiter's subscription to the runtime's one change notification, for a coroutine that waits
// for a change or a deadline: subscribed before it looks, so a change between its look and its
// wait still ends the wait.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ct-remote/remote_runtime.hpp"

namespace ct::remote {

// The waker may run on any thread, and a concurrent channel is safe to send on from there; a
// change while nobody receives is kept (one slot), further ones fold into it.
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
