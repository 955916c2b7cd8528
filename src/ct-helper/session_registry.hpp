// Live local sessions of one listener: session number → a duplicate of the session's socket,
// kept so that the listener's shutdown can wake every session's pending read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "ct-base/unique_fd.hpp"

namespace ct::helper {

class SessionRegistry {
  public:
    // Adds a session; a descriptor the insertion replaces is closed.
    void insert(std::uint64_t session, base::UniqueFd duplicate);
    // Takes a session out and closes its descriptor (nothing when the sweep took it already).
    void remove(std::uint64_t session);
    // Listener shutdown: takes every entry out, shuts each socket down and closes it, so
    // that the sessions' pending reads end.
    void disconnect_all();

    std::size_t size() const;
    bool contains(std::uint64_t session) const;

  private:
    // Held only for insert, remove and the sweep, never across a wait.
    mutable std::mutex mutex_;
    std::map<std::uint64_t, base::UniqueFd> sessions_;
};

}  // namespace ct::helper
