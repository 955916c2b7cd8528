// Approval classes: how long a pending approval of a matching credential use
// may wait. The configured classes of helper.toml and the store setting
// `classes` (changed by directives) both offer lifetimes; the smallest offer
// wins, capped at a day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-remote/config/approval_config.hpp"

namespace ct::remote {

// Whole-text wildcard match over bytes: "**" is any run of bytes, a lone "*"
// any run without
// "/", every other byte itself (case-sensitive). Two rows of text length + 1
// truth values and pattern × text steps; no recursion and no backtracking, so
// no pattern can make it slow.
bool glob_match(std::string_view pattern, std::string_view text);
// The same, adding the number of inner steps taken to `steps`.
bool glob_match(std::string_view pattern, std::string_view text, std::uint64_t& steps);

// Both compared as bytes after mapping A–Z to a–z; different lengths never
// match.
bool host_equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// What of a request the classes look at.
struct ClassSubject {
    std::optional<std::string> credential;
    std::optional<std::string> host;
};

// The lifetime for `subject`: the configured classes in file order (one whose
// name the setting also defines is replaced by it), then the members of
// `classes_setting` by name when it is an object (an array or text is no source
// and replaces nothing); the smallest offer, else `default_exp_s`, at most
// 86400. A matching setting member whose `exp_s` is not a non-negative integer
// fails with "invalid_approval_class".
ct::base::Result<std::uint64_t> class_expiry_for(const ApprovalConfig& config,
                                                 const std::optional<ct::base::json::Json>& classes_setting,
                                                 const ClassSubject& subject);

}  // namespace ct::remote
