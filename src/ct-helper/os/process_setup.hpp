// Process-wide settings the helper makes at start and at exit.
#pragma once

#include <initializer_list>

namespace ct::helper::os {

// umask 077; must run before any thread exists.
void set_private_umask();

// At most two heap arenas: glibc would keep one per runtime thread, each holding on to the
// memory of the large vault documents it once parsed. Blocks of 256 KiB and more are mapped
// on their own and unmapped when freed. Must run before any thread exists.
void limit_heap_arenas();

// Blocks `signals` for the calling thread. Used once the runtime threads are gone so that a
// signal arriving while the handlers are torn down stays pending instead of taking its
// default action.
void block_signals(std::initializer_list<int> signals);

}  // namespace ct::helper::os
