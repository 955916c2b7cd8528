// Whether a grant from a paired device may stand on this device, checked before it is stored
// and again on every match; and the installation of a grant that arrived from a peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-records/device.hpp"
#include "ct-records/grant.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// The bytes a grant's `sig` signs: its canonical text without `sig` ("invalid_json").
ct::base::Result<std::string> grant_signing_input(const ct::records::Grant& grant);

// `sig` over the signing input with the key's JWK and algorithm: "invalid_encoding" for a
// `sig` that is not base64url without padding, "invalid_signature" for a mismatch. `read_from`,
// when given, is the text parse_grant_json read the grant from (a stored row): the signing
// input is then cut from it where it can be, the same bytes either way.
ct::base::Status verify_grant_signature(const ct::records::Grant& grant, const ct::records::ApprovalKey& key,
                                        std::optional<std::string_view> read_from = std::nullopt);

// The checks, first failure deciding: issuer kind a device ("unsupported_authority"), the
// issuer named ("wrong_sender"), the level's capability ("unsupported_authority") and key
// ("invalid_key"), its algorithm ("unsupported_algorithm"), the signature, the audience
// ("wrong_recipient"), the time window ("expired"), the scope's shape ("invalid_grant"), then
// what the signing level may grant: without `exp` only a strong key; T2 only a strong key for
// a settings grant, and without `exp` only when `confirm` names this device's label.
ct::base::Status verify_grant(const ct::records::Grant& grant, std::string_view own_device_id,
                              std::string_view own_label, const ct::records::DeviceRecord& issuer,
                              ct::records::ApprovalLevel level, std::int64_t now,
                              std::optional<std::string_view> read_from = std::nullopt);

#if CT_TEST_HOOKS
// Whether the signing input of a grant read from a text is cut from that text (the default)
// or always built again from the grant: for the tests that compare the two through a match.
void cut_grant_signing_input_for_tests(bool cut);
#endif

// Stores a grant a peer sent, the caller holding the state lock; `level` none when the
// envelope does not tell which key signed (found from the signature, strong first). Codes:
// "global_grant_excluded", the signature's and verify_grant's, "invalid_grant" for an empty
// `jti`, "revoked_grant", "replay", the store's. A refused grant leaves no row and no entry.
ct::base::Status install_inbound_grant(RemoteRuntime& runtime, StateGuard& state, const ct::records::Grant& grant,
                                       const ct::records::DeviceRecord& sender,
                                       std::optional<ct::records::ApprovalLevel> level);

}  // namespace ct::remote
