// A credential use that needs a device's approval becomes a pending approval here: its nonce
// and expiry fixed, the canonical request digested, one sealed request per approver device
// queued, the row and the audit entry written in one transaction and the operation kept
// until the approval is decided. A very recent waiting duplicate of the same session takes
// the request instead. Also the check of a device's signature on its answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/device.hpp"
#include "ct-records/envelope.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// A waiting request this recent (seconds, inclusive) takes an equal one of its session.
inline constexpr std::int64_t kMergeWindowSecs = 29;

// The input's canonical request, its nonce and expiry empty when still missing; "invalid_json"
// when it does not read.
ct::base::Result<ct::records::CanonicalRequest> canonical_of_input(const OperationRequest& input);
// The requesting session named by the input's context (empty when none).
std::string session_of_input(const OperationRequest& input);

// per_use first; for a use outside T2 the pipeline's choices follow in their order, each once.
std::vector<ct::records::ScopeOption> build_scope_options(ct::records::ApprovalKind kind, ct::records::Tier tier,
                                                          const std::vector<ct::records::ScopeOption>& choices);

// The devices whose capabilities let them approve at some level, in their order, this device
// (`own_device_id`) left out: the account's trusted devices include this one, and a request
// sealed to itself would come back as a remote dialog here, where this device would approve
// its own request.
std::vector<ct::records::DeviceRecord> filter_approver_devices(std::vector<ct::records::DeviceRecord> devices,
                                                                std::string_view own_device_id);

ct::records::ProtectionKind protection_kind_for_key_kind(const ct::records::KeyKind& key_kind);

// Whether the approval request describes the canonical request: "invalid_approval_request"
// for an unlock naming a credential or an operation, "digest_mismatch" for a use whose
// credential or operation is not the canonical one's.
ct::base::Status check_request_matches_canonical(const ct::records::ApprovalRequest& request,
                                                 const ct::records::CanonicalRequest& canonical);

// The agent runtime of a JSON text (an unknown text kept as it is); "invalid_json" otherwise.
ct::base::Result<ct::records::AgentRuntime> agent_runtime_from_value(const ct::base::json::Json& value);

// A device's signature on its decision, with the approval key of the decision's level.
ct::base::Status verify_decision_signature(const ct::records::ApprovalDecision& decision,
                                           const ct::records::ApprovalKey& key);

// How `device` is told about a request, among `approvers` (all devices it goes to). With the
// default policy a phone stays silent while the owner is active at a desktop approver or at
// this computer, and every device gets a banner when the owner is nowhere to be seen; a
// silent request is announced after presence.escalate_after_s. A setting that cannot be
// read is its code.
ct::base::Result<ct::records::Delivery> choose_delivery(StateGuard& state, const ct::records::DeviceRecord& device,
                                                        const std::vector<ct::records::DeviceRecord>& approvers,
                                                        std::int64_t now);

// One sealed approval request for one approver, its delivery chosen for that device; a
// silent one adds the device to `silent_recipients`.
ct::base::Result<ct::records::Envelope> deliver_to_device(const ct::records::ApprovalRequest& request,
                                                          StateGuard& state, const ct::records::DeviceRecord& device,
                                                          const std::vector<ct::records::DeviceRecord>& approvers,
                                                          std::int64_t now, std::string_view approval_id,
                                                          std::vector<std::string>& silent_recipients);

// How long a pending approval of this request may wait: the approval classes of the
// configuration and of the setting `classes`, under the state lock.
ct::base::Result<std::uint64_t> class_expiry_secs(RemoteRuntime& runtime,
                                                  const ct::records::CanonicalRequest& canonical);

// Creation over the runtime's approvals database, on the calling thread (it takes the state
// lock several times). The new request, or the merged one; a failure writes
// "approval_rejected" with an empty approval id and answers the failing step's code
// ("no_approver" among them), or that of the audit when it could not be written.
ct::base::Result<ct::records::ApprovalRequest> create_pending_approval(RemoteRuntime& runtime,
                                                                       OperationRequest input);

// The same run whole on the blocking lane.
boost::asio::awaitable<ct::base::Result<ct::records::ApprovalRequest>> create_pending_approval_on_lane(
    std::shared_ptr<RemoteRuntime> runtime, OperationRequest input);

}  // namespace ct::remote
