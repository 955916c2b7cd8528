// A relay control queue answered by the scripted relay client, on an I/O context with its own
// blocking lane: the road every relay call of the helper takes, with nothing in between.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/clock.hpp"
#include "ct-base/sleeper.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-records/device.hpp"
#include "ct-remote/state/relay_control.hpp"
#include "support/lane_context.hpp"
#include "support/scripted_relay_jobs.hpp"

namespace ct::test {

// The device record of a helper whose identity key is `key`.
inline ct::base::json::Json relay_device_value(const ct::platform::DeviceKey& key, std::string_view device_id) {
    ct::base::json::Json device = ct::base::json::Json::object();
    device["device_id"] = ct::base::json::text(device_id);
    device["label"] = "build box";
    device["os"] = "linux";
    device["key_kind"] = "software";
    device["dk_pub"] = ct::platform::public_jwk_value(key.public_jwk().value());
    device["ak_q"] = nullptr;
    device["ak_s"] = nullptr;
    device["caps"] = ct::base::json::Json::array({"execute"});
    device["attestation"] = nullptr;
    return device;
}

inline ct::records::DeviceRecord relay_device(const ct::platform::DeviceKey& key, std::string_view device_id) {
    return ct::records::from_value<ct::records::DeviceRecord>(relay_device_value(key, device_id)).value();
}

// The queue, its scripted answerer and the context they run on, for any fixture. Each task
// runs on a strand of its own, as the helper's sessions do: a task that races two waits with
// `||` on a context of several threads needs one.
class RelayRoad {
  public:
    void start_road(int threads = 2) {
        context.start(threads);
        boost::asio::co_spawn(boost::asio::make_strand(context.io()), relay.serve(), boost::asio::detached);
    }
    void stop_road() {
        EXPECT_TRUE(relay.stop());
        context.stop();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto out = promise->get_future();
        boost::asio::co_spawn(
            boost::asio::make_strand(context.io()),
            [](std::shared_ptr<std::promise<T>> p, boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(t);
                    p->set_value();
                } else {
                    p->set_value(co_await std::move(t));
                }
            }(promise, std::move(task)),
            boost::asio::detached);
        return out.get();
    }

    remote::RelayControlQueue queue{std::make_shared<ct::base::SystemClock>(), std::make_shared<ct::base::TimerSleeper>()};
    ScriptedRelayJobs relay{queue};
    LaneContext context;
};

class RelayRoadTest : public ::testing::Test, public RelayRoad {
  protected:
    void SetUp() override { start_road(); }
    void TearDown() override { stop_road(); }
};

template <class T>
std::string relay_code(const ct::base::Result<T>& result) {
    return result ? "ok" : result.error().code.value_or("(no code)");
}
inline std::string relay_code(const ct::base::Status& status) {
    return status ? "ok" : status.error().code.value_or("(no code)");
}

}  // namespace ct::test
