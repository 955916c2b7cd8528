// Process-wide settings that the programs make at start.
#pragma once

#include "ct-base/result.hpp"

namespace ct::platform::os {

// With effective uid 0: no core file and no ptrace-style access by other processes of the
// same uid (PR_SET_DUMPABLE 0, RLIMIT_CORE 0): an elevated command line and the helper hold
// the master key and secrets, which must never reach a dump.
void keep_secrets_out_of_core_dumps();

// The same whatever the effective uid: for the programs the helper starts for the owner,
// which other programs of the owner's uid must not read or trace.
void keep_out_of_core_dumps_always();

// A peer that goes away must give EPIPE on write, not end the process.
void ignore_broken_pipes();

// For builds with test hooks, which read test-only settings and trust a test publisher, so
// must never run against a real install: succeeds only when CORSANTH_ROOT is set and names
// a folder other than "/" (also through another spelling or a link); else
// "test build: refusing to run on a real install".
base::Status check_staged_root();

}  // namespace ct::platform::os
