// Runs one task of ct-mcp in a forked child on the program's own runtime, as the program
// does: the child ends with _exit as soon as the task has ended, whatever else (a relay
// direction blocked on a read) still runs. What the task changes in the process (directory,
// environment, language) stays in the child.
#pragma once

#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/entry.hpp"
#include "ct-mcp/runtime.hpp"
#include "support/process.hpp"

namespace ct::test {

// "finished", "worker" or the failure's message.
inline std::string outcome_text(const ct::mcp::LaunchOutcome& outcome) {
    switch (outcome.kind) {
    case ct::mcp::LaunchOutcome::Kind::finished:
        return "finished";
    case ct::mcp::LaunchOutcome::Kind::worker:
        return "worker";
    case ct::mcp::LaunchOutcome::Kind::failed:
        break;
    }
    return outcome.error->message;
}

// In the child (which must not return): `task` on a fresh runtime; `report` gets the
// outcome and what the task left and returns the text written to `out_fd`; then _exit(0).
inline void run_task_and_exit(int out_fd,
                              const std::function<boost::asio::awaitable<ct::mcp::LaunchOutcome>(ct::mcp::Runtime&)>& task,
                              const std::function<std::string(ct::mcp::LaunchOutcome&)>& report) {
#if CT_TEST_HOOKS
    // The parent may have decided the language already; the child decides its own.
    ct::i18n::forget_language_for_tests();
#endif
    auto* runtime = new ct::mcp::Runtime();  // never destroyed: the child ends with _exit
    boost::asio::co_spawn(runtime->io, task(*runtime),
                          [out_fd, &report](std::exception_ptr failure, ct::mcp::LaunchOutcome outcome) {
                              write_all(out_fd, failure ? std::string("(exception)") : report(outcome));
                              ::_exit(0);
                          });
    runtime->io.run();
    ::_exit(3);
}

}  // namespace ct::test
