// Process-wide settings the helper makes at start and at exit.
#pragma once

#include <initializer_list>

namespace ct::helper::os {

// umask 077; must run before any thread exists.
void set_private_umask();

// With effective uid 0: no core file and no ptrace-style access by other processes of the
// same uid (PR_SET_DUMPABLE 0, RLIMIT_CORE 0), so secrets never reach a dump.
void keep_secrets_out_of_core_dumps();

// A peer that goes away must give EPIPE on write, not end the process.
void ignore_broken_pipes();

// Blocks `signals` for the calling thread. Used once the runtime threads are gone so that a
// signal arriving while the handlers are torn down stays pending instead of taking its
// default action.
void block_signals(std::initializer_list<int> signals);

}  // namespace ct::helper::os
