// The channel between the helper and an MCP worker it started: a pipe name drawn fresh for
// each worker, which the worker is given on its command line; the line framing both ends of
// the launcher and worker pipes use; and the launch context that travels from the launcher
// through the helper to the worker.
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

// The prefix followed by exactly 32 hexadecimal digits of either case (61 characters).
bool is_worker_channel_name(std::string_view name);

// One end of a launcher or worker pipe.
using WorkerPipe = boost::asio::local::stream_protocol::socket;

// The most bytes in front of a line's line feed.
inline constexpr std::size_t kWorkerLineMax = 65536;
// How long one line may take to write.
inline constexpr std::chrono::seconds kWorkerLineWriteLimit{5};

inline constexpr std::string_view kWorkerHelloTooLarge = "worker hello too large";
inline constexpr std::string_view kWorkerHelloWriteTimedOut = "worker hello write timed out";

// One line without its line feed, read one byte at a time so that nothing behind the line
// is taken off the pipe. More than kWorkerLineMax bytes: "worker hello too large"; end of
// stream first: "unexpected end of stream"; I/O errors as they come. No time limit of its
// own.
boost::asio::awaitable<ct::base::Result<std::string>> read_worker_hello_line(WorkerPipe& pipe);

// Writes `value` as compact JSON and a line feed within kWorkerLineWriteLimit: a text over
// kWorkerLineMax is refused ("worker hello too large"), a write that takes longer is
// abandoned ("worker hello write timed out"); I/O errors as they come.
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

}  // namespace ct::platform
