// The channel between the helper and an MCP worker it started, and the launcher pipe in front
// of it: a pipe name drawn fresh for each worker, which the worker is given on its command
// line; the line framing both hand-shakes use; the five records they exchange; and the launch
// context that travels from the launcher through the helper to the worker. Both ends (the
// helper's broker and ct-mcp) read and write the records with this one code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/result.hpp"

namespace ct::platform {

inline constexpr std::string_view kWorkerChannelPrefix = "\\\\.\\pipe\\corsanth-mcp-worker-";
inline constexpr std::size_t kWorkerChannelDigits = 32;

// The prefix followed by exactly 32 hexadecimal digits of either case (61 characters). The
// one check of a worker channel name, for the helper that draws it and the worker given it.
bool is_worker_channel_name(std::string_view name);

// One end of a launcher or worker pipe.
using WorkerPipe = boost::asio::local::stream_protocol::socket;

// The most bytes in front of a line's line feed.
inline constexpr std::size_t kWorkerLineMax = 65536;
// How long one line may take to write.
inline constexpr std::chrono::seconds kWorkerLineWriteLimit{5};

inline constexpr std::string_view kWorkerHelloTooLarge = "worker hello too large";
inline constexpr std::string_view kWorkerHelloWriteTimedOut = "worker hello write timed out";
inline constexpr std::string_view kWorkerHelloTimedOut = "worker hello timed out";
inline constexpr std::string_view kWriteZero = "write zero";

// An error of kind invalid data with `message`; the framing and the reply checks use it.
ct::base::Error invalid_data_error(std::string message);

// One line without its line feed; nothing behind the line feed is taken off the pipe, so the
// bytes that follow a hand-shake stay for whoever reads the connection next. A carriage
// return stays in the line. More than kWorkerLineMax bytes: "worker hello too large"
// (invalid data); end of stream first: "unexpected end of file" (code "unexpected_eof");
// I/O errors as os errors. No time limit of its own.
boost::asio::awaitable<ct::base::Result<std::string>> read_worker_hello_line(WorkerPipe& pipe);

// read_worker_hello_line within `limit`: when the limit passes first, the read is abandoned
// and the result is the timed-out error "worker hello timed out" (is_timed_out tells it).
boost::asio::awaitable<ct::base::Result<std::string>> read_worker_hello(WorkerPipe& pipe,
                                                                        std::chrono::steady_clock::duration limit);

// Writes `value` as compact JSON (keys sorted) and a line feed within kWorkerLineWriteLimit:
// a text over kWorkerLineMax is refused and nothing is written ("worker hello too large",
// invalid data); a write that takes longer is abandoned ("worker hello write timed out",
// timed out); a write that takes no bytes is "write zero"; I/O errors as os errors. After
// any failure the caller gives up the connection.
boost::asio::awaitable<ct::base::Status> send_worker_hello(WorkerPipe& pipe, const ct::base::json::Json& value);

inline constexpr std::size_t kContextCwdMax = 32768;
inline constexpr std::uint64_t kContextTtlMaxMinutes = 525600;

// The MCP session context a launcher chooses.
struct Context {
    std::string cwd;
    std::uint64_t ttl_minutes = 0;
    std::optional<std::string> grant_mode;  // none: absent or null
    std::string lang;
    bool operator==(const Context&) const = default;
};

// The object form with exactly the keys cwd, ttl_minutes, lang and optionally grant_mode
// (a string or null); any other key, a repeated key or a wrong type is refused. `doc` is the
// document `value` came from. The rules of validate_launch_context are not applied here.
ct::base::Result<Context> read_context(const ct::base::json::Document& doc, const ct::base::json::Json& value);

// All four keys, grant_mode null when there is none.
ct::base::json::Json context_json(const Context& context);

// cwd 1 to 32,768 bytes without NUL, ttl_minutes at most 525,600, lang "en" or "zh",
// grant_mode none or one of "all", "per_use", "per_credential", "per_session", "remember".
bool validate_launch_context(const Context& context);

inline constexpr std::string_view kLaunchOp = "mcp-launch";
inline constexpr std::string_view kWorkerHelloOp = "mcp-worker";
inline constexpr std::uint32_t kMcpProtocol = 1;
inline constexpr std::string_view kLaunchFailedReason = "worker-launch-failed";

// Launcher to helper, on the MCP pipe.
struct Launch {
    std::string op;
    std::uint32_t protocol = 0;
    Context context;
};

// Worker to helper, on the worker's own pipe.
struct WorkerHello {
    std::string op;
    std::uint32_t protocol = 0;
};

// Helper to launcher. The reader takes a reason (or null) whatever `ok` says: whether the
// two agree is the launcher's judgement, not the framing's.
struct Started {
    bool ok = false;
    std::optional<std::string> reason;  // none: absent or null
};

// Helper to worker.
struct Ready {
    bool ok = true;
    Context context;
};

// Strict readers of one line (its line feed already taken off): one JSON object, surrounded
// at most by white space (a CR in front of the line feed included); an unknown, repeated,
// missing or mistyped key makes the line unreadable. Their texts are for logs and tests only:
// callers show a fixed text of their own.
ct::base::Result<Launch> parse_launch_line(std::string_view line);
ct::base::Result<WorkerHello> parse_worker_hello_line(std::string_view line);
ct::base::Result<Started> parse_started_line(std::string_view line);
ct::base::Result<Ready> parse_ready_line(std::string_view line);

// Sorted objects for send_worker_hello. A Started without a reason has no `reason` key.
ct::base::json::Json launch_json(const Launch& launch);
ct::base::json::Json worker_hello_json(const WorkerHello& hello);
ct::base::json::Json started_json(const Started& started);
ct::base::json::Json ready_json(const Ready& ready);

// {"ok":true} and {"ok":false,"reason":"worker-launch-failed"}.
Started started_ok();
Started started_failed();

// op "mcp-launch", protocol 1 and a context that validate_launch_context accepts.
bool is_valid_launch(const Launch& launch);
// op "mcp-worker" and protocol 1.
bool is_valid_worker_hello(const WorkerHello& hello);

inline constexpr std::string_view kSessionTtlVariable = "CORSANTH_SESSION_TTL_MINUTES";
inline constexpr std::string_view kSessionTtlInvalid =
    "CORSANTH_SESSION_TTL_MINUTES must be a nonnegative integer with a representable expiry";
// The most seconds a lifetime may have: its milliseconds still fit a signed 64-bit count.
inline constexpr std::uint64_t kSessionTtlMaxSeconds = 9223372036854775ULL;

// The session lifetime from the value of CORSANTH_SESSION_TTL_MINUTES: none, or a value that
// is not UTF-8, is 0 s; otherwise an optional "+" and one or more ASCII digits, in minutes.
// The expiry must be representable: at most kSessionTtlMaxSeconds, `wall_now` plus the
// lifetime no later than the year 9999, and both clocks' now plus the lifetime within 64-bit
// milliseconds. Failure: kSessionTtlInvalid (invalid data). The clocks are parameters so
// that the limits can be tried without waiting for them.
ct::base::Result<std::chrono::seconds> parse_session_ttl(
    std::optional<std::string_view> value,
    std::chrono::system_clock::time_point wall_now = std::chrono::system_clock::now(),
    std::chrono::steady_clock::time_point steady_now = std::chrono::steady_clock::now());

}  // namespace ct::platform
