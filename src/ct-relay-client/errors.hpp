// The one error type of the relay client, and the I/O errors some of its variants carry.
// An error leaves the process only as its code text: on standard error after the program's
// prefix, in the event that ends a service run, and as the `last_error` of the relay status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ct-base/result.hpp"

namespace ct::relay_client {

// The kind of an I/O error, in the order its names are listed.
enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    QuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    TooManyOpenFiles,
    InputOutputError,
    Other,
    Uncategorized,
};

inline constexpr std::size_t kIoErrorKindCount = 44;

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;

// The kind an errno value stands for; values outside the table are Uncategorized.
IoErrorKind io_error_kind_of_errno(int err) noexcept;

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::optional<int> os_code;  // the errno, only when the error came from the system
    std::string text;
};

// An error the system reported with `err`.
IoError io_error_from_errno(int err, std::string text);
// An error the program makes itself: no OS code.
IoError io_error_made(IoErrorKind kind, std::string text);
// An error of ct-platform's socket calls. A timed-out connection carries no OS code, though
// ct-platform builds it as an os error with ETIMEDOUT: the wait was the program's own.
IoError io_error_from(const ct::base::Error& error);

enum class RelayClientErrorCode : std::uint8_t {
    invalid_relay_configuration,
    helper_unavailable,
    helper_untrusted,
    helper_protocol_error,
    helper_rejected_request,
    identity_key_unavailable,
    relay_unreachable,
    relay_protocol_error,
    relay_http,
    queue_io_error,
    queue_corrupt,
    queue_in_use,
};

inline constexpr std::size_t kRelayClientErrorCodeCount = 12;

// The longest wait a relay answer may ask for.
inline constexpr std::chrono::seconds kRelayHttpWaitLimit{86'400};

class RelayClientError {
  public:
    using Code = RelayClientErrorCode;

    // A variant that carries nothing; `relay_http` and `queue_io_error` have their own makers.
    RelayClientError(Code code) noexcept : code_(code) {}  // NOLINT: a code is an error
    static RelayClientError relay_http(std::uint16_t status, std::chrono::seconds wait);
    static RelayClientError queue_io_error(IoError error);

    RelayClientError(RelayClientError&&) noexcept = default;
    RelayClientError& operator=(RelayClientError&&) noexcept = default;
    RelayClientError(const RelayClientError&) = delete;
    RelayClientError& operator=(const RelayClientError&) = delete;

    Code code() const noexcept { return code_; }
    // For `relay_http`: the status and the wait (0 s to 24 h); 0 and 0 s for the others.
    std::uint16_t http_status() const noexcept { return status_; }
    std::chrono::seconds wait() const noexcept { return wait_; }
    // For `queue_io_error` its I/O error, else null.
    const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }

    bool operator==(Code code) const noexcept { return code_ == code; }

  private:
    Code code_;
    std::uint16_t status_ = 0;
    std::chrono::seconds wait_{0};
    std::optional<IoError> io_;
};

// The bare code of a variant, for the ones that carry nothing ("relay_http" and
// "queue_io_error" for the others).
std::string_view code_name(RelayClientErrorCode code) noexcept;

// The only rendering of an error: the code, "relay_http_<status>", or
// "queue_io_error (<kind>)".
std::string code_text(const RelayClientError& error);

// The value of a fallible call of the relay client, or its error: the project's one Result,
// over the relay client's own error so that its codes stay closed and a bare code may be
// returned.
template <typename T>
using RelayResult = ct::base::Result<T, RelayClientError>;

using RelayStatus = RelayResult<void>;

}  // namespace ct::relay_client
