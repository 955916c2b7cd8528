// The protection probe: a fresh helper connection that carries one ProtectionProbe line and
// its one reply, the helper's key-protection report. The report is checked here before
// anyone relies on it. The texts of this exchange are English only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-ipc/records.hpp"
#include "ct-platform/control_request.hpp"

namespace ct::platform {

inline constexpr std::size_t kProbeReplyLimit = 1048576;  // the longest reply line, LF included
inline constexpr auto kProbeDeadline = std::chrono::seconds(5);

inline constexpr std::string_view kProbeTimedOut = "Protection status probe timed out";
inline constexpr std::string_view kInvalidProbeResponse = "Invalid protection status response";
inline constexpr std::string_view kProbeUnavailable =
    "Protection status unavailable; reinstall matching Corsanth components";
inline constexpr std::string_view kInvalidProtectionStatus =
    "Incomplete or invalid protection status; reinstall matching Corsanth components";

// Compact JSON with the members in declaration order: `op`, `protocol`, `lang` (left out
// when the probe has none). No LF.
std::string write_protection_probe(const ct::ipc::ProtectionProbe& probe);

// The probe this process sends: protocol 4 and "zh" or "en" by the process language.
ct::ipc::ProtectionProbe current_protection_probe();

// Nothing when the report passes every rule of its check, else the error "Incomplete or
// invalid protection status; reinstall matching Corsanth components". Unknown members are
// accepted. Does not change the value.
ct::base::Status parse_vault_protection(const ct::base::json::Json& report);

// Connects, sends the probe, reads one reply line of at most 1,048,576 bytes (LF
// included) and gives the checked report, unknown members kept. It has no time limit of
// its own: callers run it under a deadline (probe_protection_status_within). `connect`
// defaults to connect_helper_pipe on the helper's socket.
boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> probe_protection_status(PipeConnector connect = {});

// probe_protection_status under `deadline`; when it passes first the probe is abandoned
// (its connection closed) with the timed-out error "Protection status probe timed out".
boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> probe_protection_status_within(
    std::chrono::steady_clock::duration deadline = kProbeDeadline, PipeConnector connect = {});

// probe_protection_status_within on a single-threaded runtime of its own, blocking.
ct::base::Result<ct::base::json::JsonBox> run_protection_probe(
    std::chrono::steady_clock::duration deadline = kProbeDeadline, PipeConnector connect = {});

}  // namespace ct::platform
