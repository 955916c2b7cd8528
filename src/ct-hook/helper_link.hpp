// The hook's client of the helper socket: one verified connection per run, opened on first
// use, carrying remote requests one line at a time. Every step is bounded by a short limit so
// that a slow or absent helper never holds the agent up for long.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-platform/control_request.hpp"

namespace ct::hook {

inline constexpr std::string_view kAgentParentUnavailable = "Agent parent unavailable";
inline constexpr std::string_view kProcessParentUnavailable = "Process parent unavailable";
inline constexpr std::string_view kHelperWriteTimedOut = "Helper write timed out";
inline constexpr std::string_view kHelperReadTimedOut = "Helper read timed out";
inline constexpr std::string_view kIncompleteHelperResponse = "Incomplete helper response";
inline constexpr std::string_view kInvalidHelperResponse = "Invalid helper response";
inline constexpr std::string_view kMissingHelperResult = "Missing helper result";

inline constexpr std::size_t kHelperReplyLimit = 65536;  // bytes of one reply line, LF included
inline constexpr std::size_t kHelperReadChunk = 8192;

struct HelperLinkSettings {
    // Opens the connection; empty: the helper's socket through connect_helper_pipe.
    ct::platform::PipeConnector connect;
    std::chrono::steady_clock::duration connect_limit = ct::platform::kPipeConnectLimit;
    std::chrono::steady_clock::duration io_limit = std::chrono::seconds(2);  // each read, each write
    // Run once before the first connection; a failure fails the call and nothing is connected.
    // The hook program loads the library of the server check here (only the stop events
    // connect, so no other event loads it).
    std::function<ct::base::Status()> before_connect;
};

// The connection of one run. Calls are made one after the other on the hook's own thread.
class HelperLink {
  public:
    explicit HelperLink(HelperLinkSettings settings = {});
    HelperLink(const HelperLink&) = delete;
    HelperLink& operator=(const HelperLink&) = delete;
    ~HelperLink();

    bool connected() const noexcept { return state_ != nullptr; }

    // Connects when not connected (id 1), else takes the next id; writes the request line
    // {"id":…,"op":…,"params":…} and returns the reply's `result`. A failed connect leaves the
    // link unconnected; a failed read or write leaves it connected, and a late reply is then
    // refused by the next call's id check.
    ct::base::Result<ct::base::json::Json> call(std::string_view op, const ct::base::json::Json& params);

  private:
    struct State;
    HelperLinkSettings settings_;
    std::unique_ptr<State> state_;
};

// `call` on behalf of the agent found by `agent` (the hook's parent): when that lookup failed,
// "Agent parent unavailable" and nothing is connected.
ct::base::Result<ct::base::json::Json> hook_helper_call(const ct::base::Result<std::uint32_t>& agent, HelperLink& link,
                                                        std::string_view op, const ct::base::json::Json& params);

// The parent of process `pid`; "Process parent unavailable" when there is no such process or
// its parent is 0 or 1 (a hook adopted by init has lost its agent).
ct::base::Result<std::uint32_t> parent_process_id(pid_t pid);

// The parent of the hook itself: the agent that started it.
ct::base::Result<std::uint32_t> own_parent_process_id();

}  // namespace ct::hook
