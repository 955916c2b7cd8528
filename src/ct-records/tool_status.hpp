// The outcome of a credential use that had to wait for an approval. Kept apart from the
// other enumerations so that the helper's headers name it without the JSON library.
#pragma once

#include <cstdint>

#include "ct-records/record_fwd.hpp"

namespace ct::records {

enum class ToolStatus : std::uint8_t {
    ok,
    approval_pending,
    approval_denied,
    approval_expired,
    no_approver,
    approved_retry_required,
    still_pending,
    already_consumed,
};
CT_RECORDS_ENUM_TEXTS(ToolStatus, false, "ok", "approval_pending", "approval_denied", "approval_expired",
                      "no_approver", "approved_retry_required", "still_pending", "already_consumed");

}  // namespace ct::records
