// The config/ folder owns the owner's configuration read at start: the approval tuning and the
// approval classes. It calls nothing else of the engine, and every folder may call it.
//
// The owner's approval tuning in the `approval` table of helper.toml: the
// preferred route, the wait and progress budgets, lifetimes, the stop-hook
// bound and the approval classes. Loaded whole or refused with one code: a file
// that exists never falls back to the defaults, and the TOML reader's own text
// never leaves this module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-records/grant.hpp"

namespace ct::remote {

enum class ApprovalPreference : std::uint8_t { automatic, local, remote };

// The two optional criteria of a class; an unset one matches everything.
struct ClassMatch {
    std::optional<std::string> credential;  // a glob_match pattern
    std::optional<std::string> host;        // compared ignoring ASCII case
};

struct ApprovalClass {
    std::string name;
    ClassMatch match;
    std::uint64_t exp_s = 0;
};

struct ApprovalConfig {
    ApprovalPreference prefer = ApprovalPreference::automatic;
    std::uint64_t wait_in_call_s = 60;
    std::uint64_t wait_tool_max_s = 600;
    std::uint64_t default_exp_s = 600;
    std::uint64_t http_wait_s = 540;
    std::uint32_t stop_hook_max_blocks = 3;
    std::uint64_t progress_interval_s = 15;
    std::uint64_t unlock_ttl_s = 43200;
    std::vector<ApprovalClass> classes;  // in file order
};

// The largest helper.toml read; one byte more is refused.
inline constexpr std::size_t kApprovalConfigLimit = 65536;

// helper.toml of the data folder. Only a missing file gives the defaults; a
// file that is not a regular root-owned file without group or other write is
// "untrusted_approval_config", one that cannot be read, is too long, is not
// UTF-8 or not valid is "invalid_approval_config" or "invalid_approval_class".
ct::base::Result<ApprovalConfig> load_approval_config();
ct::base::Result<ApprovalConfig> load_approval_config_from(const std::filesystem::path& path);

// One document: its shape ("invalid_approval_config" for a syntax or type
// error, a value beyond its type, an unknown key in `approval`, a class or a
// match, a missing class key, an unknown `prefer` word), then
// validate_approval_config.
ct::base::Result<ApprovalConfig> load_approval_config_file(std::string_view text);

// The ranges ("invalid_approval_config"), then the classes in file order
// ("invalid_approval_class": empty or repeated name, `exp_s` outside 1..86400,
// a match with neither key).
ct::base::Status validate_approval_config(const ApprovalConfig& config);

struct ApprovalRoute {
    enum class Kind : std::uint8_t { by_grant, local, remote, no_approver };
    Kind kind = Kind::no_approver;
    std::vector<std::string> grants;  // for by_grant: the ids of the standing grants that cover the use
};

// Standing grants first; then local approval when it is possible and `prefer`
// allows it; then a remote approver; else none. Presence is the caller's:
// `local_possible` is its judgement.
ApprovalRoute choose_approval_route(std::vector<std::string> grants, bool local_possible,
                                    ApprovalPreference prefer, bool approver_present);

}  // namespace ct::remote
