#include "ct-relay-client/errors.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "ct-platform/pipe_client.hpp"

namespace ct::relay_client {

namespace {

constexpr std::array<std::string_view, kIoErrorKindCount> kKindNames = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "StorageFull",
    "NotSeekable",
    "QuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "InProgress",
    "TooManyOpenFiles",
    "InputOutputError",
    "Other",
    "Uncategorized",
};
static_assert(static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1 == kIoErrorKindCount);

struct ErrnoKind {
    int err;
    IoErrorKind kind;
};

// The one table from errno values to kinds. EAGAIN and EWOULDBLOCK, and EOPNOTSUPP and
// ENOTSUP, are one value each on Linux; the first row of a value wins.
constexpr ErrnoKind kErrnoKinds[] = {
    {ENOENT, IoErrorKind::NotFound},
    {EACCES, IoErrorKind::PermissionDenied},
    {EPERM, IoErrorKind::PermissionDenied},
    {ECONNREFUSED, IoErrorKind::ConnectionRefused},
    {ECONNRESET, IoErrorKind::ConnectionReset},
    {EHOSTUNREACH, IoErrorKind::HostUnreachable},
    {ENETUNREACH, IoErrorKind::NetworkUnreachable},
    {ECONNABORTED, IoErrorKind::ConnectionAborted},
    {ENOTCONN, IoErrorKind::NotConnected},
    {EADDRINUSE, IoErrorKind::AddrInUse},
    {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable},
    {ENETDOWN, IoErrorKind::NetworkDown},
    {EPIPE, IoErrorKind::BrokenPipe},
    {EEXIST, IoErrorKind::AlreadyExists},
    {EAGAIN, IoErrorKind::WouldBlock},
    {EWOULDBLOCK, IoErrorKind::WouldBlock},
    {ENOTDIR, IoErrorKind::NotADirectory},
    {EISDIR, IoErrorKind::IsADirectory},
    {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
    {EROFS, IoErrorKind::ReadOnlyFilesystem},
    {ELOOP, IoErrorKind::FilesystemLoop},
    {ESTALE, IoErrorKind::StaleNetworkFileHandle},
    {EINVAL, IoErrorKind::InvalidInput},
    {ETIMEDOUT, IoErrorKind::TimedOut},
    {ENOSPC, IoErrorKind::StorageFull},
    {ESPIPE, IoErrorKind::NotSeekable},
    {EDQUOT, IoErrorKind::QuotaExceeded},
    {EFBIG, IoErrorKind::FileTooLarge},
    {EBUSY, IoErrorKind::ResourceBusy},
    {ETXTBSY, IoErrorKind::ExecutableFileBusy},
    {EDEADLK, IoErrorKind::Deadlock},
    {EXDEV, IoErrorKind::CrossesDevices},
    {EMLINK, IoErrorKind::TooManyLinks},
    {ENAMETOOLONG, IoErrorKind::InvalidFilename},
    {E2BIG, IoErrorKind::ArgumentListTooLong},
    {EINTR, IoErrorKind::Interrupted},
    {ENOSYS, IoErrorKind::Unsupported},
    {EOPNOTSUPP, IoErrorKind::Unsupported},
    {ENOMEM, IoErrorKind::OutOfMemory},
    {EINPROGRESS, IoErrorKind::InProgress},
    {EMFILE, IoErrorKind::TooManyOpenFiles},
    {ENFILE, IoErrorKind::TooManyOpenFiles},
    {EIO, IoErrorKind::InputOutputError},
};

constexpr std::array<std::string_view, kRelayClientErrorCodeCount> kCodeNames = {
    "invalid_relay_configuration",
    "helper_unavailable",
    "helper_untrusted",
    "helper_protocol_error",
    "helper_rejected_request",
    "identity_key_unavailable",
    "relay_unreachable",
    "relay_protocol_error",
    "relay_http",
    "queue_io_error",
    "queue_corrupt",
    "queue_in_use",
};
static_assert(static_cast<std::size_t>(RelayClientErrorCode::queue_in_use) + 1 == kRelayClientErrorCodeCount);

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    return index < kKindNames.size() ? kKindNames[index] : kKindNames.back();
}

IoErrorKind io_error_kind_of_errno(int err) noexcept {
    const auto* row = std::find_if(std::begin(kErrnoKinds), std::end(kErrnoKinds),
                                   [err](const ErrnoKind& r) { return r.err == err; });
    return row == std::end(kErrnoKinds) ? IoErrorKind::Uncategorized : row->kind;
}

IoError io_error_from_errno(int err, std::string text) {
    return IoError{io_error_kind_of_errno(err), err, std::move(text)};
}

IoError io_error_made(IoErrorKind kind, std::string text) { return IoError{kind, std::nullopt, std::move(text)}; }

IoError io_error_from(const ct::base::Error& error) {
    if (ct::platform::is_timed_out(error))
        return io_error_made(IoErrorKind::TimedOut, error.message);
    if (error.kind == ct::base::ErrorKind::permission_denied && error.message == ct::platform::kServerUntrusted)
        return io_error_made(IoErrorKind::PermissionDenied, error.message);
    if (error.code == ct::platform::kUnexpectedEof)
        return io_error_made(IoErrorKind::UnexpectedEof, error.message);
    if (error.kind == ct::base::ErrorKind::os_error)
        return io_error_from_errno(error.os_errno, error.message);
    return io_error_made(IoErrorKind::Other, error.message);
}

RelayClientError RelayClientError::relay_http(std::uint16_t status, std::chrono::seconds wait) {
    RelayClientError error(Code::relay_http);
    error.status_ = status;
    error.wait_ = std::clamp(wait, std::chrono::seconds{0}, kRelayHttpWaitLimit);
    return error;
}

RelayClientError RelayClientError::queue_io_error(IoError io) {
    RelayClientError error(Code::queue_io_error);
    error.io_ = std::move(io);
    return error;
}

std::string_view code_name(RelayClientErrorCode code) noexcept {
    const auto index = static_cast<std::size_t>(code);
    return index < kCodeNames.size() ? kCodeNames[index] : kCodeNames[0];
}

std::string code_text(const RelayClientError& error) {
    switch (error.code()) {
        case RelayClientErrorCode::relay_http:
            return "relay_http_" + std::to_string(error.http_status());
        case RelayClientErrorCode::queue_io_error: {
            std::string text = "queue_io_error (";
            const IoError* io = error.io_error();
            text.append(io_error_kind_name(io ? io->kind : IoErrorKind::Other));
            text.push_back(')');
            return text;
        }
        default:
            return std::string(code_name(error.code()));
    }
}

}  // namespace ct::relay_client
