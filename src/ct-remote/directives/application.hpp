// Applying one signed directive on this device, exactly once: the sender's signature and its
// level, the addressee, the level the operation needs, then one store transaction holding the
// nonce, the directive's row, the operation's writes, the directory stage and the audit entry.
// A refusal writes nothing here; the caller audits it and answers.
#pragma once

#include <optional>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-records/device.hpp"
#include "ct-records/directive.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// The directive's signature under `key`: "invalid_json" for a directive without a canonical
// signing input, "invalid_encoding" for a `sig` that is not base64url without padding,
// "invalid_signature", or the key's own codes.
ct::base::Status directive_signature_check(const ct::records::Directive& directive,
                                           const ct::records::ApprovalKey& key);

// The directive from `sender`, under the state lock the caller holds. `level` none: the level
// is the sender's key that verifies (strong tried first). The result with `ok` true and the
// operation's state, or the refusal's code. After the commit the cancelled approvals' staged
// executions are dropped and the waiters woken.
ct::base::Result<ct::records::DirectiveResult> apply_directive(RemoteRuntime& runtime, StateGuard& state,
                                                               const ct::records::Directive& directive,
                                                               const ct::records::DeviceRecord& sender,
                                                               std::optional<ct::records::ApprovalLevel> level);

// A directive this device issued to itself, signed at `level`: takes the state lock (a
// blocking call, for the blocking lane), loads the issuing device, applies, audits a refusal
// as "directive_rejected" outside any transaction, and wakes the waiters after the lock is let
// go. The lock's failure comes back unchanged and unaudited.
ct::base::Result<ct::records::DirectiveResult> apply_local_directive(RemoteRuntime& runtime,
                                                                     const ct::records::Directive& directive,
                                                                     ct::records::ApprovalLevel level);

}  // namespace ct::remote
