// The owner's command run after a device allowed an approval: how it is started (the
// approval's id and summary, which come from devices, reach it only as arguments and
// environment values, never as shell text) and what must hold before it may run.
#pragma once

#include <functional>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-cli/os/hook_process.hpp"

namespace ct::cli {

// /bin/sh -c 'the owner's text' corsanth-approval <id> <summary>, in "/", with `environment`
// (the command line's own) minus PATH and the three approval variables, then
// CORSANTH_APPROVAL_COMMAND, CORSANTH_APPROVAL_ID, CORSANTH_APPROVAL_SUMMARY and
// PATH=/usr/bin:/bin.
os::HookLaunch approval_hook_launch(std::string_view command, std::string_view approval_id,
                                    std::string_view summary, const char* const* environment);

// Whether this process may run the owner's command: its identity reads and it is not
// elevated (a root command line would run a text typed for the owner as root).
bool runs_as_owner();

// Where the approvals watch learns whether it may run hooks and runs them.
struct ApprovalHookHost {
    std::function<bool()> may_run = runs_as_owner;
    std::function<base::Result<int>(const os::HookLaunch&)> run = os::run_and_wait;
};

}  // namespace ct::cli
