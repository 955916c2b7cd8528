// The helper's remote operations as the command line names them, the ones it may send, and
// the params it writes for each: always a JSON object whose members are in byte order at
// every depth, whatever order a record declares them in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-records/account_recovery.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/pipe.hpp"

namespace ct::cli {

using records::RemoteOp;

// The name that travels as `op`.
std::string_view remote_op_name(RemoteOp op);

// Whether the helper serves the operation to the command line: "remote.pending.list" and
// "remote.decide" through "remote.audit.list".
bool cli_may_send(RemoteOp op);

// `{}`: the params of the operations that take none.
base::json::Json no_params();

// remote.decide: `approval_id`, `decision`, `reason` (only when given), `scope`,
// `scope_option` (the scope option as typed).
base::json::Json decide_params(std::string_view approval_id, records::Decision decision,
                               const records::DecisionScope& scope, std::string_view scope_option,
                               std::optional<std::string_view> reason);
// remote.grant.issue: the intent's value form (absent budget, confirm, confirmation token and
// scope members left out; extras merged).
base::json::Json grant_issue_params(const records::GrantIntent& intent);
// remote.grant.list: nothing on the first page, `after` (the previous page's cursor) on each
// further one.
base::json::Json grant_list_params(std::optional<std::string_view> after);
base::json::Json grant_revoke_params(std::string_view jti);
base::json::Json directive_issue_params(const records::DirectiveIntent& intent);
base::json::Json pair_start_params(std::string_view relay_url);
base::json::Json pair_complete_params(std::string_view uri);
// remote.pair.confirm: `sas`, `confirmed` true, `exclude_global` true only when chosen.
base::json::Json pair_confirm_params(std::string_view sas, bool exclude_global);
base::json::Json account_recover_params(const records::AccountRecoverIntent& intent);
base::json::Json devices_revoke_params(std::string_view device_id);
base::json::Json devices_rename_params(std::string_view device_id, std::string_view label);
// remote.audit.list: `since`, `limit`, `after` (0 on the first page), and `through` from the
// second page on.
base::json::Json audit_list_params(std::int64_t since, std::uint32_t limit, std::uint64_t after,
                                   std::optional<std::uint64_t> through);

}  // namespace ct::cli
