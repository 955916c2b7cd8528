// A member that keeps apart a missing key, a key holding null and a key holding a value, and
// writes back exactly the case it holds.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace ct::records {

template <class T>
class Tristate {
  public:
    Tristate() = default;  // absent
    Tristate(T value) : state_(State::value), value_(std::move(value)) {}
    // Anything T is made from, as a value (a text literal for a string member).
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Tristate> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> && std::is_constructible_v<T, U &&>)
    Tristate(U&& value) : state_(State::value), value_(std::in_place, std::forward<U>(value)) {}
    // A value, or absent for none: what a builder that never writes null fills in.
    Tristate(std::optional<T> value) {
        if (value) {
            state_ = State::value;
            value_ = std::move(value);
        }
    }
    static Tristate null() {
        Tristate t;
        t.state_ = State::null;
        return t;
    }

    bool absent() const noexcept { return state_ == State::absent; }
    bool is_null() const noexcept { return state_ == State::null; }
    bool has_value() const noexcept { return state_ == State::value; }
    explicit operator bool() const noexcept { return has_value(); }

    const T& operator*() const { return *value_; }
    T& operator*() { return *value_; }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }

    bool operator==(const Tristate&) const = default;
    // Holds a value equal to `other`.
    template <class U>
        requires(!std::is_same_v<U, Tristate> && std::equality_comparable_with<T, U>)
    bool operator==(const U& other) const {
        return has_value() && *value_ == other;
    }

  private:
    enum class State : std::uint8_t { absent, null, value };
    State state_ = State::absent;
    std::optional<T> value_;
};

}  // namespace ct::records
