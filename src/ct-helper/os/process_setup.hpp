// Process-wide settings the helper makes at start and at exit.
#pragma once

#include <initializer_list>

namespace ct::helper::os {

// umask 077; must run before any thread exists.
void set_private_umask();

// One heap arena: glibc would keep one per runtime thread, each holding on to the memory of
// the large vault documents it once parsed. A save copies the shared document on whichever
// lane thread runs it and the old one is freed on another, so with two arenas each grew to
// hold documents of its own after a burst of writes to a large vault; with one, the next
// document reuses what the last one freed. The threads' own caches keep most small blocks off
// the arena's lock. Blocks of 256 KiB and more are mapped on their own and unmapped when
// freed. Must run before any thread exists.
void limit_heap_arenas();

// Blocks `signals` for the calling thread. Used once the runtime threads are gone so that a
// signal arriving while the handlers are torn down stays pending instead of taking its
// default action.
void block_signals(std::initializer_list<int> signals);

}  // namespace ct::helper::os
