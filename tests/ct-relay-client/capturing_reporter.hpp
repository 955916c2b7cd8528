// An event reporter for tests: records every (id, text) it is given, or, when told it is
// unavailable, drops them as a production reporter drops a write that fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ct-relay-client/events.hpp"

namespace ct::relay_client::test {

class CapturingReporter final : public EventReporter {
  public:
    using Event = std::pair<std::uint32_t, std::string>;

    void report(std::uint32_t id, std::string_view text) noexcept override {
        if (!available_.load())
            return;
        std::lock_guard lock(mutex_);
        events_.emplace_back(id, std::string(text));
    }

    void set_available(bool available) { available_.store(available); }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    std::atomic<bool> available_{true};
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace ct::relay_client::test
