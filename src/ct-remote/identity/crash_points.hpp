// Named points inside the multi-step identity and directory changes where a test can stop the
// process, to check that the next start-up finishes or drops the change, or can act as a
// second writer between two steps. Only test builds have them; in any other build a point is
// an empty inline call.
#pragma once

#include <string_view>

#if CT_TEST_HOOKS
#include <functional>
#include <string>
#endif

namespace ct::remote {

#if CT_TEST_HOOKS

enum class CrashAction {
    exit_process,  // _exit(137) at once, as a killed process leaves things
    throw_error,   // throws CrashPointReached, for the unwinding paths
    run_callback,  // runs the armed callback, then goes on
};

struct CrashPointReached {
    std::string name;
};

// Arms one point for this process; reaching it runs the action once and disarms it.
void arm_crash_point(std::string name, CrashAction action, std::function<void()> callback = {});
void disarm_crash_points();

void crash_point(std::string_view name);

#else

inline void crash_point(std::string_view) noexcept {}

#endif

}  // namespace ct::remote
