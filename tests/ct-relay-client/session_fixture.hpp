// A relay session against the in-process test relay and a stand-in helper that holds a real
// software P-256 key: the helper answers the identity, signs challenges and takes inbound
// envelopes; both sides write what they saw into one ordered log.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capturing_reporter.hpp"
#include "ct-async/own_runtime.hpp"
#include "ct-async/shutdown_signal.hpp"
#include "ct-relay-client/link/relay_session.hpp"
#include "relay_test_kit.hpp"
#include "support/manual_clock.hpp"
#include "support/stand_in_helper.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay.hpp"

namespace ct::relay_client::test {

inline constexpr std::int64_t kSessionStartMillis = 1'700'000'000'000;
inline constexpr std::int64_t kSessionStart = kSessionStartMillis / 1000;

struct SessionRun {
    std::string outcome;  // "ok" or the error's code text
    std::chrono::seconds wait{0};
    bool connected = false;  // connected_at was set
};

struct SessionFixture {
    using Request = ct::test::StandInHelper::Request;
    using Answer = ct::test::StandInHelper::Answer;

  private:
    // First, so that they outlive the relay's and the helper's threads, which write to them.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::string> delivered_;

  public:

    std::string device_id = "device-1";
    std::string account_id = "account-1";
    RelayDeviceKey key;
    std::shared_ptr<ct::test::ManualClock> clock = std::make_shared<ct::test::ManualClock>(kSessionStartMillis);
    ct::test::TestRelay relay;

    // Each can be replaced before the run; by default they answer as the helper would.
    std::function<Answer(const Request&)> on_identity = [this](const Request&) {
        return ct::test::StandInHelper::result(R"({"dk_pub":)" + key.dk_pub() + R"(,"device_id":")" + device_id +
                                               R"(","account_id":")" + account_id + R"("})");
    };
    std::function<Answer(const Request&)> on_sign = [this](const Request& request) {
        const auto payload = nlohmann::json::parse(request.params).at("payload_b64").get<std::string>();
        return ct::test::StandInHelper::result(R"({"sig_b64":")" + key.sign(payload) + R"("})");
    };
    std::function<Answer(const Request&)> on_inbound = [](const Request&) {
        return ct::test::StandInHelper::result(R"({"ack":true})");
    };
    // Every other operation (the outbox, its acknowledgements, status reports).
    std::function<Answer(const Request&)> on_other = [](const Request&) { return ct::test::StandInHelper::result("{}"); };

    std::unique_ptr<ct::test::StandInHelper> helper;
    std::unique_ptr<LinkContext> context;

    // Against the in-process relay, or the relay at `relay_url` (the program).
    explicit SessionFixture(std::optional<std::string> relay_url = std::nullopt) {
        set_up(relay_url.value_or(relay.url()), std::nullopt);
    }
    // Against the in-process relay over TLS with this leaf, reached as https://<name>/.
    SessionFixture(const ct::test::TestLeaf& leaf, const std::string& name) : relay(leaf) {
        RelayHttpSettings limits;
        limits.trust_anchors_pem = ct::test::shared_test_ca().certificate_pem();
        limits.connect_to = {{name, 443, relay.port()}};
        set_up("https://" + name + "/", std::move(limits));
    }

    // The whole ordered log: "helper <op>" and "relay <METHOD> <path>".
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The envelopes (params `envelope`) the helper was given, as compact JSON.
    std::vector<std::string> delivered() const {
        std::lock_guard lock(mutex_);
        return delivered_;
    }
    std::vector<std::string> relay_targets() const {
        std::vector<std::string> out;
        for (const auto& request : relay.requests())
            out.push_back(request.method + " " + request.target);
        return out;
    }

    SessionRun run(SpoolDrainBranch drain = no_spool_drain,
                   std::optional<ct::async::ShutdownObserver> shutdown = std::nullopt) {
        ct::async::ShutdownFlag unused;
        const auto observer = shutdown ? *shutdown : unused.observer();
        std::optional<std::chrono::steady_clock::time_point> connected_at;
        auto result = ct::async::detail::run_on_own_runtime(
            [](const LinkContext& ctx, ct::async::ShutdownObserver o,
               std::optional<std::chrono::steady_clock::time_point>& at,
               SpoolDrainBranch d) -> boost::asio::awaitable<RelayStatus> {
                co_return co_await run_session(ctx, std::move(o), at, std::move(d));
            }(*context, observer, connected_at, std::move(drain)));
        SessionRun out{outcome(result), std::chrono::seconds(0), connected_at.has_value()};
        if (!result.ok())
            out.wait = result.error().wait();
        return out;
    }

    void log(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

  private:
    void set_up(const std::string& relay_url, std::optional<RelayHttpSettings> limits) {
        relay.use_clock(*clock);
        EXPECT_TRUE(relay.register_device(device_id, account_id, key.dk_pub()).ok());
        relay.on_request([this](const ct::test::TestRelay::Recorded& request) {
            log("relay " + request.method + " " + request.target.substr(0, request.target.find('?')));
        });
        helper = std::make_unique<ct::test::StandInHelper>([this](const Request& request) { return answer(request); });
        HelperClientSettings helper_limits;
        helper_limits.deadline_slack = std::chrono::seconds(3);
        HelperClient client(helper->path(), helper->connector(), std::make_shared<CapturingReporter>(), helper_limits);
        auto api = relay_api_open(RelayConfig{relay_url, device_id, account_id});
        EXPECT_TRUE(api.ok());
        if (limits)
            api->limits = std::move(*limits);
        LinkSettings settings;
        settings.ping_interval = std::chrono::hours(1);
        context = std::make_unique<LinkContext>(LinkContext{std::move(client),
                                                            std::make_shared<const RelayApi>(std::move(*api)),
                                                            nullptr, settings, std::make_shared<LinkStatus>(clock),
                                                            std::make_shared<ct::base::TimerSleeper>(), clock});
    }

    Answer answer(const Request& request) {
        log("helper " + request.op);
        if (request.op == "remote.relay.identity")
            return on_identity(request);
        if (request.op == "remote.sign_identity")
            return on_sign(request);
        if (request.op == "remote.relay.inbound") {
            {
                std::lock_guard lock(mutex_);
                delivered_.push_back(nlohmann::json::parse(request.params).at("envelope").dump());
            }
            return on_inbound(request);
        }
        return on_other(request);
    }
};

// A drain that keeps what the session handed it and ends the session at once with success.
// With `wait_for_pull`, it ends the session once the initial pull is delivered, noting the log
// as it stood then.
struct SessionProbe {
    bool wait_for_pull = false;
    SessionFixture* fixture = nullptr;
    std::optional<std::chrono::steady_clock::duration> lifetime;
    std::vector<std::string> events_at_pull;

    SpoolDrainBranch drain() {
        return [this](PresenceSession& session) -> boost::asio::awaitable<RelayStatus> {
            lifetime = session.lifetime;
            if (wait_for_pull) {
                co_await ct::async::shutdown_wait(session.initial_pull_done.observer());
                events_at_pull = fixture->events();
            }
            co_return RelayStatus{};
        };
    }
};

// An envelope with the members the relay routes by.
inline std::string test_envelope(const std::string& id, const std::string& to, const std::string& type = "approval_reply") {
    return R"({"id":")" + id + R"(","type":")" + type + R"(","to":")" + to + R"(","exp":4102444800})";
}

}  // namespace ct::relay_client::test
