// Control jobs against the in-process test relay, with a stand-in helper that signs challenges
// with the device's software key and keeps every completion it is given. The jobs run on one
// runtime of several threads that lives as long as the rig, as they do in the relay client,
// so that what a job leaves open (a presence socket with a read on its way) serves the next.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ct-relay-client/control/control_job.hpp"
#include "support/manual_clock.hpp"
#include "support/stand_in_helper.hpp"
#include "support/test_relay.hpp"
#include "capturing_reporter.hpp"
#include "relay_test_kit.hpp"

namespace ct::relay_client::test {

inline constexpr std::int64_t kJobStartMillis = 1'700'000'000'000;

// The result a job reports for a failure code.
inline std::string failure(const std::string& code) { return R"({"kind":"failure","value":")" + code + R"("})"; }

struct JobRig {
    using StandInHelper = ct::test::StandInHelper;

    // First, so that it goes last: everything below may still have work on it.
    boost::asio::io_context runtime{3};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(runtime);
    std::vector<std::thread> threads;

    std::mutex mutex;
    std::map<std::string, std::string> completions;  // by job id
    std::atomic<int> jobs{0};
    // Runs on the helper's side before each signature is given.
    std::function<void()> before_sign;
    RelayDeviceKey key;
    std::shared_ptr<ct::test::ManualClock> clock = std::make_shared<ct::test::ManualClock>(kJobStartMillis);
    ct::test::TestRelay relay;
    StandInHelper helper{[this](const StandInHelper::Request& request) {
        if (request.op == "remote.relay.control.sign") {
            if (before_sign)
                before_sign();
            const auto payload = nlohmann::json::parse(request.params).at("payload_b64").get<std::string>();
            return StandInHelper::result(R"({"sig_b64":")" + key.sign(payload) + R"("})");
        }
        const auto params = nlohmann::json::parse(request.params);
        std::lock_guard lock(mutex);
        completions[params.at("id").get<std::string>()] = params.at("result").dump();
        return StandInHelper::result(R"({"ok":true})");
    }};
    ControlContext context{HelperClient(helper.path(), helper.connector(), std::make_shared<CapturingReporter>())};

    JobRig() {
        relay.use_clock(*clock);
        context.clock = clock;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([this] { runtime.run(); });
    }
    JobRig(const JobRig&) = delete;
    JobRig& operator=(const JobRig&) = delete;
    ~JobRig() {
        // The relays' tables go first: a socket dropped there closes its connection, which ends
        // the read it may have left waiting, and then the runtime runs out of work.
        context.relays.reset();
        work.reset();
        for (auto& thread : threads)
            thread.join();
    }

    std::string device_record(const std::string& device_id) const {
        return R"({"device_id":")" + device_id + R"(","label":"Laptop","os":"linux","key_kind":"software","dk_pub":)" +
               key.dk_pub() + R"(,"ak_q":null,"ak_s":null,"caps":[],"attestation":null})";
    }
    // The job's result as the helper is told it.
    std::string run(const std::string& op, const std::string& params, std::optional<std::string> device = {},
                    std::optional<std::string> relay_url = {}) {
        const std::string id = "job-" + std::to_string(++jobs);
        nlohmann::json job = {{"id", id}, {"relay_url", relay_url.value_or(relay.url())}, {"command", {{"op", op}}}};
        if (!params.empty())
            job["command"]["params"] = nlohmann::json::parse(params);
        if (device)
            job["device_id"] = *device;
        auto decoded = ct::records::from_json<ct::records::RelayControlJob>(job.dump());
        EXPECT_TRUE(decoded.ok()) << job.dump();
        if (!decoded.ok())
            return "(job not read)";
        boost::asio::co_spawn(runtime, run_control_job(context, std::move(*decoded)), boost::asio::use_future).get();
        std::lock_guard lock(mutex);
        const auto done = completions.find(id);
        return done == completions.end() ? "(no completion)" : done->second;
    }
    // Registers the device with the relay under `account` and signs it in.
    void sign_in(const std::string& device_id, const std::string& account = "acc-1") {
        ASSERT_TRUE(relay.register_device(device_id, account, key.dk_pub()).ok());
        ASSERT_EQ(run("authenticate", device_record(device_id)),
                  R"({"kind":"authenticated","value":{"account_id":")" + account + R"("}})");
    }
};

}  // namespace ct::relay_client::test
