// The two slots of a tool call: the pending slot carries a call whose request ended with a
// pending approval out of the call, so that it can be run again once the owner approves;
// the replay slot carries the approved result into that re-run, where it answers the
// request in place of the helper. Each slot has its own lock, held only to put, take or
// compare.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ct-base/json_box.hpp"

namespace ct::mcp {

// A call remembered while its approval is pending.
struct PendingToolCall {
    ct::base::json::JsonBox answer;  // the helper's pending status object
    std::string tool;
    std::optional<ct::base::json::JsonBox> arguments;
    std::string op;
    ct::base::json::JsonBox params;  // as the tool built them, before the approval keys
    std::int64_t expires_at = 0;     // UNIX seconds; 0 when the answer had none
};

// The approved answer to one request of a re-run.
struct ReplayEntry {
    std::string op;
    ct::base::json::JsonBox params;
    ct::base::json::JsonBox result;  // null when the approved answer had none
};

template <typename T>
class CallSlot {
  public:
    CallSlot() = default;
    explicit CallSlot(T value) : value_(std::move(value)) {}
    CallSlot(const CallSlot&) = delete;
    CallSlot& operator=(const CallSlot&) = delete;

    void put(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }
    // Takes the content only when `matches` holds for it; otherwise the slot stays as it was.
    template <typename Predicate>
    std::optional<T> take_if(const Predicate& matches) {
        std::lock_guard lock(mutex_);
        if (!value_ || !matches(*value_))
            return std::nullopt;
        return std::exchange(value_, std::nullopt);
    }

  private:
    std::mutex mutex_;
    std::optional<T> value_;
};

using PendingSlot = CallSlot<PendingToolCall>;
using ReplaySlot = CallSlot<ReplayEntry>;

}  // namespace ct::mcp
