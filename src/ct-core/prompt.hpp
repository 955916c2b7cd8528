// The texts the owner reads before approving a grant or a change of the approval settings:
// a title naming the credential and how long the grant holds, and a label telling what it
// allows (a capability of the credential, or for a single-use grant the exact operation).
// Values that a session supplies reach these texts only cleaned and cut.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-core/dispatch_op.hpp"
#include "ct-vault/records.hpp"

namespace ct::core {

inline constexpr std::size_t kLabelDetailChars = 100;

// "use openai once" / "use work/api-key for this session" (an "api_key/" prefix dropped),
// then the label on a second line when there is one.
std::string grant_prompt_text(std::string_view reference, bool per_use, std::optional<std::string_view> label);

// What a lasting grant of the credential lets the session do, by its kind.
std::string describe_capability(const ct::vault::CredentialRecord& record);

// The label of a single-use grant of `op` with these parameters. Fails only for httpRequest,
// with the refusals of the proxy rules (no dialog is then shown).
ct::base::Result<std::string> describe_operation(DispatchOp op, const ct::base::json::Json& params,
                                                 const ct::vault::CredentialRecord& record);

// The label alone, or the label, a line feed and the details joined by " · ", cleaned and cut
// to 100 characters.
std::string label_with_details(std::string_view label, const std::vector<std::string>& details);

// "change credential approvals", a line feed and the text.
std::string describe_settings_change(std::string_view text);

}  // namespace ct::core
