// The worker's waiting message: shown on a thread of its own, its close flag returned at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <string>

#include "ct-mcp/dialogs.hpp"

namespace ct::mcp {
namespace {

using namespace std::chrono_literals;

// A message dialog that reports what it was given and returns once its flag is set.
// Shared with the dialog's thread, which may still be leaving it when the test goes on.
struct Shown : std::enable_shared_from_this<Shown> {
    std::promise<std::string> given;
    std::promise<void> gone;

    MessageDialog dialog() {
        return [self = shared_from_this()](std::string_view message, std::chrono::milliseconds limit,
                                           const std::atomic<bool>& close) {
            self->given.set_value(std::string(message) + "|" + std::to_string(limit.count()));
            while (!close.load())
                std::this_thread::sleep_for(2ms);
            self->gone.set_value();
        };
    }
};

TEST(MessageDialog, FlagComesBackAtOnceAndClosesTheDialog) {
    struct Case {
        std::uint64_t seconds;
        std::string limit;
    } cases[] = {
        {0, "0"},
        {600, "600000"},
        {std::numeric_limits<std::uint64_t>::max(), std::to_string(std::chrono::milliseconds::max().count())},
    };
    for (const auto& c : cases) {
        auto shown = std::make_shared<Shown>();
        auto given = shown->given.get_future();
        auto gone = shown->gone.get_future();
        const CloseFlag flag = show_message_dialog("Waiting…\n\nCode: ABCD-EFGH", c.seconds, shown->dialog());
        ASSERT_TRUE(flag);
        EXPECT_FALSE(flag->load());
        ASSERT_EQ(given.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(given.get(), "Waiting…\n\nCode: ABCD-EFGH|" + c.limit);
        close_message_dialog(flag);
        EXPECT_EQ(gone.wait_for(10s), std::future_status::ready);
    }

    // Closed before the dialog has appeared: it goes at its first look.
    auto early = std::make_shared<Shown>();
    auto gone = early->gone.get_future();
    const CloseFlag flag = show_message_dialog("x", 5, early->dialog());
    close_message_dialog(flag);
    EXPECT_EQ(gone.wait_for(10s), std::future_status::ready);
    close_message_dialog(flag);  // after it has gone: no effect
}

}  // namespace
}  // namespace ct::mcp
