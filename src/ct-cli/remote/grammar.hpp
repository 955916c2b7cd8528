// The remote command line: the parsed record, the option scanner every remote command shares,
// and the grammar of each command. Parsing does no input or output, contacts nothing and reads
// no clock; every refusal is "invalid_argument" with the rule's own message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-cli/remote/errors.hpp"
#include "ct-records/enums.hpp"
#include "ct-records/grant.hpp"

namespace ct::cli {

// The grant options of `grant --to`, `remote <device> allow` and `remote <device> unattended`.
struct GrantSpec {
    std::optional<records::Budget> budget;  // `grant` only
    std::optional<std::string> credential;  // "type/name"
    std::optional<std::vector<std::string>> hosts;
    std::optional<std::vector<std::string>> methods;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> agent;
    std::optional<std::string> until;  // as typed; none: standing
    bool all = false;                  // every credential of the executing device
    bool operator==(const GrantSpec&) const = default;
};

namespace remote_command {

struct Help {
    std::string command;  // the first word, whose usage is wanted
};
struct RelayInstall {
    std::string listen;
    std::string data;
    std::string public_url;
    std::optional<std::string> root;
};
struct RelayStatus {
    std::optional<std::string> public_url;
};
struct RelaySetUrl {
    std::string url;
};
struct RelayRecover {
    std::string account_id;
    std::optional<std::string> public_url;
    bool software = false;
};
struct Pair {
    std::optional<std::string> uri;  // none for --new
};
struct PairResume {};
struct DevicesList {};
struct DevicesRevoke {
    std::string device;
};
struct DevicesRename {
    std::string device;
    std::string label;
};
struct Approvals {
    bool watch = false;
    std::optional<std::string> on_approve;
};
struct Decide {
    std::string approval_id;
    std::string scope = "per_use";  // the scope option as typed
    std::optional<std::string> reason;
    bool deny = false;
};
struct GrantIssue {
    GrantSpec spec;
    std::string target;  // the --to value or the device word
    bool unattended = false;
    bool from_grant_command = false;
};
struct GrantList {};
struct GrantRevoke {
    std::string jti;
};
// A directive for a device (an id, a label or "*").
struct Remote {
    std::string device;
    records::DirectiveOp op = records::DirectiveOp::lock;
    base::json::Json args = base::json::Json::object();
};
struct Status {
    bool summary = false;
};
struct Audit {
    std::optional<std::string> device;
    std::optional<std::string> since;  // as typed
    std::uint32_t limit = 200;
};

}  // namespace remote_command

using RemoteCommand =
    std::variant<remote_command::Help, remote_command::RelayInstall, remote_command::RelayStatus,
                 remote_command::RelaySetUrl, remote_command::RelayRecover, remote_command::Pair,
                 remote_command::PairResume, remote_command::DevicesList, remote_command::DevicesRevoke,
                 remote_command::DevicesRename, remote_command::Approvals, remote_command::Decide,
                 remote_command::GrantIssue, remote_command::GrantList, remote_command::GrantRevoke,
                 remote_command::Remote, remote_command::Status, remote_command::Audit>;

struct RemoteInvocation {
    RemoteCommand command;
    bool json = false;  // exactly one --json among the words
};

struct ParsedOptions {
    std::vector<std::string> positionals;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
};

using Words = std::vector<std::string>;

// All the command words (after a leading --lang pair), --json words included.
RemoteOutcome<RemoteInvocation> parse_remote_args(const Words& words);

Words strip_json_flags(const Words& words);
RemoteOutcome<ParsedOptions> scan_options(const Words& words, const std::set<std::string_view>& valued_names,
                                          const std::set<std::string_view>& flag_names);
std::optional<std::string> option_value(const ParsedOptions& options, std::string_view name);
RemoteOutcome<std::string> required_option(const ParsedOptions& options, std::string_view name);
bool has_flag(const ParsedOptions& options, std::string_view name);

struct GrantOptionSets {
    std::set<std::string_view> valued;
    std::set<std::string_view> flags;
};
GrantOptionSets grant_option_sets(bool with_target, bool unattended);
RemoteOutcome<GrantSpec> build_grant_spec(const ParsedOptions& options, bool with_target, bool unattended);

// The words after `relay`, `grant` and `remote`.
RemoteOutcome<RemoteCommand> parse_relay_args(const Words& words);
RemoteOutcome<RemoteCommand> parse_grant_args(const Words& words);
RemoteOutcome<RemoteCommand> parse_device_action(const Words& words);

}  // namespace ct::cli
