#include <chrono>

#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

boost::asio::awaitable<void> remote_timer_task(std::weak_ptr<RemoteRuntime> runtime, const ct::base::Clock& clock,
                                               const ct::base::Sleeper& sleeper) {
    constexpr std::int64_t kPeriodMillis = 1000;
    std::int64_t next_tick = clock.now_unix_millis();
    for (;;) {
        {
            // Held only for the pass: between ticks the task never keeps the runtime alive.
            const std::shared_ptr<RemoteRuntime> held = runtime.lock();
            if (!held)
                co_return;
            const auto passed =
                co_await ct::async::run_blocking([&] { return held->run_remote_timers(); }, ct::async::LaneWork::write);
            if (!passed || !passed->ok())
                held->wake_waiters();
        }
        // The schedule keeps its own beat: a pass that overran leaves its missed ticks due now.
        next_tick += kPeriodMillis;
        if (!co_await sleeper.sleep(std::chrono::milliseconds(next_tick - clock.now_unix_millis())))
            co_return;
    }
}

}  // namespace ct::remote
