// The owner's dialogs on threads of their own: the answer reaches the awaiting coroutine, a
// failing dialog reaches it as its exception (a confirmation as "no"), and an abandoned wait
// ends at once while the dialog's late answer is dropped on its own thread.
#include "ct-mcp/dialogs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "session_support.hpp"
#include "support/process.hpp"

namespace ct::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::test::run_on;

TEST(OwnerDialogs, TheAnswerOrTheFailureReachesTheCaller) {
    asio::io_context io;
    const std::function<int()> seven = [] {
        std::this_thread::sleep_for(20ms);
        return 7;
    };
    EXPECT_EQ(run_on(io, run_dialog(seven)), 7);
    const std::function<int()> fails = []() -> int { throw std::runtime_error("no display"); };
    try {
        run_on(io, run_dialog(fails));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no display");
    }

    const ConfirmationDialog yes = [](std::string_view message, std::string_view label) {
        return message == "m" && label == "OK";
    };
    const ConfirmationDialog throws = [](std::string_view, std::string_view) -> bool {
        throw std::runtime_error("no display");
    };
    const std::string message = "m";
    const std::string label = "OK";
    EXPECT_TRUE(run_on(io, ask_confirmation(message, label, yes)));
    EXPECT_FALSE(run_on(io, ask_confirmation(message, label, throws)));
}

TEST(OwnerDialogs, AnAbandonedWaitEndsAtOnceAndTheLateAnswerIsDroppedOnItsThread) {
    asio::io_context io;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto dropped_on = std::make_shared<std::atomic<int>>(0);  // 1: the dialog's thread, 2: another
    auto dialog_thread = std::make_shared<std::thread::id>();
    // The answer stands for a typed secret: its deleter is its wiping.
    const std::function<std::shared_ptr<int>()> dialog = [released, dropped_on, dialog_thread] {
        *dialog_thread = std::this_thread::get_id();
        released.wait();
        return std::shared_ptr<int>(new int(7), [dropped_on, dialog_thread](int* value) {
            *dropped_on = std::this_thread::get_id() == *dialog_thread ? 1 : 2;
            delete value;
        });
    };

    asio::cancellation_signal abandon;
    std::string outcome;
    asio::co_spawn(io, run_dialog(dialog),
                   asio::bind_cancellation_slot(abandon.slot(), [&](std::exception_ptr failure, std::shared_ptr<int> value) {
                       if (!failure) {
                           outcome = "answer " + std::to_string(*value);
                           return;
                       }
                       try {
                           std::rethrow_exception(failure);
                       } catch (const boost::system::system_error& e) {
                           outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
                       }
                   }));
    ct::test::run_for(io, 50ms);
    EXPECT_EQ(outcome, "");
    abandon.emit(asio::cancellation_type::terminal);
    // The dialog is still open, yet the caller is done and the context holds no work for it.
    io.restart();
    io.run();
    EXPECT_EQ(outcome, "aborted");

    release.set_value();
    EXPECT_TRUE(ct::test::eventually([&] { return dropped_on->load() != 0; }, 5s));
    EXPECT_EQ(dropped_on->load(), 1);
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
    EXPECT_EQ(outcome, "aborted");
}

}  // namespace
}  // namespace ct::mcp
