// The received grants as the owner and peers list them: one window of rows after a cursor,
// each joined with its budget left, revocation, authority kind and uses, and the page built
// from them within a fixed byte budget (a row too large is summarised, never dropped).
#pragma once

#include <cstddef>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-records/directive.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

inline constexpr std::uint16_t kGrantPageMaxRows = 100;
inline constexpr std::size_t kGrantCursorMaxBytes = 256;
inline constexpr std::size_t kGrantRowSummaryFrom = 40961;
inline constexpr std::size_t kGrantPageFrameBytes = 1024;
inline constexpr std::size_t kGrantPageMaxBytes = 49152;

// A page's limit of 1–100 rows and its cursor of at most 256 bytes of text without a control
// character; else "invalid_page".
ct::base::Result<void> check_grant_page_params(const ct::records::GrantListParams& params);

// One stored grant row as listed: the grant's members with `budget_left`, `revoked_at`,
// `authority` (its kind), `uses_n`, `last_used_at` and `ledger` "installed".
struct StoredGrantListing {
    std::string object_json;
    std::optional<std::string> budget_left_json;
    std::optional<std::int64_t> revoked_at;
    std::string authority_json;
};
ct::base::Result<ct::base::json::Json> received_grant_view(store::RemoteStore& store, const StoredGrantListing& row);

// `limit` + 1 views after the cursor in `jti` order (the extra one tells the page builder
// that more follow). "invalid_page" for a limit outside 1–100 or a cursor longer than 256
// bytes or holding a control character; "invalid_grant" for a stored row that is not a
// grant object with a text `jti`; the readers' codes; "state_unavailable".
ct::base::Result<std::vector<ct::base::json::Json>> list_grants_page(store::RemoteStore& store,
                                                                     const ct::records::GrantListParams& params);

// {"grants": [...], "next_cursor": text or null} from rows in any order. "invalid_page",
// "invalid_grant" for a row met whose `jti` is no printable text of at most 256 bytes,
// "invalid_json" for a row that cannot be written.
ct::base::Result<ct::base::json::Json> render_grant_page(std::vector<ct::base::json::Json> rows,
                                                         const ct::records::GrantListParams& params);

}  // namespace ct::remote
