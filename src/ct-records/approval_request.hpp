// The request with which the helper asks the paired devices to approve one use of the vault,
// and its nested records. Every record keeps the keys it does not name; every named key must
// be given, only `credential` and `operation` may hold null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ct-records/device.hpp"
#include "ct-records/enums.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

// The AI agent process on whose behalf the helper asks.
struct Agent {
    AgentRuntime runtime;
    std::string cwd;
    std::string user;  // decimal digits
    std::uint32_t pid = 0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "Agent";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<Agent>> members();
    bool operator==(const Agent&) const = default;
};

// The credential concerned.
struct Credential {
    std::string ref;
    RequestCredentialKind kind;
    std::string display;
    bool proxy_only = false;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "Credential";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<Credential>> members();
    bool operator==(const Credential&) const = default;
};

// The HTTP operation to be performed with it.
struct Operation {
    std::string summary;
    std::string method;
    std::string host;
    std::string path;
    std::vector<std::string> query_keys;
    std::uint64_t body_bytes = 0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "Operation";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<Operation>> members();
    bool operator==(const Operation&) const = default;
};

// How the receiving device presents the request.
struct Delivery {
    DeliveryMode mode = DeliveryMode::banner;
    std::uint32_t escalate_after_s = 0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "Delivery";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<Delivery>> members();
    bool operator==(const Delivery&) const = default;
};

struct ApprovalRequest {
    std::string approval_id;
    ApprovalKind kind = ApprovalKind::use;
    std::string digest;  // lowercase hex SHA-256 of the canonical request
    std::string nonce;
    std::int64_t exp = 0;
    Requester requester;
    Agent agent;
    std::optional<Credential> credential;  // written as null when none
    std::optional<Operation> operation;    // written as null when none
    std::string purpose;
    Tier tier = Tier::T0;
    ApprovalLevel min_level = ApprovalLevel::quick;
    std::vector<ScopeOption> scope_options;
    ScopeOption requested_scope = ScopeOption::per_use;
    std::uint32_t merged_count = 1;
    Delivery delivery;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "ApprovalRequest";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<ApprovalRequest>> members();
    bool operator==(const ApprovalRequest&) const = default;
};

// The value forms the approval pipeline puts into its own records.
Json credential_ref_to_value(const Credential& credential);
Json operation_summary_to_value(const Operation& operation);

// The value forms of the requests held from peers, in the map's order.
Json inbound_requests_to_values(const std::map<std::string, ApprovalRequest>& held);

// The text the store keeps and every recipient gets sealed; "invalid_json" when an integer
// lies outside ±(2^53 − 1).
Result<std::string> approval_request_canonical_text(const ApprovalRequest& request);

}  // namespace ct::records
