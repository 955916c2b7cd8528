// A member that keeps apart a missing key, a key holding null and a key holding a value, and
// writes back exactly the case it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace ct::records {

template <class T>
class Tristate {
  public:
    Tristate() = default;  // absent
    Tristate(T value) : state_(State::value), value_(std::move(value)) {}
    static Tristate null() {
        Tristate t;
        t.state_ = State::null;
        return t;
    }

    bool absent() const noexcept { return state_ == State::absent; }
    bool is_null() const noexcept { return state_ == State::null; }
    bool has_value() const noexcept { return state_ == State::value; }

    const T& operator*() const { return *value_; }
    T& operator*() { return *value_; }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }

    bool operator==(const Tristate&) const = default;

  private:
    enum class State : std::uint8_t { absent, null, value };
    State state_ = State::absent;
    std::optional<T> value_;
};

}  // namespace ct::records
