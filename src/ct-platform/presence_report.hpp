// The running side of presence: the tracker over this session's readings, the Hello check
// within its bound, one update sent to the helper on a connection of its own, and the step
// a reporter runs once a second.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-platform/control_request.hpp"
#include "ct-async/detached_call.hpp"
#include "ct-platform/presence.hpp"
#include "ct-platform/sid.hpp"

namespace ct::platform {

inline constexpr auto kPresenceHelloLimit = std::chrono::seconds(2);
inline constexpr auto kPresenceReplyLimit = std::chrono::seconds(5);
inline constexpr std::size_t kPresenceReplyLineLimit = 65536;  // bytes before the LF

inline constexpr std::string_view kPresenceTimedOut = "presence update timed out";
inline constexpr std::string_view kPresenceUnavailable = "presence update unavailable";

// Whether Hello can be used, asked of a check on a thread of its own: none when it has not
// answered within the limit (it finishes on its own; it must own what it uses). A check
// still running is waited for again at the next call instead of starting another, so one
// that hangs holds one thread, not one per step.
class PresenceHelloCheck {
  public:
    explicit PresenceHelloCheck(std::function<bool()> check) : check_(std::move(check)) {}
    std::optional<bool> operator()(std::chrono::milliseconds limit = kPresenceHelloLimit);

  private:
    std::function<bool()> check_;
    std::mutex mutex_;
    std::optional<async::DetachedCall<bool>> running_;
};

// One check of `check` within `limit`.
std::optional<bool> presence_hello_supported(std::function<bool()> check,
                                             std::chrono::milliseconds limit = kPresenceHelloLimit);

// Where a tracker reads from: the logind session the agent was started for (none: not
// known), the user it must belong to (none: the agent's SID names no user), the Hello
// check, and the sysfs root of the display readings.
struct PresenceSources {
    std::optional<std::string> session_id;
    std::optional<uid_t> expected_uid;
    std::function<bool()> hello_check;
    std::filesystem::path sysfs_root = "/sys";
};

// The sources of the running agent: XDG_SESSION_ID as the launcher set it, the uid of
// `user_sid`, and `hello_check`.
PresenceSources agent_presence_sources(const SidBytes& user_sid, std::function<bool()> hello_check);

// A tracker that observes `sources` at each evaluation, away since `now`.
std::unique_ptr<PresenceTracker> create_presence_tracker(PresenceSources sources, std::int64_t now);

// One update on a new connection from `connect` (connect_helper_pipe on the helper's
// socket when empty, 5 s): the line written whole, then one reply line within 5 s of the
// write. Fails with the connection's or the stream's error, "presence update timed out",
// the JSON reader's error, or "presence update unavailable" for a reply that is not an
// object with `ok` true. Both inputs must outlive the task.
boost::asio::awaitable<base::Status> send_presence_update(
    const PresenceUpdate& update, const PipeConnector& connect,
    std::chrono::steady_clock::duration reply_limit = kPresenceReplyLimit);

// One step at the clock's time: evaluates, and sends through `connect` on a runtime of the
// calling thread's own when report_presence asks for it. A failed send is dropped: the
// returned state is then the one given, so the next step sends again. Blocks; for a
// blocking worker.
PresenceReportState presence_step(PresenceTracker& tracker, PresenceReportState state, const PipeConnector& connect);

}  // namespace ct::platform
