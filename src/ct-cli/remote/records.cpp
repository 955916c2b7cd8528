#include "ct-cli/remote/records.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"

namespace ct::records {

template <>
struct Codec<ct::cli::HelperDirectiveResult> {
    static Result<ct::cli::HelperDirectiveResult> read(const Json& v, const ReadContext& ctx) {
        if (v.is_object() && !v.contains("error")) {
            Json with_error = v;
            with_error["error"] = nullptr;
            CT_ASSIGN_OR_RETURN(DirectiveResult read, Codec<DirectiveResult>::read(with_error, ctx));
            return ct::cli::HelperDirectiveResult{std::move(read)};
        }
        CT_ASSIGN_OR_RETURN(DirectiveResult read, Codec<DirectiveResult>::read(v, ctx));
        return ct::cli::HelperDirectiveResult{std::move(read)};
    }
    static Json to_value(const ct::cli::HelperDirectiveResult& r) { return Codec<DirectiveResult>::to_value(r.value); }
    static void write(const ct::cli::HelperDirectiveResult& r, CompactWriter& w) {
        Codec<DirectiveResult>::write(r.value, w);
    }
};

}  // namespace ct::records

namespace ct::cli {

using records::member;
using records::Rule;

std::span<const Member<PendingEntry>> PendingEntry::members() {
    static constexpr Member<PendingEntry> table[] = {
        member<&PendingEntry::approval_id>("approval_id"),
        member<&PendingEntry::summary, Rule::optional_null>("summary"),
        member<&PendingEntry::state, Rule::optional_null>("state"),
    };
    return table;
}

std::span<const Member<ApprovalHistory>> ApprovalHistory::members() {
    static constexpr Member<ApprovalHistory> table[] = {
        member<&ApprovalHistory::approval_id>("approval_id"),
        member<&ApprovalHistory::decision>("decision"),
        member<&ApprovalHistory::summary, Rule::optional_null>("summary"),
    };
    return table;
}

std::span<const Member<Pending>> Pending::members() {
    static constexpr Member<Pending> table[] = {
        member<&Pending::pending>("pending"),
        member<&Pending::recent, Rule::defaulted>("recent"),
    };
    return table;
}

std::span<const Member<Sent>> Sent::members() {
    static constexpr Member<Sent> table[] = {member<&Sent::sent>("sent")};
    return table;
}

std::span<const Member<GrantIssueResult>> GrantIssueResult::members() {
    static constexpr Member<GrantIssueResult> table[] = {member<&GrantIssueResult::grant>("grant")};
    return table;
}

std::span<const Member<GrantMetadata>> GrantMetadata::members() {
    static constexpr Member<GrantMetadata> table[] = {
        member<&GrantMetadata::jti>("jti"),
        member<&GrantMetadata::aud>("aud"),
        member<&GrantMetadata::exp, Rule::optional_null>("exp"),
        member<&GrantMetadata::sig, Rule::optional_omitted>("sig"),
    };
    return table;
}

std::span<const Member<GrantListResult>> GrantListResult::members() {
    static constexpr Member<GrantListResult> table[] = {member<&GrantListResult::grants>("grants")};
    return table;
}

std::span<const Member<DevicesListResult>> DevicesListResult::members() {
    static constexpr Member<DevicesListResult> table[] = {member<&DevicesListResult::devices>("devices")};
    return table;
}

std::span<const Member<DirectiveIssueResult>> DirectiveIssueResult::members() {
    static constexpr Member<DirectiveIssueResult> table[] = {member<&DirectiveIssueResult::result>("result")};
    return table;
}

std::span<const Member<PairStarted>> PairStarted::members() {
    static constexpr Member<PairStarted> table[] = {
        member<&PairStarted::sas>("sas"),
        member<&PairStarted::uri, Rule::optional_omitted>("uri"),
        member<&PairStarted::expires_at, Rule::optional_omitted>("expires_at"),
        member<&PairStarted::binding, Rule::optional_omitted>("binding"),
        member<&PairStarted::recovery_code, Rule::optional_omitted>("recovery_code"),
        member<&PairStarted::pair_error, Rule::optional_omitted>("pair_error"),
        member<&PairStarted::global_grants, Rule::defaulted>("global_grants"),
    };
    return table;
}

bool is_revoked_device(const records::DeviceRecord& device) {
    const auto it = device.extra_fields.find("revoked");
    return it != device.extra_fields.end() && it->is_boolean() && it->get<bool>();
}

std::vector<records::DeviceRecord> paired_devices(const std::vector<records::DeviceRecord>& devices) {
    std::vector<records::DeviceRecord> out;
    for (const records::DeviceRecord& device : devices)
        if (!is_revoked_device(device))
            out.push_back(device);
    return out;
}

namespace {

// The record, or "invalid_response" whatever the reading error said.
template <class R>
RemoteOutcome<R> read_as(const Json& result) {
    auto read = records::from_value<R>(result);
    if (!read.ok())
        return invalid_response_error();
    return std::move(*read);
}

bool bytes_between(std::string_view text, std::size_t low, std::size_t high) {
    return text.size() >= low && text.size() <= high;
}

// The label shown in the confirmation prompt.
bool acceptable_label(std::string_view label) {
    return bytes_between(label, 1, 4096) && base::is_valid_utf8(label) && !base::has_control_character(label);
}

}  // namespace

CliError confirmation_expired() {
    return CliError{"expired", i18n::pick_text("二次确认已过期", "Secondary confirmation has expired"), {}};
}

std::string pending_summary(const PendingEntry& entry) {
    if (entry.summary)
        return *entry.summary;
    const auto operation = entry.extra_fields.find("operation");
    if (operation == entry.extra_fields.end() || !operation->is_object())
        return {};
    const auto summary = operation->find("summary");
    if (summary == operation->end() || !summary->is_string())
        return {};
    return base::json::to_std(summary->get_ref<const base::json::String&>());
}

RemoteOutcome<Pending> read_pending(const Json& result) { return read_as<Pending>(result); }
RemoteOutcome<Sent> read_sent(const Json& result) { return read_as<Sent>(result); }
RemoteOutcome<RemoteStatus> read_remote_status(const Json& result) { return read_as<RemoteStatus>(result); }
RemoteOutcome<records::GrantConfirmation> read_grant_confirmation(const Json& result) {
    return read_as<records::GrantConfirmation>(result);
}
RemoteOutcome<GrantIssueResult> read_grant_issue_result(const Json& result) {
    return read_as<GrantIssueResult>(result);
}
RemoteOutcome<GrantListResult> read_grant_list(const Json& result) { return read_as<GrantListResult>(result); }
RemoteOutcome<DevicesListResult> read_devices_list(const Json& result) { return read_as<DevicesListResult>(result); }
RemoteOutcome<DirectiveIssueResult> read_directive_issue(const Json& result) {
    return read_as<DirectiveIssueResult>(result);
}
RemoteOutcome<PairStarted> read_pair_started(const Json& result) { return read_as<PairStarted>(result); }
RemoteOutcome<records::AccountRecoverResult> read_account_recover(const Json& result) {
    return read_as<records::AccountRecoverResult>(result);
}

RemoteOutcome<AuditPageResult> read_audit_page(const Json& result) {
    auto page = records::from_value<records::AuditPage>(result);
    if (!page.ok())
        return invalid_response_error();
    auto head = vault::read_audit_head(page->head);
    if (!head.ok())
        return invalid_response_error();
    return AuditPageResult{std::move(*page), std::move(*head)};
}

std::optional<CliError> check_first_confirmation(const records::GrantConfirmation& first, std::string_view device_id,
                                                 std::int64_t now) {
    if (!bytes_between(first.confirmation_token, 1, 256) || first.device_id != device_id ||
        !acceptable_label(first.label))
        return invalid_response_error();
    // Saturating: a clock near the end of the range cannot wrap the window round.
    const std::int64_t latest = now > INT64_MAX - 120 ? INT64_MAX : now + 120;
    if (first.expires_at > latest)
        return invalid_response_error();
    if (first.expires_at <= now)
        return confirmation_expired();
    if (first.confirmations_left != 2)
        return invalid_response_error();
    return std::nullopt;
}

std::optional<CliError> check_second_confirmation(const records::GrantConfirmation& first,
                                                  const records::GrantConfirmation& second, std::string_view device_id,
                                                  std::int64_t now) {
    if (second.confirmations_left != 1 || second.expires_at != first.expires_at || second.device_id != device_id ||
        second.label != first.label || !bytes_between(second.confirmation_token, 1, 256) ||
        second.confirmation_token == first.confirmation_token)
        return invalid_response_error();
    if (second.expires_at <= now)
        return confirmation_expired();
    return std::nullopt;
}

bool is_recovery_code(std::string_view code) {
    // The strict decoder refuses padding, other alphabets and non-zero spare bits.
    auto bytes = base::base64url_decode(code);
    const bool fits = bytes && bytes->size() == 32;
    if (bytes)
        base::secure_wipe(bytes->data(), bytes->size());
    return fits;
}

std::optional<CliError> check_recovered_account(const records::AccountRecoverResult& result,
                                                std::string_view account_id, std::string_view relay_url) {
    if (result.binding.account_id != account_id || result.binding.device_id.empty() ||
        result.binding.relay_url != relay_url || !is_recovery_code(result.recovery_code.view()))
        return invalid_response_error();
    return std::nullopt;
}

}  // namespace ct::cli
