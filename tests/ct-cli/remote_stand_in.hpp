// The remote commands against a stand-in helper: a real socket that answers each connection's
// request by its operation from a script (an operation whose script has run out is closed
// unanswered), and records every request. The environment around the commands is scripted
// too: a console, a wall clock the test sets, and a pause that only moves a steady clock on.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cli_fixtures.hpp"
#include "ct-cli/remote/commands.hpp"
#include "ct-cli/remote/entry.hpp"
#include "ct-i18n/language.hpp"
#include "support/json_text.hpp"
#include "support/manual_clock.hpp"
#include "support/stand_in_helper.hpp"

namespace ct::cli::testing {

using Answer = test::StandInHelper::Answer;

// A protection status as the helper's probe reports it.
inline std::string protection_json() {
    return R"({"provider":"windows_hello","tpm_backed":false,"recovery_configured":true,"device_binding":true,)"
           R"("migration_backup_present":false,"legacy_key_present":false,"hardware_required":false,)"
           R"("key_protection":{"scheme":"windows_hello_software","hardware":"software","evidence":"hello_metadata",)"
           R"("authentication":"windows_hello","summary":"Software key"},)"
           R"("tpm":{"version":"2.0","availability":"detected","implementation":"unknown","evidence":"linux_sysfs"}})";
}

inline Answer probe_answer() {
    return test::StandInHelper::reply(R"({"id":0,"ok":true,"result":{"protocol":4,"vault_protection":)" +
                                      protection_json() + "}}");
}

inline Answer helper_refuses(std::string_view code) {
    return test::StandInHelper::reply(R"({"ok":false,"error":{"code":")" + std::string(code) +
                                      R"(","message":"the helper's own words"}})");
}

// A paired device as the device list reports it; `extra` is appended inside the object.
inline std::string device_json(std::string_view id, std::string_view label, std::string_view caps = R"("execute")",
                               std::string_view extra = "") {
    return R"({"device_id":")" + std::string(id) + R"(","label":")" + std::string(label) +
           R"(","os":"linux","key_kind":"software","dk_pub":{"kty":"EC","crv":"P-256","x":"AAAA","y":"AAAA"},)"
           R"("ak_q":null,"ak_s":null,"caps":[)" + std::string(caps) + R"(],"attestation":null)" +
           std::string(extra) + "}";
}

inline std::string devices_json(const std::vector<std::string>& devices) {
    std::string out = R"({"devices":[)";
    for (std::size_t i = 0; i < devices.size(); ++i)
        out += (i ? "," : "") + devices[i];
    return out + "]}";
}

class ScriptedHelper {
  public:
    ScriptedHelper() = default;

    // The next answer to `op` ("protection" for the protection probe).
    void add(const std::string& op, Answer answer) {
        std::lock_guard lock(mutex_);
        script_[op].push_back(std::move(answer));
    }
    void result(const std::string& op, const std::string& result_json) {
        add(op, test::StandInHelper::result(result_json));
    }

    std::vector<test::StandInHelper::Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& request : requests())
            out.push_back(request.op);
        return out;
    }
    // The params of every request of `op`, in order.
    std::vector<std::string> params_of(const std::string& op) const {
        std::vector<std::string> out;
        for (const auto& request : requests())
            if (request.op == op)
                out.push_back(request.params);
        return out;
    }
    platform::PipeConnector connector() const { return server_.connector(); }

  private:
    Answer answer(const test::StandInHelper::Request& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto& queue = script_[request.op];
        if (queue.empty())
            return test::StandInHelper::close();
        Answer next = std::move(queue.front());
        queue.pop_front();
        return next;
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Answer>> script_;
    std::vector<test::StandInHelper::Request> requests_;
    test::StandInHelper server_{[this](const test::StandInHelper::Request& r) { return answer(r); }};
};

// 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kTestNow = 1'700'000'000;

struct ScriptedEnvironment {
    explicit ScriptedEnvironment(const ScriptedHelper& helper) : env(console, helper.connector()) {
        env.clock = &clock;
        env.steady_now = [this] { return steady; };
        env.sleep_for = [this](std::chrono::milliseconds pause) {
            sleeps.push_back(pause);
            steady += pause;
        };
        console.stdin_console = true;
    }
    ScriptedEnvironment(const ScriptedEnvironment&) = delete;

    ScriptedConsole console;
    test::ManualClock clock{kTestNow * 1000};
    std::chrono::steady_clock::time_point steady{};
    std::vector<std::chrono::milliseconds> sleeps;
    RemoteEnvironment env;

    RemoteOutcome<RemoteSuccess> run(const std::vector<std::string>& words) {
        auto parsed = parse_remote_args(words);
        if (auto* error = std::get_if<CliError>(&parsed))
            return *error;
        return dispatch_remote_command(std::get<RemoteInvocation>(parsed), env);
    }
};

inline const CliError& failure(const RemoteOutcome<RemoteSuccess>& outcome) {
    static const CliError none{"(succeeded)", "", {}};
    const auto* error = std::get_if<CliError>(&outcome);
    return error ? *error : none;
}

template <class T>
const T& success(const RemoteOutcome<RemoteSuccess>& outcome) {
    if (const auto* error = std::get_if<CliError>(&outcome))
        throw std::runtime_error("failed: " + error->code + ": " + error->message);
    return std::get<T>(std::get<RemoteSuccess>(outcome));
}

// Fixture: English texts, restored afterwards.
class EnglishTexts : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }
};

}  // namespace ct::cli::testing
