// Errors as values: every fallible function of the project returns Result<T>.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace ct::base {

enum class ErrorKind {
    os_error,           // an operating-system call failed; `os_errno` holds errno
    permission_denied,  // a check refused access or trust
    invalid_data,       // input or a stored file does not have the expected form
    already_exists,     // the thing to create is already there
    other,
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    int os_errno = 0;
    std::optional<std::string> code;  // snake_case code where the caller answers with one
    std::string message;              // one text, already in the process language

    static Error os(int err, std::string message) {
        return Error{ErrorKind::os_error, err, std::nullopt, std::move(message)};
    }
    // An os_error built from the current errno, with the system's text appended.
    static Error from_errno(std::string context);
    static Error denied(std::string message) {
        return Error{ErrorKind::permission_denied, 0, std::nullopt, std::move(message)};
    }
    static Error invalid(std::string message) {
        return Error{ErrorKind::invalid_data, 0, std::nullopt, std::move(message)};
    }
    static Error exists(std::string message) {
        return Error{ErrorKind::already_exists, 0, std::nullopt, std::move(message)};
    }
    static Error other(std::string message) {
        return Error{ErrorKind::other, 0, std::nullopt, std::move(message)};
    }
    static Error with_code(std::string code, std::string message, ErrorKind kind = ErrorKind::other) {
        return Error{kind, 0, std::move(code), std::move(message)};
    }
};

// The system's description of an errno value.
std::string errno_text(int err);

// `E` is the error: Error everywhere but in a program that keeps its own closed set of codes
// (the relay client's RelayClientError). Anything that converts to `E` on its own, such as
// such a program's bare code, may be returned where a Result is expected, and is the error
// even when `T` could be built from it too.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <typename U,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, E> &&
                                          !std::is_same_v<std::decay_t<U>, T> && !std::is_convertible_v<U&&, E>>>
    Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}
    template <typename C, typename = std::enable_if_t<!std::is_same_v<std::decay_t<C>, E> &&
                                                      !std::is_same_v<std::decay_t<C>, Result> &&
                                                      std::is_convertible_v<C&&, E>>,
              typename = void>
    Result(C&& error) : state_(std::in_place_index<1>, E(std::forward<C>(error))) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

  private:
    std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(E error) : error_(std::move(error)) {}
    template <typename C, typename = std::enable_if_t<!std::is_same_v<std::decay_t<C>, E> &&
                                                      !std::is_same_v<std::decay_t<C>, Result> &&
                                                      std::is_convertible_v<C&&, E>>>
    Result(C&& error) : error_(E(std::forward<C>(error))) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

  private:
    std::optional<E> error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status{}; }

// An error answered with `code` alone: the code is its message too.
inline Error coded_error(std::string_view code) { return Error::with_code(std::string(code), std::string(code)); }

}  // namespace ct::base

// Propagates an error out of the enclosing function returning a Result.
#define CT_TRY(expr)                                   \
    do {                                               \
        auto&& ct_try_result_ = (expr);                \
        if (!ct_try_result_.ok())                      \
            return std::move(ct_try_result_).error();  \
    } while (0)

#define CT_CONCAT_INNER(a, b) a##b
#define CT_CONCAT(a, b) CT_CONCAT_INNER(a, b)

// CT_ASSIGN_OR_RETURN(auto x, f()): binds the value or propagates the error.
#define CT_ASSIGN_OR_RETURN(decl, expr)                                   \
    auto CT_CONCAT(ct_result_, __LINE__) = (expr);                        \
    if (!CT_CONCAT(ct_result_, __LINE__).ok())                            \
        return std::move(CT_CONCAT(ct_result_, __LINE__)).error();        \
    decl = std::move(CT_CONCAT(ct_result_, __LINE__)).value()

// The co_return forms of CT_TRY and CT_ASSIGN_OR_RETURN, for coroutines returning a Result.
// `expr` may be a co_await expression; its result is held by value, so nothing of the awaited
// call's temporaries is referred to afterwards.
#define CT_CO_TRY(expr)                                      \
    do {                                                     \
        auto ct_co_try_result_ = (expr);                     \
        if (!ct_co_try_result_.ok())                         \
            co_return std::move(ct_co_try_result_).error();  \
    } while (0)

// CT_CO_ASSIGN_OR_RETURN(auto x, co_await f()): binds the value or propagates the error.
#define CT_CO_ASSIGN_OR_RETURN(decl, expr)                               \
    auto CT_CONCAT(ct_co_result_, __LINE__) = (expr);                    \
    if (!CT_CONCAT(ct_co_result_, __LINE__).ok())                        \
        co_return std::move(CT_CONCAT(ct_co_result_, __LINE__)).error(); \
    decl = std::move(CT_CONCAT(ct_co_result_, __LINE__)).value()
