#include "ct-records/remote_params.hpp"

#include "ct-base/protocol_error.hpp"

namespace ct::records {

std::span<const Member<RelayInboundParams>> RelayInboundParams::members() {
    static constexpr Member<RelayInboundParams> table[] = {member<&RelayInboundParams::envelope>("envelope")};
    return table;
}

std::span<const Member<RelayOutboundPollParams>> RelayOutboundPollParams::members() {
    static constexpr Member<RelayOutboundPollParams> table[] = {
        member<&RelayOutboundPollParams::max_wait_ms>("max_wait_ms")};
    return table;
}

std::span<const Member<RelayStatusParams>> RelayStatusParams::members() {
    using R = RelayStatusParams;
    static constexpr Member<R> table[] = {
        member<&R::connected>("connected"),
        member<&R::last_error, Rule::optional_null>("last_error"),
        member<&R::since>("since"),
    };
    return table;
}

std::span<const Member<SignIdentityParams>> SignIdentityParams::members() {
    static constexpr Member<SignIdentityParams> table[] = {member<&SignIdentityParams::payload_b64>("payload_b64")};
    return table;
}

std::span<const Member<PendingListParams>> PendingListParams::members() {
    static constexpr Member<PendingListParams> table[] = {
        member<&PendingListParams::agent_pid, Rule::optional_omitted>("agent_pid")};
    return table;
}

std::span<const Member<PendingForAgentParams>> PendingForAgentParams::members() {
    static constexpr Member<PendingForAgentParams> table[] = {member<&PendingForAgentParams::agent_pid>("agent_pid")};
    return table;
}

std::span<const Member<WaitParams>> WaitParams::members() {
    static constexpr Member<WaitParams> table[] = {
        member<&WaitParams::approval_id>("approval_id"),
        member<&WaitParams::max_wait_ms>("max_wait_ms"),
    };
    return table;
}

std::span<const Member<GrantRevokeParams>> GrantRevokeParams::members() {
    static constexpr Member<GrantRevokeParams> table[] = {member<&GrantRevokeParams::jti>("jti")};
    return table;
}

std::span<const Member<PairJoinIntent>> PairJoinIntent::members() {
    static constexpr Member<PairJoinIntent> table[] = {member<&PairJoinIntent::uri>("uri")};
    return table;
}

std::span<const Member<PairConfirmIntent>> PairConfirmIntent::members() {
    using R = PairConfirmIntent;
    static constexpr Member<R> table[] = {
        member<&R::sas>("sas"),
        member<&R::confirmed>("confirmed"),
        member<&R::exclude_global, Rule::defaulted>("exclude_global"),
    };
    return table;
}

std::span<const Member<DeviceIdParams>> DeviceIdParams::members() {
    static constexpr Member<DeviceIdParams> table[] = {member<&DeviceIdParams::device_id>("device_id")};
    return table;
}

std::span<const Member<DeviceRenameParams>> DeviceRenameParams::members() {
    static constexpr Member<DeviceRenameParams> table[] = {
        member<&DeviceRenameParams::device_id>("device_id"),
        member<&DeviceRenameParams::label>("label"),
    };
    return table;
}

std::span<const Member<RelayOutboundAckParams>> RelayOutboundAckParams::members() {
    static constexpr Member<RelayOutboundAckParams> table[] = {
        member<&RelayOutboundAckParams::envelopes>("envelopes"),
        member<&RelayOutboundAckParams::stage>("stage"),
    };
    return table;
}

namespace {

// The reading diagnostics stay here: they may name a member of a peer's input.
ct::base::Error params_invalid_json() { return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json); }

template <class R>
Result<R> record_of(const Json& tree) {
    auto read = from_value<R>(tree);
    if (!read)
        return params_invalid_json();
    return read;
}

// The params value as the strict reader sees it after the canonical step.
Result<Json> canonical_tree(const Json& params) {
    auto text = canonical_text_of(params);
    if (!text)
        return params_invalid_json();
    auto tree = parse_json_strict(*text);
    if (!tree)
        return params_invalid_json();
    return tree;
}

bool names_member(const Json& tree, const char* name) { return tree.is_object() && tree.contains(name); }

}  // namespace

template <class R>
Result<R> parse_json_record(std::string_view bytes) {
    auto tree = parse_json_strict(bytes);
    if (!tree)
        return params_invalid_json();
    return record_of<R>(*tree);
}

template <class R>
Result<R> read_params(const Json& params) {
    auto text = canonical_text_of(params);
    if (!text)
        return params_invalid_json();
    return parse_json_record<R>(*text);
}

#define CT_PARAMS_RECORD(R)                                    \
    template Result<R> parse_json_record<R>(std::string_view); \
    template Result<R> read_params<R>(const Json&);

CT_PARAMS_RECORD(RelayInboundParams)
CT_PARAMS_RECORD(RelayOutboundPollParams)
CT_PARAMS_RECORD(RelayStatusParams)
CT_PARAMS_RECORD(SignIdentityParams)
CT_PARAMS_RECORD(PresenceHint)
CT_PARAMS_RECORD(PendingListParams)
CT_PARAMS_RECORD(PendingForAgentParams)
CT_PARAMS_RECORD(ApprovalIdParams)
CT_PARAMS_RECORD(WaitParams)
CT_PARAMS_RECORD(DecideIntent)
CT_PARAMS_RECORD(GrantIntent)
CT_PARAMS_RECORD(GrantListParams)
CT_PARAMS_RECORD(GrantRevokeParams)
CT_PARAMS_RECORD(DirectiveIntent)
CT_PARAMS_RECORD(PairConfirmIntent)
CT_PARAMS_RECORD(DeviceIdParams)
CT_PARAMS_RECORD(DeviceRenameParams)
CT_PARAMS_RECORD(QueryAuditArgs)
CT_PARAMS_RECORD(RelayOutboundAckParams)
#undef CT_PARAMS_RECORD

template Result<PairJoinIntent> parse_json_record<PairJoinIntent>(std::string_view);
template Result<PairAccept> parse_json_record<PairAccept>(std::string_view);
template Result<PairConfirm> parse_json_record<PairConfirm>(std::string_view);
template Result<ApprovalRequest> parse_json_record<ApprovalRequest>(std::string_view);
template Result<Envelope> parse_json_record<Envelope>(std::string_view);

Result<std::variant<GrantIntent, Grant>> grant_issue_params(const Json& params) {
    CT_ASSIGN_OR_RETURN(const Json tree, canonical_tree(params));
    if (names_member(tree, "source")) {
        CT_ASSIGN_OR_RETURN(GrantIntent intent, record_of<GrantIntent>(tree));
        return std::variant<GrantIntent, Grant>(std::move(intent));
    }
    auto grant = unsigned_grant_from_json(tree);
    if (!grant)
        return params_invalid_json();
    return std::variant<GrantIntent, Grant>(std::move(*grant));
}

Result<std::variant<Directive, DirectiveIntent>> directive_issue_params(const Json& params) {
    CT_ASSIGN_OR_RETURN(const Json tree, canonical_tree(params));
    if (names_member(tree, "iss")) {
        auto directive = unsigned_directive_from_json(tree);
        if (!directive)
            return params_invalid_json();
        return std::variant<Directive, DirectiveIntent>(std::move(*directive));
    }
    CT_ASSIGN_OR_RETURN(DirectiveIntent intent, record_of<DirectiveIntent>(tree));
    return std::variant<Directive, DirectiveIntent>(std::move(intent));
}

Result<std::variant<PairJoinIntent, PairAccept>> pair_complete_params(const Json& params) {
    CT_ASSIGN_OR_RETURN(const Json tree, canonical_tree(params));
    if (names_member(tree, "uri")) {
        CT_ASSIGN_OR_RETURN(PairJoinIntent join, record_of<PairJoinIntent>(tree));
        return std::variant<PairJoinIntent, PairAccept>(std::move(join));
    }
    CT_ASSIGN_OR_RETURN(PairAccept accept, record_of<PairAccept>(tree));
    return std::variant<PairJoinIntent, PairAccept>(std::move(accept));
}

Result<std::variant<PairConfirmIntent, PairConfirm>> pair_confirm_params(const Json& params) {
    CT_ASSIGN_OR_RETURN(const Json tree, canonical_tree(params));
    if (names_member(tree, "confirmed")) {
        CT_ASSIGN_OR_RETURN(PairConfirmIntent intent, record_of<PairConfirmIntent>(tree));
        return std::variant<PairConfirmIntent, PairConfirm>(std::move(intent));
    }
    CT_ASSIGN_OR_RETURN(PairConfirm confirm, record_of<PairConfirm>(tree));
    return std::variant<PairConfirmIntent, PairConfirm>(std::move(confirm));
}

Result<PairJoinIntent> pair_join_intent_from_params(const Json& params) { return record_of<PairJoinIntent>(params); }

Result<AccountRecoverIntent> account_recover_intent_from_params(const Json& params) {
    return record_of<AccountRecoverIntent>(params);
}

}  // namespace ct::records
