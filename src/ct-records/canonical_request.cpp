#include "ct-records/canonical_request.hpp"


namespace ct::records {

std::span<const Member<CanonicalAgent>> CanonicalAgent::members() {
    static constexpr Member<CanonicalAgent> table[] = {
        member<&CanonicalAgent::runtime>("runtime"),
        member<&CanonicalAgent::repo_or_cwd>("repo_or_cwd"),
        member<&CanonicalAgent::uid>("uid"),
        member<&CanonicalAgent::pid>("pid"),
        member<&CanonicalAgent::exe_sha256>("exe_sha256"),
    };
    return table;
}

std::span<const Member<CanonicalAction>> CanonicalAction::members() {
    static constexpr Member<CanonicalAction> table[] = {member<&CanonicalAction::kind>("kind")};
    return table;
}

std::span<const Member<CanonicalRequest>> CanonicalRequest::members() {
    static constexpr Member<CanonicalRequest> table[] = {
        member<&CanonicalRequest::v>("v"),
        member<&CanonicalRequest::kind>("kind"),
        member<&CanonicalRequest::requester>("requester"),
        member<&CanonicalRequest::credential, Rule::optional_null>("credential"),
        member<&CanonicalRequest::action>("action"),
        member<&CanonicalRequest::method, Rule::optional_null>("method"),
        member<&CanonicalRequest::host, Rule::optional_null>("host"),
        member<&CanonicalRequest::path, Rule::optional_null>("path"),
        member<&CanonicalRequest::query_keys>("query_keys"),
        member<&CanonicalRequest::body_sha256, Rule::optional_null>("body_sha256"),
        member<&CanonicalRequest::headers_digest, Rule::optional_null>("headers_digest"),
        member<&CanonicalRequest::agent>("agent"),
        member<&CanonicalRequest::purpose>("purpose"),
        member<&CanonicalRequest::nonce>("nonce"),
        member<&CanonicalRequest::exp>("exp"),
    };
    return table;
}

}  // namespace ct::records
