// A user-session agent for unit tests: answers from a script, counts what it was asked, and
// can hold an answer back for a while so that another request meets the gate meanwhile.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-core/owner_agent.hpp"

namespace ct::core::testing {

class ScriptedOwner : public OwnerAgent {
  public:
    ct::base::Status authenticate_answer;  // approved by default
    ct::base::Result<bool> confirm_answer = true;  // an error: the owner could not be asked
    std::chrono::milliseconds hold{0};
    std::vector<std::string> reasons;
    std::vector<std::pair<std::string, std::string>> confirmations;  // message, OK label
    std::function<void()> while_asked;                               // runs while the owner is being asked

    static ScriptedOwner denying() {
        ScriptedOwner agent;
        agent.authenticate_answer =
            ct::base::Error::denied("Corsanth Hello authentication failed (denied, canceled, or timed out)");
        agent.confirm_answer = false;
        return agent;
    }

    boost::asio::awaitable<ct::base::Status> authenticate(std::string reason) override {
        reasons.push_back(std::move(reason));
        if (while_asked)
            while_asked();
        if (hold.count() > 0) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, hold);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        co_return authenticate_answer;
    }

    boost::asio::awaitable<ct::base::Result<bool>> confirm(std::string message, std::string ok_label) override {
        confirmations.emplace_back(std::move(message), std::move(ok_label));
        if (while_asked)
            while_asked();
        co_return confirm_answer;
    }
};

// Runs one task to its end on a fresh io_context.
template <typename T>
T run_task(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        });
    io.run();
    return std::move(*out);
}

}  // namespace ct::core::testing
