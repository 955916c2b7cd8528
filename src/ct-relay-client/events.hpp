// The relay client's few diagnostics: the binding state of the run loop, the error that
// ended a service run and every failed connection to the helper socket. They go to standard
// error, one line each with the sd-daemon information prefix, which journald files under the
// unit and a console run shows on its terminal. No relay token, Authorization value or
// envelope ever goes into an event.
#pragma once

#include <cstdint>
#include <string_view>

#include "ct-relay-client/errors.hpp"

namespace ct::relay_client {

inline constexpr std::uint32_t kEventWaitingForBinding = 1001;
inline constexpr std::uint32_t kEventBindingReady = 1002;
inline constexpr std::uint32_t kEventRunFailed = 1003;  // the code text of the error
inline constexpr std::uint32_t kEventConnectionFailed = 1004;
// A spool temporary file dropped at open: "queue_temp_discarded <file name>".
inline constexpr std::uint32_t kEventQueueTempDiscarded = 1005;

// Why a relay session ended: "relay_session_ended <part> <code>", the part being sign_in,
// keeper, inbound or spool_drain.
inline constexpr std::uint32_t kEventSessionEnded = 1006;
// A front run of the spool that the relay refused for good, taken off the queue so that the
// entries behind it go out: "spool_run_done <code> seq=<entry> class=<class> count=<n>" when
// the relay has nothing to take (a decision or a cancel of an approval it no longer holds or
// has settled), "spool_run_dropped …" for any other refusal that no retry changes.
inline constexpr std::uint32_t kEventSpoolRunDone = 1007;
inline constexpr std::uint32_t kEventSpoolRunDropped = 1008;

inline constexpr std::string_view kWaitingForBindingText = "waiting_for_relay_binding";
inline constexpr std::string_view kSessionEndedText = "relay_session_ended";
inline constexpr std::string_view kSpoolRunDoneText = "spool_run_done";
inline constexpr std::string_view kSpoolRunDroppedText = "spool_run_dropped";
inline constexpr std::string_view kBindingReadyText = "relay_binding_ready";
inline constexpr std::string_view kQueueTempDiscardedText = "queue_temp_discarded";

// Where events go. A report never fails towards its caller, which counts the state as
// reported whether or not it was written. Reports may come from any thread at once.
class EventReporter {
  public:
    virtual ~EventReporter() = default;
    virtual void report(std::uint32_t id, std::string_view text) noexcept = 0;
};

// Writes "<6><id> <text>\n" to standard error in one write(2), so that lines from several
// threads never interleave; a write that fails is dropped.
class StderrEventReporter final : public EventReporter {
  public:
    void report(std::uint32_t id, std::string_view text) noexcept override;
};

// Reports to `reporter` when there is one (a link built without one reports nothing).
void report_event(EventReporter* reporter, std::uint32_t id, std::string_view text) noexcept;

// The text of event 1004: the label (the error's own text when it begins with "helper_",
// else "native_connection_failed"), ";kind=<kind>" and ";os=Some(<errno>)" or ";os=None".
std::string connection_failure_text(const IoError& error);

// Reports event 1004 for a failed connection to the helper socket.
void report_connection_failure(EventReporter& reporter, const IoError& error) noexcept;

}  // namespace ct::relay_client
