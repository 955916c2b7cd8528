// The audit of refused inbound envelopes. The relay sits outside the owner's control and can
// offer any number of envelopes, each refused on its own, so the refusals go through the same
// per-second summary as the gateway's and the pipes' (RefusalAudit), one per event and code:
// the first few of a second are chain entries of their own, the rest of that second one entry,
// and a flood adds a few rows a second, not one per copy.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-platform/refusal_audit.hpp"

namespace ct::remote {

class RemoteRuntime;

// The summaries of one runtime, one per (event, code).
class EnvelopeRefusals {
  public:
    std::shared_ptr<ct::platform::RefusalAudit> gate(std::string_view op, std::string_view code);

  private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ct::platform::RefusalAudit>, std::less<>> gates_;
};

// The `reason` of a summary entry: the code and how many it stands for, "<code> ×<count>",
// so that the remote audit page, which shows `reason`, tells how many were refused.
std::string summary_reason(std::string_view code, std::uint64_t count);

// Audits the refusal `code` of the envelope `envelope_id` as `op` (`ok` false, `reason`,
// `approval_id`). While this second has room for the pair the entry is appended now, and a
// failed append's code is the answer; otherwise the refusal is counted into the second's
// summary, appended when the second ends: `reason` from summary_reason, `approval_id` the
// first counted envelope's id, `last_approval_id` the last one's, `count`. Answers `code` as
// the error when the refusal was recorded or counted.
boost::asio::awaitable<ct::base::Status> audit_envelope_refusal(const std::shared_ptr<RemoteRuntime>& runtime,
                                                                const std::string& op, const std::string& code,
                                                                const std::string& envelope_id);

}  // namespace ct::remote
