// Directives: the signed command an approver device sends to a helper, its result, the owner's
// intent to issue one, the directive-controlled settings of a device, and the argument record
// of each op.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ct-records/approval_notice.hpp"
#include "ct-records/enums.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

struct Directive {
    DirectiveKind kind = DirectiveKind::directive;
    std::string id;
    std::string iss;
    SignatureAlgorithm iss_alg = SignatureAlgorithm::ES256;
    ApproverKind iss_kind;
    std::string aud;  // a device id, or "*"
    DirectiveOp op = DirectiveOp::lock;
    JsonObject args;
    std::string nonce;
    std::int64_t exp = 0;
    std::string sig;  // empty while unsigned
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "Directive";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<Directive>> members();
    bool operator==(const Directive&) const = default;
};

// The text the issuer signs: the canonical text without `sig` ("invalid_json" on failure).
Result<std::string> directive_signing_input(const Directive& directive);
// The value form without `sig`: what the owner confirms before the helper signs.
Json unsigned_directive_to_value(const Directive& directive);
// A directive given without `sig`: "expected unsigned object", "unsigned input contains sig",
// "invalid unsigned object"; read with `sig` "".
Result<Directive> unsigned_directive_from_json(const Json& value);
// A received or stored directive: strict parse, an object, the directive reader; any failure
// is "invalid_json".
Result<Directive> parse_directive_json(std::string_view text);

struct DirectiveResult {
    std::string id;
    bool ok = false;
    std::optional<std::string> error;  // written as null when none
    JsonObject state;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "DirectiveResult";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<DirectiveResult>> members();
    bool operator==(const DirectiveResult&) const = default;
};

// The sealed payload of a directive's answer: its canonical text; "invalid_json" when it has
// none.
Result<std::string> directive_result_canonical_text(const DirectiveResult& result);

// The owner's request to issue a directive: an object of exactly these keys or an array of
// exactly four values.
struct DirectiveIntent {
    DirectiveKind kind = DirectiveKind::directive;
    std::string aud;
    DirectiveOp op = DirectiveOp::lock;
    JsonObject args;

    static constexpr std::string_view kName = "DirectiveIntent";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<DirectiveIntent>> members();
    bool operator==(const DirectiveIntent&) const = default;
};

// One approval class set by `set_class`, written as [match, exp_s].
struct DirectiveClass {
    Json match;
    std::uint64_t exp_s = 0;
    bool operator==(const DirectiveClass&) const = default;
};

template <>
struct Codec<DirectiveClass> {
    static Result<DirectiveClass> read(const Json& v, const ReadContext& ctx);
    static Json to_value(const DirectiveClass& c);
    static void write(const DirectiveClass& c, CompactWriter& w);
};

// The directive-controlled settings of one device as the settings store keeps them. An object
// lets every key be left out and skips other keys; an array needs its first two elements.
struct DirectiveStateWire {
    std::optional<std::string> mode;            // written as null when none
    std::optional<std::uint64_t> unlock_ttl_s;  // written as null when none
    std::map<std::string, DirectiveClass> classes;

    static constexpr std::string_view kName = "DirectiveStateWire";
    static constexpr Extras kExtras = Extras::skip;
    static constexpr bool kArrayForm = true;
    static constexpr std::size_t kArrayRequired = 2;
    static std::span<const Member<DirectiveStateWire>> members();
    bool operator==(const DirectiveStateWire&) const = default;
};

// ---- the argument records of the ops ----

struct SetModeArgs {
    std::string mode;
    Json extra_fields = Json::object();
    static constexpr std::string_view kName = "SetModeArgs";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<SetModeArgs>> members();
    bool operator==(const SetModeArgs&) const = default;
};

struct RevokeGrantArgs {
    std::string jti;
    Json extra_fields = Json::object();
    static constexpr std::string_view kName = "RevokeGrantArgs";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<RevokeGrantArgs>> members();
    bool operator==(const RevokeGrantArgs&) const = default;
};

struct SetUnlockTtlArgs {
    std::uint64_t seconds = 0;
    Json extra_fields = Json::object();
    static constexpr std::string_view kName = "SetUnlockTtlArgs";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<SetUnlockTtlArgs>> members();
    bool operator==(const SetUnlockTtlArgs&) const = default;
};

struct SetClassArgs {
    std::string name;
    JsonObject match;
    std::uint64_t exp_s = 0;
    Json extra_fields = Json::object();
    static constexpr std::string_view kName = "SetClassArgs";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<SetClassArgs>> members();
    bool operator==(const SetClassArgs&) const = default;
};

struct SetDeviceLabelArgs {
    std::string label;
    Json extra_fields = Json::object();
    static constexpr std::string_view kName = "SetDeviceLabelArgs";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<SetDeviceLabelArgs>> members();
    bool operator==(const SetDeviceLabelArgs&) const = default;
};

// `confirm` is the secondary confirmation; its absence is the receiver's refusal
// ("secondary_confirmation_required"), not a reading fault.
struct RevokeDeviceArgs {
    std::string device_id;
    std::optional<std::string> confirm;
    Json extra_fields = Json::object();
    static constexpr std::string_view kName = "RevokeDeviceArgs";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<RevokeDeviceArgs>> members();
    bool operator==(const RevokeDeviceArgs&) const = default;
};

struct NotifyArgs {
    NotifyPolicy policy = NotifyPolicy::prefer_local;
    Json extra_fields = Json::object();
    static constexpr std::string_view kName = "NotifyArgs";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<NotifyArgs>> members();
    bool operator==(const NotifyArgs&) const = default;
};

// Also the params of `remote.grant.list`: an object of these members only, or an array of
// up to two values in this order. A missing `limit` is 50; null is refused.
struct GrantListParams {
    std::optional<std::string> after;  // paging cursor; none: from the start
    std::uint16_t limit = 50;
    static constexpr std::string_view kName = "GrantListParams";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<GrantListParams>> members();
    bool operator==(const GrantListParams&) const = default;
};

// Also the params of `remote.audit.list`.
struct QueryAuditArgs {
    std::int64_t since = 0;
    std::uint32_t limit = 0;
    Json extra_fields = Json::object();
    static constexpr std::string_view kName = "QueryAuditArgs";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<QueryAuditArgs>> members();
    bool operator==(const QueryAuditArgs&) const = default;
};

// The same shape as the approval notices.
struct CancelApprovalArgs {
    std::string approval_id;
    Json extra_fields = Json::object();
    static constexpr std::string_view kName = "CancelApprovalArgs";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<CancelApprovalArgs>> members() {
        return peer_approval_id_members<CancelApprovalArgs>();
    }
    bool operator==(const CancelApprovalArgs&) const = default;
};

// The arguments of an op; monostate for the ops that read nothing.
using DirectiveArgs = std::variant<std::monostate, SetModeArgs, RevokeGrantArgs, SetUnlockTtlArgs, SetClassArgs,
                                   SetDeviceLabelArgs, RevokeDeviceArgs, NotifyArgs, GrantListParams, QueryAuditArgs,
                                   CancelApprovalArgs>;

Result<DirectiveArgs> read_directive_args(DirectiveOp op, const Json& args);

}  // namespace ct::records
