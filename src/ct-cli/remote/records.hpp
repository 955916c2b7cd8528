// The records the remote commands read from the `result` of the helper's replies, each with
// its own strictness: which members must be there, which may be missing, and what happens to
// members it does not name. A record that does not read is the error "invalid_response", and
// nothing of it is used. Records that the remote record kit already holds are read there; the
// ones only the command line reads live here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/secret.hpp"
#include "ct-cli/remote/errors.hpp"
#include "ct-cli/remote/results.hpp"
#include "ct-records/account_recovery.hpp"
#include "ct-records/device.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/pipe.hpp"
#include "ct-records/record.hpp"
#include "ct-records/relay.hpp"
#include "ct-vault/authenticated_metadata.hpp"

namespace ct::cli {

// One approval that waits for a decision. Object only; unnamed members kept (`operation`
// stands in for a missing summary).
struct PendingEntry {
    std::string approval_id;
    std::optional<std::string> summary;  // null when none
    std::optional<std::string> state;    // null when none
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PendingEntry";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<PendingEntry>> members();
    bool operator==(const PendingEntry&) const = default;
};

// The entry's `summary`; else its extra `operation`'s text member `summary`; else "".
std::string pending_summary(const PendingEntry& entry);

// One approval decided recently. Object only; unnamed members kept (`decision_seq` tells the
// watch loop which decisions it has reported).
struct ApprovalHistory {
    std::string approval_id;
    records::Decision decision = records::Decision::deny;
    std::optional<std::string> summary;  // null when none
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "ApprovalHistory";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<ApprovalHistory>> members();
    bool operator==(const ApprovalHistory&) const = default;
};

// The answer of `remote.pending.list`: an object (unnamed members dropped) or an array of one
// or two values; a missing `recent` is empty, null is refused.
struct Pending {
    std::vector<PendingEntry> pending;
    std::vector<ApprovalHistory> recent;

    static constexpr std::string_view kName = "Pending";
    static constexpr Extras kExtras = Extras::skip;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<Pending>> members();
    bool operator==(const Pending&) const = default;
};

// The answer of `remote.decide`: an object (unnamed members dropped) or [sent].
struct Sent {
    bool sent = false;

    static constexpr std::string_view kName = "Sent";
    static constexpr Extras kExtras = Extras::skip;
    static constexpr bool kArrayForm = true;
    static constexpr bool kWritable = false;
    static std::span<const Member<Sent>> members();
};

// The answer of `remote.grant.issue` once the grant is issued. Object only; unnamed kept.
struct GrantIssueResult {
    records::Grant grant;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "GrantIssueResult";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<GrantIssueResult>> members();
    bool operator==(const GrantIssueResult&) const = default;
};

// One grant of the grant listing. Object only; the grant's further members are kept.
struct GrantMetadata {
    std::string jti;
    std::string aud;
    std::optional<std::int64_t> exp;  // none for a standing grant, written as null
    std::optional<std::string> sig;   // left out when none
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "GrantMetadata";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<GrantMetadata>> members();
    bool operator==(const GrantMetadata&) const = default;
};

// The answer of `remote.grant.list`. Object only; unnamed kept (`next_cursor` pages on).
struct GrantListResult {
    std::vector<GrantMetadata> grants;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "GrantListResult";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<GrantListResult>> members();
    bool operator==(const GrantListResult&) const = default;
};

// The answer of `remote.devices.list`. Object only; unnamed kept.
struct DevicesListResult {
    std::vector<records::DeviceRecord> devices;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "DevicesListResult";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<DevicesListResult>> members();
    bool operator==(const DevicesListResult&) const = default;
};

// Revoked is only the JSON `true` of the extra member `revoked`.
bool is_revoked_device(const records::DeviceRecord& device);
// The devices that are not revoked, in list order.
std::vector<records::DeviceRecord> paired_devices(const std::vector<records::DeviceRecord>& devices);

// A directive's result as the helper passes it on: a missing `error` is none, as null is.
struct HelperDirectiveResult {
    records::DirectiveResult value;
    bool operator==(const HelperDirectiveResult&) const = default;
};

// The answer of `remote.directive.issue`. Object only; unnamed kept.
struct DirectiveIssueResult {
    HelperDirectiveResult result;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "DirectiveIssueResult";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<DirectiveIssueResult>> members();
    bool operator==(const DirectiveIssueResult&) const = default;
};

// The answer of `remote.pair.start` and `remote.pair.complete`: an object (unnamed members
// dropped) or an array of one to seven values of which only `sas` is needed; `global_grants`
// is 0 when missing and never null.
struct PairStarted {
    std::string sas;
    std::optional<std::string> uri;
    std::optional<std::int64_t> expires_at;
    std::optional<records::RelayBinding> binding;
    std::optional<base::SecretString> recovery_code;
    std::optional<std::string> pair_error;
    std::uint64_t global_grants = 0;

    static constexpr std::string_view kName = "PairStarted";
    static constexpr Extras kExtras = Extras::skip;
    static constexpr bool kArrayForm = true;
    static constexpr bool kWritable = false;
    static std::span<const Member<PairStarted>> members();
};

// A page of a device's audit log with its head as the vault reads heads.
struct AuditPageResult {
    records::AuditPage page;
    vault::AuditHead head;
};

// One reading per record: the record, or "invalid_response".
RemoteOutcome<Pending> read_pending(const Json& result);
RemoteOutcome<Sent> read_sent(const Json& result);
RemoteOutcome<RemoteStatus> read_remote_status(const Json& result);
RemoteOutcome<records::GrantConfirmation> read_grant_confirmation(const Json& result);
RemoteOutcome<GrantIssueResult> read_grant_issue_result(const Json& result);
RemoteOutcome<GrantListResult> read_grant_list(const Json& result);
RemoteOutcome<DevicesListResult> read_devices_list(const Json& result);
RemoteOutcome<DirectiveIssueResult> read_directive_issue(const Json& result);
RemoteOutcome<PairStarted> read_pair_started(const Json& result);
RemoteOutcome<records::AccountRecoverResult> read_account_recover(const Json& result);
RemoteOutcome<AuditPageResult> read_audit_page(const Json& result);

// "expired": the window of a secondary confirmation is over.
CliError confirmation_expired();

// The checks of the two answers of an unattended grant's secondary confirmation, in their
// order: "invalid_response" for an answer that breaks one, "expired" when `expires_at` is not
// later than `now` (UNIX seconds). `device_id` is the device the command addressed.
std::optional<CliError> check_first_confirmation(const records::GrantConfirmation& first, std::string_view device_id,
                                                 std::int64_t now);
std::optional<CliError> check_second_confirmation(const records::GrantConfirmation& first,
                                                  const records::GrantConfirmation& second, std::string_view device_id,
                                                  std::int64_t now);

// The checks of a recovery's answer before anything is written: the binding names the account
// and relay URL the command used and a device, and the replacement code is base64url of
// exactly 32 bytes. "invalid_response" otherwise.
// An account recovery code: unpadded base64url of exactly 32 bytes.
bool is_recovery_code(std::string_view code);

std::optional<CliError> check_recovered_account(const records::AccountRecoverResult& result,
                                                std::string_view account_id, std::string_view relay_url);

}  // namespace ct::cli
