// What comes back from the relay through the relay client: the answer records of the relay's
// endpoints, the failure codes, and the tagged result that carries one of them, plus the
// relay binding the helper holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ct-base/secret.hpp"
#include "ct-records/device.hpp"
#include "ct-records/envelope.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

struct AcceptedResponse {
    std::uint64_t accepted = 0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "AcceptedResponse";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<AcceptedResponse>> members();
    bool operator==(const AcceptedResponse&) const = default;
};

struct PairStartResponse {
    std::string pairing_id;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PairStartResponse";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<PairStartResponse>> members();
    bool operator==(const PairStartResponse&) const = default;
};

struct PairCompleteResponse {
    std::string pairing_id;
    DeviceRecord initiator;
    std::optional<std::string> account_id;  // left out when none
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PairCompleteResponse";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<PairCompleteResponse>> members();
    bool operator==(const PairCompleteResponse&) const = default;
};

struct ChallengeResponse {
    std::string challenge;
    std::int64_t exp = 0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "ChallengeResponse";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<ChallengeResponse>> members();
    bool operator==(const ChallengeResponse&) const = default;
};

struct RegisterDeviceResponse {
    std::string account_id;
    std::string device_id;
    Tristate<ct::base::SecretString> recovery_code;  // absent, null or text, written back as read
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "RegisterDeviceResponse";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<RegisterDeviceResponse>> members();
    bool operator==(const RegisterDeviceResponse&) const = default;
};

struct OkResponse {
    bool ok = false;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "OkResponse";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<OkResponse>> members();
    bool operator==(const OkResponse&) const = default;
};

// Members it does not name are dropped; also read from an array of the four values.
struct RecoverAccountResponse {
    bool ok = false;
    std::string account_id;
    std::string device_id;
    ct::base::SecretString recovery_code;

    static constexpr std::string_view kName = "RecoverAccountResponse";
    static constexpr Extras kExtras = Extras::skip;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<RecoverAccountResponse>> members();
    bool operator==(const RecoverAccountResponse&) const = default;
};

// The value of an `authenticated` result: `account_id` and nothing else.
struct Authenticated {
    std::string account_id;

    static constexpr std::string_view kName = "Authenticated";
    static constexpr Extras kExtras = Extras::refuse;
    static std::span<const Member<Authenticated>> members();
    bool operator==(const Authenticated&) const = default;
};

enum class RelayControlError : std::uint8_t {
    bad_envelope,
    unauthorized,
    forbidden,
    unknown_token,
    replay,
    expired,
    payload_too_large,
    rate_limited,
    relay_unreachable,
    invalid_remote_response,
    invalid_identity_challenge,
};
CT_RECORDS_ENUM_TEXTS(RelayControlError, false, "bad_envelope", "unauthorized", "forbidden", "unknown_token", "replay",
                      "expired", "payload_too_large", "rate_limited", "relay_unreachable", "invalid_remote_response",
                      "invalid_identity_challenge");

// The kinds in their declared order; the index of RelayControlResult::value.
enum class RelayControlKind : std::uint8_t {
    authenticated,
    registered,
    recovered,
    pair_started,
    pair_completed,
    accepted,
    ok,
    challenge,
    pending,
    failure,
};
CT_RECORDS_ENUM_TEXTS(RelayControlKind, false, "authenticated", "registered", "recovered", "pair_started",
                      "pair_completed", "accepted", "ok", "challenge", "pending", "failure");

// What the relay client hands back for one relay job: {"kind":…,"value":…} in either member
// order and nothing else, or ["kind", value]. The value is read by its kind from a buffered
// copy, so the outcome never depends on the member order.
struct RelayControlResult {
    using Value = std::variant<Authenticated, RegisterDeviceResponse, RecoverAccountResponse, PairStartResponse,
                               PairCompleteResponse, AcceptedResponse, OkResponse, ChallengeResponse,
                               std::vector<Envelope>, RelayControlError>;
    Value value;

    RelayControlKind kind() const noexcept { return static_cast<RelayControlKind>(value.index()); }
    bool operator==(const RelayControlResult&) const = default;

    static Result<RelayControlResult> read_value(const Json& v, const ReadContext& ctx);
};

// Written as {"kind":…,"value":…}, both always there: the value by its record's writer,
// "pending" as an array of envelopes ([] when there are none), "failure" as the code text.
template <>
struct Codec<RelayControlResult> {
    static Result<RelayControlResult> read(const Json& v, const ReadContext& ctx) {
        return RelayControlResult::read_value(v, ctx);
    }
    static Json to_value(const RelayControlResult& r);
    static void write(const RelayControlResult& r, CompactWriter& w);
};

// The params of `remote.relay.control.complete`: {id, result} and no other member, or
// [id, result]; written as {"id":…,"result":…}.
struct RelayControlCompleteParams {
    std::string id;
    RelayControlResult result;

    static constexpr std::string_view kName = "RelayControlCompleteParams";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<RelayControlCompleteParams>> members();
    bool operator==(const RelayControlCompleteParams&) const = default;
};

// The relay binding the helper holds; written as a value only.
struct RelayBinding {
    std::string relay_url;
    std::string device_id;
    std::string account_id;

    static constexpr std::string_view kName = "RelayBinding";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;  // exactly the three values
    static std::span<const Member<RelayBinding>> members();
    bool operator==(const RelayBinding&) const = default;
};

}  // namespace ct::records
