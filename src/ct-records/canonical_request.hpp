// The description of a credential use that needs approval: what is asked, by which agent
// process and until when. Its canonical bytes, hashed, are the digest an approver's decision
// repeats. Unlike the other remote records, absent optional strings are written as null.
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

// Lowercase hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// A request path in its normal form: it must start with "/" and hold no "?", "#" or control
// character (C0, DEL, C1); each "%XX" is decoded when it names an unreserved character and
// written back with upper-case hex otherwise; then dot segments are removed (RFC 3986,
// 5.2.4), so an encoded dot counts as a dot and an encoded slash stays encoded. Any fault is
// "invalid_json".
Result<std::string> normalize_request_path(std::string_view path);

// The canonical bytes of the request's normal form, made on a copy: `v` other than 1 is
// "unsupported_version"; the host lower-cased (ASCII only: empty or holding a byte of 0x80 or
// more is "invalid_json"), the path normalised, `query_keys` sorted stably by UTF-16 code
// units, then the kit's canonical text ("invalid_json").
Result<std::string> build_canonical_request(const CanonicalRequest& request);

// sha256_hex of build_canonical_request: the digest an approver's decision repeats.
Result<std::string> approval_digest(const CanonicalRequest& request);

// The strict reader of a stored canonical text; every failure is "invalid_json". The version
// and the normal form are not checked.
Result<CanonicalRequest> read_canonical_request(std::string_view bytes);

}  // namespace ct::records
