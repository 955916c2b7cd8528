/*
 * Decides whether a signed approval decision answers a given request.
 * check_decision_matches_request compares the decision with the request, the request with its
 * stored canonical form, and the approver with the device, then verifies the signature and finally
 * the scope. The first failed step ends the check, so the order of steps decides which error code
 * the caller sees. The small readers return nullopt for a member that is missing or malformed;
 * compared with a name, nullopt is unequal, so unreadable input does not pass as a known value.
 */
#include "ct-core/decision_check.hpp"

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ct-base/protocol_error.hpp"
#include "ct-core/canonical_signature.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/device_keys.hpp"

namespace ct::core {

using ct::base::RemoteProtocolError;
using ct::base::Result;
using ct::base::Status;
using ct::base::protocol_error;
using ct::base::json::Json;
using ct::base::json::String;

using ct::base::json::find_member;

namespace {


// The view points into the JSON value, so that value must outlive it and stay unchanged; enum_name
// below has the same rule.
std::optional<std::string_view> text(const Json* value) {
    if (!value || !value->is_string())
        return std::nullopt;
    const String& s = value->get_ref<const String&>();
    return std::string_view(s.data(), s.size());
}

// An enumeration member: its name as a text, or an object of exactly that one name over null.
std::optional<std::string_view> enum_name(const Json* value) {
    if (!value)
        return std::nullopt;
    if (value->is_string())
        return text(value);
    // "use" and {"use":null} both read as use, while {"use":1} or an object with two members reads
    // as nothing.
    if (value->is_object() && value->size() == 1 && value->begin().value().is_null()) {
        const String& key = value->begin().key();
        return std::string_view(key.data(), key.size());
    }
    return std::nullopt;
}

std::optional<std::int64_t> integer(const Json* value) {
    if (!value)
        return std::nullopt;
    // The unsigned test comes first because nlohmann's is_number_integer is also true for unsigned
    // numbers; 2^63 would then be converted to a negative value instead of being refused. A number
    // written as 5.0 is a float and gives nothing.
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    return std::nullopt;
}

// Only these two exact names are levels; anything else is left to the caller as unreadable.
std::optional<ApprovalLevel> level(const Json* value) {
    const auto name = enum_name(value);
    if (name == "quick")
        return ApprovalLevel::quick;
    if (name == "strong")
        return ApprovalLevel::strong;
    return std::nullopt;
}

ct::base::Error invalid_json() { return protocol_error(RemoteProtocolError::invalid_json); }

// The decision must carry the request's own text `name`: missing on either side is bad JSON,
// another text is `mismatch`.
Status same_text(const Json& decision, const Json& request, std::string_view name, RemoteProtocolError mismatch) {
    const auto decided = ct::base::json::text_member(decision, name);
    const auto requested = ct::base::json::text_member(request, name);
    if (!decided || !requested)
        return invalid_json();
    if (*decided != *requested)
        return protocol_error(mismatch);
    return {};
}

// Strong, except for a use below T2, which needs the request's own minimum unless the
// decision would stand beyond this request.
Result<ApprovalLevel> required_level(const Json& decision, const Json& request) {
    const auto kind = enum_name(find_member(request, "kind"));
    const auto tier = enum_name(find_member(request, "tier"));
    if (!kind || !tier)
        return invalid_json();
    // A kind other than "use" needs strong whatever its tier.
    if (*kind != "use" || *tier == "T2")
        return ApprovalLevel::strong;
    const Json* scope = find_member(decision, "scope");
    const auto mode = scope ? enum_name(find_member(*scope, "mode")) : std::nullopt;
    // With a minimum of quick, a T1 use needs quick under per_session but strong under standing.
    // An unreadable mode is not refused here: it falls through to the minimum, and
    // match_decision_scope rejects it later.
    if (mode == "standing")
        return ApprovalLevel::strong;
    const auto minimum = level(find_member(request, "min_level"));
    if (!minimum)
        return invalid_json();
    return *minimum;
}

// The canonical request must agree with the request on `nonce`, `exp`, `kind` and the
// requester's device.
Status check_canonical_members(const Json& request, const ct::records::CanonicalRequest& canonical, std::int64_t exp) {
    // The digest is computed over the canonical request, so it says nothing about the request's
    // own copies of these members. They are compared one by one to keep a request from showing
    // values other than those digested.
    const auto nonce = ct::base::json::text_member(request, "nonce");
    const auto kind = enum_name(find_member(request, "kind"));
    const Json* requester = find_member(request, "requester");
    const auto requester_id =
        requester && requester->is_object() ? ct::base::json::text_member(*requester, "device_id") : std::nullopt;
    if (!nonce || !kind || !requester_id)
        return invalid_json();
    // Only the nonce has its own error code; a difference in the other three members is reported
    // as digest_mismatch.
    if (canonical.nonce != *nonce)
        return protocol_error(RemoteProtocolError::nonce_mismatch);
    if (canonical.exp != exp || ct::records::enum_text(canonical.kind) != *kind || canonical.requester != *requester_id)
        return protocol_error(RemoteProtocolError::digest_mismatch);
    return {};
}

// The scope option the decision's scope stands for, if any.
std::optional<std::string_view> scope_option(const Json& decision) {
    const Json* scope = find_member(decision, "scope");
    if (!scope || !scope->is_object())
        return std::nullopt;
    // per_use and per_session ignore the level, while the remaining modes need a fitting one:
    // per_credential or remember with "device" stands for no option.
    const auto mode = enum_name(find_member(*scope, "mode"));
    const auto level = enum_name(find_member(*scope, "level"));
    if (mode == "per_use")
        return "per_use";
    if (mode == "per_session")
        return "per_session";
    if (mode == "per_credential" && level == "credential")
        return "per_credential";
    if (mode == "standing" && level == "credential")
        return "standing:credential";
    if (mode == "standing" && level == "device")
        return "standing:device";
    if (mode != "remember" || level != "credential")
        return std::nullopt;
    const auto until = integer(find_member(*scope, "until"));
    const auto issued_at = integer(find_member(decision, "issued_at"));
    if (!until || !issued_at)
        return std::nullopt;
    // Both are within ±2^63, so the difference is exact in 128 bits.
    const __int128 window = static_cast<__int128>(*until) - *issued_at;
    if (window == 3600)
        return "remember:1h";
    if (window == 28800)
        return "remember:8h";
    if (window == 86400)
        return "remember:24h";
    return std::nullopt;
}

}  // namespace

Status match_decision_scope(const Json& decision, const Json& request) {
    const auto tier = enum_name(find_member(request, "tier"));
    const Json* options = find_member(request, "scope_options");
    if (!tier || !options || !options->is_array())
        return invalid_json();
    const auto option = scope_option(decision);
    // T2 accepts per_use only, even when the request's own list offers something wider.
    if (!option || (*tier == "T2" && *option != "per_use"))
        return protocol_error(RemoteProtocolError::invalid_scope);
    // Offered entries that cannot be read simply match nothing, and an empty list refuses every
    // decision.
    for (const Json& offered : *options)
        if (enum_name(&offered) == *option)
            return {};
    return protocol_error(RemoteProtocolError::invalid_scope);
}

// The check below does not look at this member, so a properly signed denial passes it as well; the
// caller has to ask both questions. A missing or unknown value counts as not allowed.
bool decision_allows(const Json& decision) { return enum_name(find_member(decision, "decision")) == "allow"; }

Result<Json> device_approval_key(const Json& device, ApprovalLevel wanted) {
    const auto record = ct::records::from_value<ct::records::DeviceRecord>(device);
    if (!record)
        return invalid_json();
    // This namespace and ct::records each have their own ApprovalLevel, so the level is translated
    // by name rather than cast.
    CT_ASSIGN_OR_RETURN(const ct::records::ApprovalKey key,
                        ct::records::device_approval_key(*record, wanted == ApprovalLevel::strong
                                                                      ? ct::records::ApprovalLevel::strong
                                                                      : ct::records::ApprovalLevel::quick));
    return ct::records::to_value(key);
}

Status check_decision_matches_request(const Json& decision, const Json& request, const Json& canonical_request,
                                      const Json& device, std::int64_t now) {
    const auto exp = integer(find_member(request, "exp"));
    if (!exp)
        return invalid_json();
    // A request whose `exp` equals `now` is still accepted. Both must be in the same time unit.
    if (*exp < now)
        return protocol_error(RemoteProtocolError::expired);

    CT_TRY(same_text(decision, request, "approval_id", RemoteProtocolError::not_waiting));
    // The stored canonical request, not the digest the request carries, says what was asked.
    const auto canonical = ct::records::from_value<ct::records::CanonicalRequest>(canonical_request);
    if (!canonical)
        return invalid_json();
    CT_ASSIGN_OR_RETURN(const std::string digest, ct::records::approval_digest(*canonical));
    const auto requested_digest = ct::base::json::text_member(request, "digest");
    if (!requested_digest)
        return invalid_json();
    // The request's digest must equal the one recomputed here, and the next step holds the
    // decision to the request's, so afterwards all three are equal.
    if (*requested_digest != digest)
        return protocol_error(RemoteProtocolError::digest_mismatch);
    CT_TRY(same_text(decision, request, "digest", RemoteProtocolError::digest_mismatch));
    CT_TRY(same_text(decision, request, "nonce", RemoteProtocolError::nonce_mismatch));
    CT_TRY(check_canonical_members(request, *canonical, *exp));

    const auto decided = level(find_member(decision, "level"));
    if (!decided)
        return invalid_json();
    CT_ASSIGN_OR_RETURN(const ApprovalLevel required, required_level(decision, request));
    // Relies on quick ordering below strong: a strong decision satisfies a quick requirement, but
    // not the reverse.
    if (*decided < required)
        return protocol_error(RemoteProtocolError::insufficient_level);

    const Json* quorum = find_member(decision, "quorum");
    // A quorum member may be absent or null; any other value is refused, as is an approver that is
    // not a device.
    if (enum_name(find_member(decision, "approver_kind")) != "device" || (quorum && !quorum->is_null()))
        return protocol_error(RemoteProtocolError::unsupported_authority);

    const auto approver = ct::base::json::text_member(decision, "approver");
    const auto device_id = ct::base::json::text_member(device, "device_id");
    // Ties the device record to the decision before its key is used; otherwise the signature would
    // be checked with the key of a device the decision does not name.
    if (!approver || !device_id || *approver != *device_id)
        return protocol_error(RemoteProtocolError::wrong_sender);

    // The key follows the level the decision claims, not the one required, so a claim of strong is
    // checked against the device's key for strong.
    CT_ASSIGN_OR_RETURN(const Json key, device_approval_key(device, *decided));
    const auto sig = ct::base::json::text_member(decision, "sig");
    if (!sig)
        return protocol_error(RemoteProtocolError::invalid_signature);
    // The signed bytes cover the whole decision except its top-level `sig`, including the level
    // and scope used in these checks, so changing either after signing makes verification fail.
    CT_TRY(verify_canonical_document(decision, *sig, key));
    return match_decision_scope(decision, request);
}

}  // namespace ct::core
