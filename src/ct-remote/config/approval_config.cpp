/*
 * Reads the approval tuning from TOML into a validated `ApprovalConfig` and chooses the route an
 * approval takes. `load_approval_config_from` checks the opened file and reads a bounded number of
 * bytes, `load_approval_config_file` parses them and fills the struct over its defaults, and
 * `validate_approval_config` runs last. The readers in between check shape and type, so a value
 * they accept may still be out of range. `choose_approval_route` stands apart and works from its
 * arguments alone.
 */
#include "ct-remote/config/approval_config.hpp"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <cerrno>
#include <limits>
#include <set>

#include "ct-base/os/files.hpp"
#include "ct-base/paths.hpp"
#include "ct-base/utf.hpp"

namespace ct::remote {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;

namespace {

constexpr std::uint64_t kLongestSpan = 86400;

Error invalid_config() {
    return Error::with_code("invalid_approval_config", "invalid_approval_config", ct::base::ErrorKind::invalid_data);
}
Error invalid_class() {
    return Error::with_code("invalid_approval_class", "invalid_approval_class", ct::base::ErrorKind::invalid_data);
}
// Given for a failed open or `fstat` as well as for a wrong owner or mode, so the code alone does
// not tell which it was.
Error untrusted_config() {
    return Error::with_code("untrusted_approval_config", "untrusted_approval_config",
                            ct::base::ErrorKind::permission_denied);
}

// TOML integers are signed 64-bit: a negative value, a float or another type is
// a type error.
Result<std::uint64_t> unsigned_of(const toml::node& node, std::uint64_t largest) {
    const auto* integer = node.as_integer();
    // The sign is tested before the cast: -1 would otherwise become 18446744073709551615 and pass
    // the widest limit.
    if (integer == nullptr || integer->get() < 0 || static_cast<std::uint64_t>(integer->get()) > largest)
        return invalid_config();
    return static_cast<std::uint64_t>(integer->get());
}

Result<std::string> text_of(const toml::node& node) {
    const auto* text = node.as_string();
    if (text == nullptr)
        return invalid_config();
    return text->get();
}

// An empty table is accepted here and leaves both criteria unset; validation refuses it later
// under the class code.
Result<ClassMatch> read_match(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr)
        return invalid_config();
    ClassMatch match;
    for (const auto& [key, value] : *table) {
        if (key.str() == "credential") {
            CT_ASSIGN_OR_RETURN(match.credential, text_of(value));
        } else if (key.str() == "host") {
            CT_ASSIGN_OR_RETURN(match.host, text_of(value));
        } else {
            // Ignoring an unknown key would widen the class: with "host" misspelled beside a
            // credential, the class would match that credential on any host.
            return invalid_config();
        }
    }
    return match;
}

Result<ApprovalClass> read_class(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr)
        return invalid_config();
    ApprovalClass out;
    // The flags tell a missing key from one written with the default value. A class without `name`
    // is an invalid config, while `name = ""` gets through here and fails validation as an invalid
    // class.
    bool has_name = false;
    bool has_match = false;
    bool has_exp = false;
    for (const auto& [key, value] : *table) {
        if (key.str() == "name") {
            CT_ASSIGN_OR_RETURN(out.name, text_of(value));
            has_name = true;
        } else if (key.str() == "match") {
            CT_ASSIGN_OR_RETURN(out.match, read_match(value));
            has_match = true;
        } else if (key.str() == "exp_s") {
            // No range is applied yet, so `exp_s = 90000` is read and then refused by validation
            // as an invalid class rather than an invalid config.
            CT_ASSIGN_OR_RETURN(out.exp_s, unsigned_of(value, std::numeric_limits<std::uint64_t>::max()));
            has_exp = true;
        } else {
            return invalid_config();
        }
    }
    if (!has_name || !has_match || !has_exp)
        return invalid_config();
    return out;
}

// The comparison is exact, so "Auto" is refused.
Result<ApprovalPreference> preference_of(const toml::node& node) {
    CT_ASSIGN_OR_RETURN(const std::string word, text_of(node));
    if (word == "auto")
        return ApprovalPreference::automatic;
    if (word == "local")
        return ApprovalPreference::local;
    if (word == "remote")
        return ApprovalPreference::remote;
    return invalid_config();
}

Result<ApprovalConfig> read_approval_table(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr)
        return invalid_config();
    constexpr std::uint64_t any = std::numeric_limits<std::uint64_t>::max();
    // Starts from the member defaults, so a key absent from the table keeps its default.
    ApprovalConfig config;
    for (const auto& [key, value] : *table) {
        const std::string_view name = key.str();
        if (name == "prefer") {
            CT_ASSIGN_OR_RETURN(config.prefer, preference_of(value));
        } else if (name == "wait_in_call_s") {
            CT_ASSIGN_OR_RETURN(config.wait_in_call_s, unsigned_of(value, any));
        } else if (name == "wait_tool_max_s") {
            CT_ASSIGN_OR_RETURN(config.wait_tool_max_s, unsigned_of(value, any));
        } else if (name == "default_exp_s") {
            CT_ASSIGN_OR_RETURN(config.default_exp_s, unsigned_of(value, any));
        } else if (name == "http_wait_s") {
            CT_ASSIGN_OR_RETURN(config.http_wait_s, unsigned_of(value, any));
        } else if (name == "stop_hook_max_blocks") {
            // Bounded to 32 bits before the narrowing cast. Otherwise 4294967297 would turn into 1
            // and pass the later limit of 100.
            CT_ASSIGN_OR_RETURN(const std::uint64_t blocks,
                                unsigned_of(value, std::numeric_limits<std::uint32_t>::max()));
            config.stop_hook_max_blocks = static_cast<std::uint32_t>(blocks);
        } else if (name == "progress_interval_s") {
            CT_ASSIGN_OR_RETURN(config.progress_interval_s, unsigned_of(value, any));
        } else if (name == "unlock_ttl_s") {
            CT_ASSIGN_OR_RETURN(config.unlock_ttl_s, unsigned_of(value, any));
        } else if (name == "class") {
            // Needs the array form, `[[approval.class]]`; a single `[approval.class]` table is
            // refused.
            const auto* classes = value.as_array();
            if (classes == nullptr)
                return invalid_config();
            for (const auto& entry : *classes) {
                CT_ASSIGN_OR_RETURN(ApprovalClass approval_class, read_class(entry));
                config.classes.push_back(std::move(approval_class));
            }
        } else {
            return invalid_config();
        }
    }
    return config;
}

// The reader's exception text stays here: callers see only the code.
std::optional<toml::table> parse_document(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

bool within(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

}  // namespace

Result<ApprovalConfig> load_approval_config_file(std::string_view text) {
    if (!ct::base::is_valid_utf8(text))
        return invalid_config();
    std::optional<toml::table> document = parse_document(text);
    if (!document)
        return invalid_config();
    // A document without an `approval` table yields the defaults, which pass validation. Other
    // top-level entries are not looked at.
    ApprovalConfig config;
    if (const toml::node* approval = document->get("approval")) {
        CT_ASSIGN_OR_RETURN(config, read_approval_table(*approval));
    }
    CT_TRY(validate_approval_config(config));
    return config;
}

Status validate_approval_config(const ApprovalConfig& config) {
    // Both lifetimes and the progress interval must be at least 1, whereas the three waits and the
    // block count may be 0. The progress interval has no upper bound.
    if (!within(config.default_exp_s, 1, kLongestSpan) || !within(config.unlock_ttl_s, 1, kLongestSpan) ||
        config.progress_interval_s == 0 || config.wait_tool_max_s > kLongestSpan ||
        config.wait_in_call_s > kLongestSpan || config.http_wait_s > kLongestSpan || config.stop_hook_max_blocks > 100)
        return invalid_config();
    // The views borrow the names inside `config.classes`, which stays unchanged while the set
    // lives. A second class named "prod" makes `insert` report false and is refused.
    std::set<std::string_view> seen;
    for (const ApprovalClass& approval_class : config.classes) {
        if (approval_class.name.empty() || !seen.insert(approval_class.name).second ||
            !within(approval_class.exp_s, 1, kLongestSpan) ||
            (!approval_class.match.credential && !approval_class.match.host))
            return invalid_class();
    }
    return {};
}

Result<ApprovalConfig> load_approval_config() { return load_approval_config_from(ct::base::paths::helper_config()); }

Result<ApprovalConfig> load_approval_config_from(const std::filesystem::path& path) {
    // Only a file that is not there means "not configured": any other failure to
    // open it (a link, a permission refusal, a folder in the way) could hide the
    // owner's configuration.
    auto opened = ct::base::os::open_for_reading(path);
    if (!opened) {
        if (opened.error().kind == ct::base::ErrorKind::os_error && opened.error().os_errno == ENOENT)
            return ApprovalConfig{};
        return untrusted_config();
    }
    const ct::base::UniqueFd fd = std::move(opened).value();
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file judged is the one read below even
    // if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0)
        return untrusted_config();
    // Being readable by others is allowed, being writable is not: for a root-owned regular file,
    // mode 0644 passes and 0664 is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return untrusted_config();
    // The extra byte reveals a file that is too long: 65536 bytes pass, 65537 are refused. Reading
    // just the limit would cut a longer file short, and its beginning could still parse as a
    // complete configuration.
    auto bytes = ct::base::os::read_at_most(fd.get(), kApprovalConfigLimit + 1, path);
    if (!bytes || bytes.value().size() > kApprovalConfigLimit)
        return invalid_config();
    const auto& data = bytes.value();
    return load_approval_config_file(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

ApprovalRoute choose_approval_route(std::vector<std::string> grants, bool local_possible,
                                    ApprovalPreference prefer, bool approver_present) {
    // Covering grants win whatever `prefer` says, even `remote`.
    if (!grants.empty())
        return ApprovalRoute{ApprovalRoute::Kind::by_grant, std::move(grants)};
    // `automatic` and `local` act alike here: both take the local route when it is possible and
    // otherwise fall through to a remote approver.
    if (local_possible && prefer != ApprovalPreference::remote)
        return ApprovalRoute{ApprovalRoute::Kind::local, {}};
    if (approver_present)
        return ApprovalRoute{ApprovalRoute::Kind::remote, {}};
    // Also reached with `prefer` set to `remote` and no approver present, even if local approval
    // is possible: that preference does not fall back to local.
    return ApprovalRoute{ApprovalRoute::Kind::no_approver, {}};
}

}  // namespace ct::remote
