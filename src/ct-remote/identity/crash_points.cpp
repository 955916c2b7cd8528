/*
 * Keeps at most one armed point for the whole process behind a mutex; arming again replaces it,
 * and a point reached under another name passes without effect. A matching point is taken out
 * under the lock, and its action runs once the lock is released, so a callback can arm the next
 * point without a deadlock.
 */
#include "ct-remote/identity/crash_points.hpp"

#if CT_TEST_HOOKS

#include <unistd.h>

#include <mutex>
#include <optional>

namespace ct::remote {

namespace {

struct ArmedPoint {
    std::string name;
    CrashAction action;
    std::function<void()> callback;
};

std::mutex g_crash_mutex;
std::optional<ArmedPoint> g_armed_point;

}  // namespace

void arm_crash_point(std::string name, CrashAction action, std::function<void()> callback) {
    std::lock_guard lock(g_crash_mutex);
    g_armed_point = ArmedPoint{std::move(name), action, std::move(callback)};
}

void disarm_crash_points() {
    std::lock_guard lock(g_crash_mutex);
    g_armed_point.reset();
}

void crash_point(std::string_view name) {
    std::optional<ArmedPoint> reached;
    {
        std::lock_guard lock(g_crash_mutex);
        if (!g_armed_point || g_armed_point->name != name)
            return;
        reached = std::move(g_armed_point);
        // Moving from an optional leaves it engaged, so this reset is what disarms the point.
        g_armed_point.reset();
    }
    switch (reached->action) {
        case CrashAction::exit_process: ::_exit(137);
        case CrashAction::throw_error: throw CrashPointReached{reached->name};
        case CrashAction::run_callback:
            if (reached->callback)
                reached->callback();
            return;
    }
}

}  // namespace ct::remote

#endif
