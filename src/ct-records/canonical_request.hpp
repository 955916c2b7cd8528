// The description of a credential use that needs approval: what is asked, by which agent
// process and until when. Its canonical bytes, hashed, are the digest an approver's decision
// repeats. Unlike the other remote records, absent optional strings are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ct-records/enums.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

// The agent process behind a request.
struct CanonicalAgent {
    std::string runtime;
    std::string repo_or_cwd;
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
    std::string exe_sha256;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "CanonicalAgent";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<CanonicalAgent>> members();
    bool operator==(const CanonicalAgent&) const = default;
};

struct CanonicalAction {
    std::string kind;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "CanonicalAction";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<CanonicalAction>> members();
    bool operator==(const CanonicalAction&) const = default;
};

// Missing members are reported in the order v, kind, requester, action, query_keys, agent,
// purpose, nonce, exp; a missing or null optional string reads as absent.
struct CanonicalRequest {
    std::uint32_t v = 0;
    ApprovalKind kind = ApprovalKind::use;
    std::string requester;
    std::optional<std::string> credential;
    CanonicalAction action;
    std::optional<std::string> method;
    std::optional<std::string> host;
    std::optional<std::string> path;
    std::vector<std::string> query_keys;
    std::optional<std::string> body_sha256;
    std::optional<std::string> headers_digest;
    CanonicalAgent agent;
    std::string purpose;
    std::string nonce;
    std::int64_t exp = 0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "CanonicalRequest";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<CanonicalRequest>> members();
    bool operator==(const CanonicalRequest&) const = default;
};

}  // namespace ct::records
