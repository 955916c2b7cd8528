// What this device learns from the answers to its directives: a confirmed revocation marks
// the issued grants revoked, a peer's status refreshes its cached state and directive state,
// and a peer's grant list records each grant's usage and adopts the grants the peer made from
// this device's remembered approvals. With the small ledger queries the revocation of an
// issued grant reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-records/device.hpp"
#include "ct-records/directive.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

inline constexpr std::string_view kUnexpectedDirectiveResult = "unexpected_directive_result";
// The grant entries of one peer's grant list that are looked at; the rest are ignored.
inline constexpr std::size_t kLedgerGrantEntries = 200;

// The settings key of a peer's last reported directive state.
std::string peer_settings_key(std::string_view peer);

// The peer's successful answer to a directive this device issued, inside the caller's lock
// and transaction (the result's own row already updated). A result for an unknown directive
// or with `ok` false changes nothing. "unexpected_directive_result" for a renaming answered
// with another label, the parse code of a stored directive, "invalid_json" for an adoptable
// grant entry that is no grant, "state_unavailable", the called operations' codes.
ct::base::Status apply_directive_result(RemoteRuntime& runtime, StateGuard& state, const ct::records::DeviceRecord& peer,
                                        const ct::records::DirectiveResult& result);

// The signed directive as issued; none without a row.
ct::base::Result<std::optional<std::string>> query_issued_directive_object(store::RemoteStore& db, std::string_view id);
// The peer an issued grant went to; no row is "state_unavailable".
ct::base::Result<std::string> query_issued_grant_peer(store::RemoteStore& db, std::string_view jti);
// Whether an issued grant is revoked; no row is "state_unavailable".
ct::base::Result<bool> query_issued_grant_revoked(store::RemoteStore& db, std::string_view jti);
// Whether that peer confirmed the grant's revocation; no row is "state_unavailable".
ct::base::Result<bool> query_revocation_target_confirmed(store::RemoteStore& db, std::string_view jti,
                                                         std::string_view peer);

}  // namespace ct::remote
