// The agent's side of the agent socket, as rules without I/O: the lines it writes, the
// limits of the frames it reads, how it judges the helper's answers, the replies the loop
// writes itself, and the back-off between connection attempts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"

namespace ct::agent {

using namespace std::chrono_literals;

inline constexpr std::string_view kHelloLine = "{\"op\":\"agent-hello\",\"protocol\":1}\n";
inline constexpr std::string_view kLaunchLine = "{\"op\":\"agent-launch\",\"protocol\":1}\n";

inline constexpr std::size_t kFrameHeaderLimit = 65536;  // bytes before the LF
inline constexpr std::size_t kPayloadLimit = 8192;
inline constexpr std::size_t kDeviceIdLimit = 256;

inline constexpr auto kHelloLimit = 10s;
inline constexpr auto kLaunchLimit = 10s;
inline constexpr std::chrono::nanoseconds kFirstBackoff = 1s;
inline constexpr std::chrono::nanoseconds kBackoffCap = 30s;

inline constexpr std::string_view kNotAllowedUser = "not-allowed-user";
inline constexpr std::string_view kWorkerUnavailable = "agent_worker_unavailable";

// The texts of a frame fault. They name the fault inside the program and are shown nowhere;
// each mode has its own.
struct FrameTexts {
    std::string_view too_large;
    std::string_view invalid_key_input;
};
inline constexpr FrameTexts kServeFrameTexts{"agent frame too large", "invalid key input length"};
inline constexpr FrameTexts kLaunchFrameTexts{"agent request too large", "invalid device-key input length"};

// The wait after `delay`: twice as long, at most 30 s.
std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds delay);

// The number of raw bytes that follow a frame's header: none without `input_len`. An
// `input_len` is accepted only on a "device_key" request without `data`, as an integer from
// 1 to 131,072; anything else fails with the mode's text.
base::Result<std::optional<std::size_t>> key_input_length(const base::json::Json& header, const FrameTexts& texts);

// The request's `id` when it is a non-negative integer, else 0.
std::uint64_t current_request_id(const base::json::Json& request);

// The device id of a "remote_identity" request: a text of 1 to 256 bytes without
// characters below U+0020 or from U+007F to U+009F; nothing otherwise.
std::optional<std::string> identity_device_id(const base::json::Json& request);

// {"id":…,"ok":…}, the reply to "remote_identity".
base::json::Json identity_reply(std::uint64_t id, bool ok);
// {"error":"agent_worker_unavailable","id":…,"ok":false}
base::json::Json worker_unavailable_reply(std::uint64_t id);

// Whether member `ok` of a value is the literal true.
bool is_ok_true(const base::json::Json& value);

enum class HelloVerdict { accepted, not_allowed_user, refused };

// A reply whose `reason` is "not-allowed-user" ends the agent; one whose `ok` is true is
// accepted; anything else is refused.
HelloVerdict judge_hello_reply(const base::json::Json& reply);
// The `device_id` of an accepted hello when it is a text, taken as it is.
std::optional<std::string> hello_device_id(const base::json::Json& reply);

// Whether a launch reply ends launch mode: a refusal of the user, or an acceptance.
bool launch_reply_is_final(const base::json::Json& reply);

}  // namespace ct::agent
