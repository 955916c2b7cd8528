// A standing permission one device signs for another (or for every device, "*"), its scope and
// budget, the owner's intent to issue one and the helper's request for a second confirmation.
// The optional members of a grant keep absent apart from null: the signature covers the
// members exactly as they stand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-records/enums.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

struct GrantScope {
    GrantScopeLevel level = GrantScopeLevel::credential;
    Tristate<std::string> credential;
    Tristate<std::vector<std::string>> hosts;
    Tristate<std::vector<std::string>> methods;
    Tristate<std::vector<std::string>> paths;
    Tristate<std::string> agent;
    Tier max_tier = Tier::T0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "GrantScope";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<GrantScope>> members();
    bool operator==(const GrantScope&) const = default;
};

// Uses allowed per period, counted from the grant's `nbf`.
struct Budget {
    std::uint64_t calls = 0;
    BudgetPeriod per = BudgetPeriod::one_hour;
    Tristate<std::uint64_t> bytes;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "Budget";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<Budget>> members();
    bool operator==(const Budget&) const = default;
};

struct Grant {
    GrantKind kind = GrantKind::grant;
    std::string jti;
    std::string iss;
    SignatureAlgorithm iss_alg = SignatureAlgorithm::ES256;
    ApproverKind iss_kind;
    std::string aud;  // a device id, or "*"
    GrantScope scope;
    Tristate<Budget> budget;
    std::int64_t nbf = 0;
    std::optional<std::int64_t> exp;  // key required; null: no end
    std::string origin;
    Tristate<std::string> confirm;
    std::string sig;  // base64url without padding; empty while unsigned
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "Grant";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<Grant>> members();
    bool operator==(const Grant&) const = default;
};

// The params of `remote.grant.issue`: an object of these keys only, or an array of them in
// this order (a missing `budget` or `exp` is none; `confirm` and `confirmation_token` may be
// left off the end).
struct GrantIntent {
    GrantSource source = GrantSource::settings;
    GrantKind kind = GrantKind::grant;
    std::string aud;
    GrantScope scope;
    std::optional<Budget> budget;             // left out when none
    std::int64_t nbf = 0;
    std::optional<std::int64_t> exp;          // written as null when none
    std::string origin;
    std::optional<std::string> confirm;             // left out when none
    std::optional<std::string> confirmation_token;  // left out when none

    static constexpr std::string_view kName = "GrantIntent";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<GrantIntent>> members();
    bool operator==(const GrantIntent&) const = default;
};

// The helper's answer when the owner must confirm an intent again; read from an object of
// these keys only or an array of four or five values (a missing `confirmations_left` is 1).
struct GrantConfirmation {
    std::string confirmation_token;
    std::int64_t expires_at = 0;
    std::string device_id;
    std::string label;
    std::uint8_t confirmations_left = 1;

    static constexpr std::string_view kName = "GrantConfirmation";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<GrantConfirmation>> members();
    bool operator==(const GrantConfirmation&) const = default;
};

// What `sig` signs: the canonical text without `sig` ("invalid_json" on failure).
Result<std::string> grant_signing_bytes(const Grant& grant);

// A grant given without `sig` (the params of an issue, already strictly parsed): "expected
// unsigned object", "unsigned input contains sig", "invalid unsigned object"; read with `sig` "".
Result<Grant> unsigned_grant_from_json(const Json& value);
// The value form without `sig`.
Json unsigned_grant_to_value(const Grant& grant);

// The canonical text of an intent; the callers remove `confirm` and `confirmation_token`
// first, so that it names the intent across the rounds of a confirmation.
Result<std::string> grant_intent_signing_json(const GrantIntent& intent);

// A stored or received grant: strict parse, an object, the grant reader; any failure is
// "invalid_json".
Result<Grant> parse_grant_json(std::string_view text);

// The unsigned readers of grants and directives: an object without `sig`, read with `sig` "".
namespace detail {
Result<Json> unsigned_object(const Json& value);
ct::base::Error invalid_unsigned_object();
}  // namespace detail

}  // namespace ct::records
