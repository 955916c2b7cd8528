/*
 * Pins the error type of the relay client to its outward texts and to the I/O errors it can carry.
 * An errno or a platform Error is turned into an IoError (kind, optional OS code, text), a queue
 * failure wraps that in a RelayClientError, and code_text() renders the result; the tests check
 * the stages of this path one by one. Two tables belong together: one fixes the order and spelling
 * of the kind names, the other which errno leads to which name. The last test covers the result
 * types that hold such an error in place of a value.
 */
#include "ct-relay-client/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ct-platform/pipe_client.hpp"

namespace ct::relay_client {
namespace {

using Code = RelayClientErrorCode;

TEST(RelayClientErrors, EveryVariantRendersAsItsCodeText) {
    struct Case {
        // A bare code converts to a RelayClientError without a cast, which the plain rows below
        // use; an error with a payload comes from a named maker such as relay_http().
        RelayClientError error;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({Code::invalid_relay_configuration, "invalid_relay_configuration"});
    cases.push_back({Code::helper_unavailable, "helper_unavailable"});
    cases.push_back({Code::helper_untrusted, "helper_untrusted"});
    cases.push_back({Code::helper_protocol_error, "helper_protocol_error"});
    cases.push_back({Code::helper_rejected_request, "helper_rejected_request"});
    cases.push_back({Code::identity_key_unavailable, "identity_key_unavailable"});
    cases.push_back({Code::relay_unreachable, "relay_unreachable"});
    cases.push_back({Code::relay_protocol_error, "relay_protocol_error"});
    // The status becomes part of the text and the wait does not: a 404 with no wait and a 404 with
    // a wait of 86,400 seconds both render as relay_http_404. The status is not held to three
    // digits either, as 65535, the largest 16-bit number, shows.
    cases.push_back({RelayClientError::relay_http(503, std::chrono::seconds(120)), "relay_http_503"});
    cases.push_back({RelayClientError::relay_http(404, std::chrono::seconds(0)), "relay_http_404"});
    cases.push_back({RelayClientError::relay_http(404, std::chrono::seconds(86'400)), "relay_http_404"});
    cases.push_back({RelayClientError::relay_http(65535, std::chrono::seconds(7)), "relay_http_65535"});
    // A queue error shows the name of its I/O kind in parentheses, but neither the errno nor the
    // text passed along, here `open`. ENOKEY has no kind of its own and falls to Uncategorized.
    cases.push_back({RelayClientError::queue_io_error(io_error_from_errno(EACCES, "open")),
                     "queue_io_error (PermissionDenied)"});
    cases.push_back({RelayClientError::queue_io_error(io_error_from_errno(ENOKEY, "open")),
                     "queue_io_error (Uncategorized)"});
    cases.push_back({RelayClientError::queue_io_error(io_error_made(IoErrorKind::InvalidData, "bad entry")),
                     "queue_io_error (InvalidData)"});
    cases.push_back({Code::queue_corrupt, "queue_corrupt"});
    cases.push_back({Code::queue_in_use, "queue_in_use"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(code_text(c.error), c.text);
    }
}

TEST(RelayClientErrors, RelayHttpKeepsItsStatusAndABoundedWait) {
    const auto error = RelayClientError::relay_http(429, std::chrono::seconds(30));
    EXPECT_EQ(error.code(), Code::relay_http);
    EXPECT_EQ(error.http_status(), 429);
    EXPECT_EQ(error.wait(), std::chrono::seconds(30));
    // The wait is held between 0 and 86,400 seconds, one day: 100,000 is cut to 86,400 and -5 is
    // raised to 0. The value read back may therefore differ from the one passed in.
    EXPECT_EQ(RelayClientError::relay_http(503, std::chrono::seconds(100'000)).wait(), std::chrono::seconds(86'400));
    EXPECT_EQ(RelayClientError::relay_http(503, std::chrono::seconds(-5)).wait(), std::chrono::seconds(0));
    // io_error() hands back a pointer, null for an error without an I/O cause, so it has to be
    // tested before use.
    EXPECT_EQ(RelayClientError(Code::queue_corrupt).io_error(), nullptr);

    // A moved error keeps what it carries.
    RelayClientError moved = RelayClientError::queue_io_error(io_error_from_errno(ENOSPC, "write"));
    RelayClientError target = std::move(moved);
    ASSERT_NE(target.io_error(), nullptr);
    EXPECT_EQ(target.io_error()->kind, IoErrorKind::StorageFull);
    EXPECT_EQ(target.io_error()->os_code, ENOSPC);
}

TEST(RelayClientErrors, KindNamesInTheirOrder) {
    // Position has meaning here: entry i must be the name of the enumerator with value i, from 0
    // for NotFound to 43 for Uncategorized. A kind inserted in the middle shifts the later ones,
    // so this list has to change at the same place.
    const std::vector<std::string> names = {
        "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable",
        "NetworkUnreachable", "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable",
        "NetworkDown", "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory",
        "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle", "InvalidInput",
        "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable", "QuotaExceeded", "FileTooLarge",
        "ResourceBusy", "ExecutableFileBusy", "Deadlock", "CrossesDevices", "TooManyLinks", "InvalidFilename",
        "ArgumentListTooLong", "Interrupted", "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress",
        "TooManyOpenFiles", "InputOutputError", "Other", "Uncategorized"};
    // Stops the test on a length mismatch, before the loop could cast an index that has no
    // enumerator behind it.
    ASSERT_EQ(names.size(), kIoErrorKindCount);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(io_error_kind_name(static_cast<IoErrorKind>(i)), names[i]) << i;
}

TEST(RelayClientErrors, ErrnoTable) {
    // Several errno values may share a kind: EACCES and EPERM, ENOSYS and EOPNOTSUPP, EMFILE and
    // ENFILE. EAGAIN and EWOULDBLOCK are one number on Linux, so their rows test the same input
    // there. The kinds InvalidData, WriteZero, UnexpectedEof and Other are not reached from an
    // errno in this table. Numbers without a kind of their own, 0 and -1 among them, give
    // Uncategorized instead of a failure.
    struct Row {
        int err;
        const char* kind;
    } rows[] = {
        {ENOENT, "NotFound"},
        {EACCES, "PermissionDenied"},
        {EPERM, "PermissionDenied"},
        {ECONNREFUSED, "ConnectionRefused"},
        {ECONNRESET, "ConnectionReset"},
        {EHOSTUNREACH, "HostUnreachable"},
        {ENETUNREACH, "NetworkUnreachable"},
        {ECONNABORTED, "ConnectionAborted"},
        {ENOTCONN, "NotConnected"},
        {EADDRINUSE, "AddrInUse"},
        {EADDRNOTAVAIL, "AddrNotAvailable"},
        {ENETDOWN, "NetworkDown"},
        {EPIPE, "BrokenPipe"},
        {EEXIST, "AlreadyExists"},
        {EAGAIN, "WouldBlock"},
        {EWOULDBLOCK, "WouldBlock"},
        {ENOTDIR, "NotADirectory"},
        {EISDIR, "IsADirectory"},
        {ENOTEMPTY, "DirectoryNotEmpty"},
        {EROFS, "ReadOnlyFilesystem"},
        {ELOOP, "FilesystemLoop"},
        {ESTALE, "StaleNetworkFileHandle"},
        {EINVAL, "InvalidInput"},
        {ETIMEDOUT, "TimedOut"},
        {ENOSPC, "StorageFull"},
        {ESPIPE, "NotSeekable"},
        {EDQUOT, "QuotaExceeded"},
        {EFBIG, "FileTooLarge"},
        {EBUSY, "ResourceBusy"},
        {ETXTBSY, "ExecutableFileBusy"},
        {EDEADLK, "Deadlock"},
        {EXDEV, "CrossesDevices"},
        {EMLINK, "TooManyLinks"},
        {ENAMETOOLONG, "InvalidFilename"},
        {E2BIG, "ArgumentListTooLong"},
        {EINTR, "Interrupted"},
        {ENOSYS, "Unsupported"},
        {EOPNOTSUPP, "Unsupported"},
        {ENOMEM, "OutOfMemory"},
        {EINPROGRESS, "InProgress"},
        {EMFILE, "TooManyOpenFiles"},
        {ENFILE, "TooManyOpenFiles"},
        {EIO, "InputOutputError"},
        {ENOKEY, "Uncategorized"},
        {EBADF, "Uncategorized"},
        {0, "Uncategorized"},
        {-1, "Uncategorized"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.err);
        // The number and the text are carried along unchanged whatever the kind: -1 becomes
        // Uncategorized and still reads back as -1.
        const IoError error = io_error_from_errno(row.err, "text");
        EXPECT_EQ(io_error_kind_name(error.kind), row.kind);
        EXPECT_EQ(error.os_code, row.err);
        EXPECT_EQ(error.text, "text");
    }
}

TEST(RelayClientErrors, PlatformErrorsConvertInTheirOrder) {
    using ct::base::Error;
    // Order counts where an error fits two rules. A platform time-out has to be recognised before
    // the general OS rule, or it would come out with ETIMEDOUT as its code. A refusal becomes
    // PermissionDenied when its text is kServerUntrusted, while one with the text `refused`
    // becomes Other, so the text itself takes part in the choice. OS errors go by the errno table
    // and keep their number, mapped or not.
    struct Case {
        const char* name;
        Error error;
        IoErrorKind kind;
        // Empty when no errno belongs to the failure, as with a refusal, an end of stream or
        // invalid input.
        std::optional<int> os_code;
        std::string text;
    } cases[] = {
        // ct-platform's time-out is an os error with ETIMEDOUT, yet the wait was the program's.
        {"busy", ct::platform::timed_out_error(std::string(ct::platform::kPipeBusy)), IoErrorKind::TimedOut,
         std::nullopt, std::string(ct::platform::kPipeBusy)},
        {"untrusted", Error::denied(std::string(ct::platform::kServerUntrusted)), IoErrorKind::PermissionDenied,
         std::nullopt, std::string(ct::platform::kServerUntrusted)},
        {"other refusal", Error::denied("refused"), IoErrorKind::Other, std::nullopt, "refused"},
        {"end of stream", ct::platform::stream_error(boost::asio::error::eof), IoErrorKind::UnexpectedEof,
         std::nullopt, "unexpected end of file"},
        {"os", Error::os(ECONNREFUSED, "cannot connect"), IoErrorKind::ConnectionRefused, ECONNREFUSED,
         "cannot connect"},
        {"os outside the table", Error::os(ENOKEY, "odd"), IoErrorKind::Uncategorized, ENOKEY, "odd"},
        {"invalid", Error::invalid("bad"), IoErrorKind::Other, std::nullopt, "bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The end of a stream gets the fixed text `unexpected end of file`; in the other rows the
        // platform's own text passes through.
        const IoError io = io_error_from(c.error);
        EXPECT_EQ(io.kind, c.kind);
        EXPECT_EQ(io.os_code, c.os_code);
        EXPECT_EQ(io.text, c.text);
    }
}

TEST(RelayClientErrors, ResultCarriesAValueOrAnError) {
    // A value, a bare code and a full error convert to a result by plain initialisation, so a
    // function can return whichever it has.
    RelayResult<std::string> value = std::string("ok");
    // An ASSERT, because the next line reads the value and must not run on a failed result.
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, "ok");
    RelayResult<std::string> failed = Code::helper_unavailable;
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(code_text(failed.error()), "helper_unavailable");
    RelayStatus status = RelayClientError::relay_http(502, std::chrono::seconds(1));
    ASSERT_FALSE(status.ok());
    // Takes the error out of the status as an rvalue, so `status` is not used after this line.
    EXPECT_EQ(code_text(std::move(status).error()), "relay_http_502");
    // A default-constructed status means success.
    EXPECT_TRUE(RelayStatus{}.ok());
}

}  // namespace
}  // namespace ct::relay_client
