// What the worker's session tests share: a hand-driven clock, running a task on an I/O
// context until its result is in, JSON shorthands and a recording MCP client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-mcp/approval_wait.hpp"
#include "ct-mcp/helper_client.hpp"
#include "ct-mcp/session.hpp"
#include "fake_helper.hpp"

namespace ct::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::base::json::Json;
using ct::mcp::Outcome;
using ct::mcp::SessionClock;

inline constexpr const char* kReady = "{\"ready\":true,\"protocol\":4}\n";
// 2026-12-18T01:00:00.123Z
inline constexpr std::int64_t kWallBaseMillis = 1797555600123;

// Hand-driven offsets on top of the real monotonic clock and a fixed wall clock.
struct TestClock {
    std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    SessionClock clock() const {
        auto offset = offset_ms;
        return SessionClock{
            [offset] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset->load()); },
            [offset] {
                return std::chrono::system_clock::time_point(std::chrono::milliseconds(kWallBaseMillis + offset->load()));
            }};
    }
    void advance(std::chrono::milliseconds by) { offset_ms->fetch_add(by.count()); }
};

// The task's result, running the context (and every background task) until it is in. Held
// in an optional: a spawned task's result needs a default value.
template <typename T>
asio::awaitable<std::optional<T>> held(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}
inline asio::awaitable<bool> held(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, held(std::move(task)), asio::use_future);
    while (future.wait_for(0s) != std::future_status::ready) {
        if (io.stopped())
            io.restart();
        io.run_one_for(20ms);
    }
    if constexpr (std::is_void_v<T>)
        future.get();
    else
        return std::move(*future.get());
}

// Runs the background tasks for a while.
inline void run_for(asio::io_context& io, std::chrono::milliseconds how_long) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) {
        if (io.stopped())
            io.restart();
        io.run_one_for(10ms);
    }
}

inline Json parsed(std::string_view text) { return ct::base::json::parse(text)->release(); }
inline std::string compact(const Json& value) { return ct::base::json::to_std(ct::base::json::write_compact(value)); }
inline std::string outcome_text(const Outcome& outcome) {
    return outcome ? compact(**outcome) : "error: " + outcome.error().message;
}

// An MCP client that records every notification as "method compact-params".
class RecordingPeer : public ct::mcp::ClientPeer {
  public:
    asio::awaitable<ct::base::Status> notify(const std::string& method, const Json& params) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(method + " " + compact(params));
        co_return ct::base::ok_status();
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> sent_;
};

// A reply line of the helper for `request`: {"result": v}, {"error": text}, or nothing for {}.
inline std::string reply_line(const nlohmann::json& request, const nlohmann::json& answer) {
    nlohmann::json reply{{"id", request["id"]}};
    if (answer.contains("result")) {
        reply["ok"] = true;
        reply["result"] = answer["result"];
    } else if (answer.contains("error")) {
        reply["ok"] = false;
        reply["error"] = answer["error"];
    } else {
        return "";
    }
    return reply.dump() + "\n";
}

// A helper's answers per op, taken in order; an op without answers left gets none, except
// "remote.status", which reads {"approval":{}}.
struct ScriptedAnswers {
    std::map<std::string, std::deque<nlohmann::json>> by_op;

    nlohmann::json next(const std::string& op) {
        auto found = by_op.find(op);
        if (found == by_op.end() || found->second.empty())
            return op == "remote.status" ? nlohmann::json{{"result", {{"approval", nlohmann::json::object()}}}}
                                         : nlohmann::json::object();
        nlohmann::json answer = std::move(found->second.front());
        found->second.pop_front();
        return answer;
    }
};

// Answers the hand-shake, then each request line from `answers` (used on the helper's thread
// only).
inline FakeHelper::Script ready_then_answer(ScriptedAnswers answers) {
    return [answers](FakeConnection& c) mutable {
        if (!c.read_line())
            return;
        c.write(kReady);
        while (auto line = c.read_line()) {
            const auto request = nlohmann::json::parse(*line);
            c.write(reply_line(request, answers.next(request["op"].get<std::string>())));
        }
    };
}

// A session with the approval hooks on its reader, as the worker makes it.
inline std::shared_ptr<ct::mcp::Session> approval_session(const ct::mcp::HelperEndpoint& endpoint,
                                                          SessionClock clock = {},
                                                          ct::mcp::RuntimeBudgets budgets = {}) {
    auto session = ct::mcp::create_session(
        0ms, std::move(budgets), ct::mcp::SessionOptions{std::move(clock), endpoint, ct::mcp::approval_reader_hooks()});
    EXPECT_TRUE(session.ok());
    return std::move(*session);
}

// A steady clock that stands still at `at`, and the fixed wall clock.
inline SessionClock frozen_clock(std::chrono::steady_clock::time_point at) {
    return SessionClock{[at] { return at; },
                        [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kWallBaseMillis)); }};
}

}  // namespace ct::test
