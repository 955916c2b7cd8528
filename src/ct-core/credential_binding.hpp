// What ties an approval to one credential as it is configured when the owner approves: the
// operation, its parameters and the credential's kind, proxy and protocol configuration and
// attributes in one canonical text. Reconfiguring the credential changes the text, so a run
// approved before no longer matches.
#pragma once

#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-vault/records.hpp"

namespace ct::core {

// The canonical JSON text of {"credential": {"attributes", "http", "kind", "protocol"},
// "operation", "params"}: `params` (an object) without its null members at any depth, `kind`
// "static" for a record without one, `http` and `protocol` null when not configured. The
// stored secrets and state are not part of it. "invalid_json" when the parameters have no
// canonical text (an integer beyond 2^53 - 1 in magnitude, text that is not UTF-8).
ct::base::Result<std::string> credential_binding_text(const ct::vault::CredentialRecord& record,
                                                      std::string_view operation,
                                                      const ct::base::json::Json& params);

}  // namespace ct::core
