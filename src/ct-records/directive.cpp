/*
 * Supplies the member tables that tie the directive records to their JSON keys, and the functions
 * that carry a directive between text, JSON value and record. A received text goes through
 * parse_directive_json, which leaves `args` as a plain object; read_directive_args then reads that
 * object into the record its `op` calls for. On the issuing side, unsigned_directive_from_json
 * builds a record with an empty `sig`, and directive_signing_input gives the text to sign. The
 * functions share no mutable state, and the tables are compile-time constants.
 */
#include "ct-records/directive.hpp"

#include "ct-base/protocol_error.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/relay_ids.hpp"

namespace ct::records {

std::span<const Member<Directive>> Directive::members() {
    using R = Directive;
    // Static storage keeps the returned span valid after the call; a plain local array would leave
    // it dangling. The same holds for the other tables here. `iss` and `aud` also carry a form
    // check, and the one for `aud` has to admit "*" as well as a device id.
    static constexpr Member<R> table[] = {
        member<&R::kind>("kind"),     member<&R::id>("id"),   member<&R::iss, Rule::required, DeviceIdForm>("iss"),
        member<&R::iss_alg>("iss_alg"), member<&R::iss_kind>("iss_kind"), member<&R::aud, Rule::required, DeviceAudienceForm>("aud"),
        member<&R::op>("op"),         member<&R::args>("args"), member<&R::nonce>("nonce"),
        member<&R::exp>("exp"),       member<&R::sig>("sig"),
    };
    return table;
}

std::span<const Member<DirectiveResult>> DirectiveResult::members() {
    using R = DirectiveResult;
    static constexpr Member<R> table[] = {
        member<&R::id>("id"),
        member<&R::ok>("ok"),
        member<&R::error, Rule::nullable>("error"),
        member<&R::state>("state"),
    };
    return table;
}

std::span<const Member<DirectiveIntent>> DirectiveIntent::members() {
    using R = DirectiveIntent;
    // The array form is read by position, so this order is part of the format: kind, aud, op,
    // args. Unlike in Directive's table, `aud` has no form check here.
    static constexpr Member<R> table[] = {
        member<&R::kind>("kind"),
        member<&R::aud>("aud"),
        member<&R::op>("op"),
        member<&R::args>("args"),
    };
    return table;
}

std::span<const Member<DirectiveStateWire>> DirectiveStateWire::members() {
    using R = DirectiveStateWire;
    // `classes` stands last because the array form requires two elements only: `[null, 60]` gives
    // no mode, a TTL of 60 and an empty map.
    static constexpr Member<R> table[] = {
        member<&R::mode, Rule::optional_null>("mode"),
        member<&R::unlock_ttl_s, Rule::optional_null>("unlock_ttl_s"),
        member<&R::classes, Rule::defaulted>("classes"),
    };
    return table;
}

Result<DirectiveClass> Codec<DirectiveClass>::read(const Json& v, const ReadContext& ctx) {
    if (!v.is_array())
        return read_error::invalid_type(v, "a tuple of size 2");
    // The length is settled before v[0] and v[1] are indexed. An array of three elements is
    // refused too, not cut to two.
    if (v.size() != 2)
        return read_error::invalid_value("sequence of " + std::to_string(v.size()) + " elements", "a tuple of size 2");
    CT_ASSIGN_OR_RETURN(const std::uint64_t exp_s, Codec<std::uint64_t>::read(v[1], ctx));
    // `match` is taken as it stands, whatever its JSON type: `[{"a":1}, 60]` gives match {"a":1}
    // and exp_s 60.
    return DirectiveClass{v[0], exp_s};
}

Json Codec<DirectiveClass>::to_value(const DirectiveClass& c) { return Json::array({c.match, Json(c.exp_s)}); }

// Streams the same pair that to_value builds as a tree. The two and read must agree on the element
// order, or a written class would not read back.
void Codec<DirectiveClass>::write(const DirectiveClass& c, CompactWriter& w) {
    w.begin_array();
    w.value(c.match);
    w.unsigned_integer(c.exp_s);
    w.end_array();
}

// `#field` makes the C++ field name the JSON key, so renaming a field changes the format:
// (RevokeGrantArgs, jti) yields member<&RevokeGrantArgs::jti>("jti").
#define CT_ONE_MEMBER_TABLE(Record, field)                                      \
    std::span<const Member<Record>> Record::members() {                         \
        static constexpr Member<Record> table[] = {member<&Record::field>(#field)}; \
        return table;                                                           \
    }
CT_ONE_MEMBER_TABLE(SetModeArgs, mode)
CT_ONE_MEMBER_TABLE(RevokeGrantArgs, jti)
CT_ONE_MEMBER_TABLE(SetUnlockTtlArgs, seconds)
CT_ONE_MEMBER_TABLE(SetDeviceLabelArgs, label)
CT_ONE_MEMBER_TABLE(NotifyArgs, policy)
#undef CT_ONE_MEMBER_TABLE

std::span<const Member<SetClassArgs>> SetClassArgs::members() {
    static constexpr Member<SetClassArgs> table[] = {
        member<&SetClassArgs::name>("name"),
        member<&SetClassArgs::match>("match"),
        member<&SetClassArgs::exp_s>("exp_s"),
    };
    return table;
}

std::span<const Member<RevokeDeviceArgs>> RevokeDeviceArgs::members() {
    static constexpr Member<RevokeDeviceArgs> table[] = {
        member<&RevokeDeviceArgs::device_id, Rule::required, DeviceIdForm>("device_id"),
        member<&RevokeDeviceArgs::confirm, Rule::optional_omitted>("confirm"),
    };
    return table;
}

std::span<const Member<GrantListParams>> GrantListParams::members() {
    // A missing `limit` keeps the record's initial 50. In array form the cursor comes first, then
    // the limit.
    static constexpr Member<GrantListParams> table[] = {
        member<&GrantListParams::after, Rule::optional_omitted>("after"),
        member<&GrantListParams::limit, Rule::defaulted>("limit"),
    };
    return table;
}

std::span<const Member<QueryAuditArgs>> QueryAuditArgs::members() {
    static constexpr Member<QueryAuditArgs> table[] = {
        member<&QueryAuditArgs::since>("since"),
        member<&QueryAuditArgs::limit>("limit"),
    };
    return table;
}

Result<std::string> directive_signing_input(const Directive& directive) { return record_signing_input(directive); }

Json unsigned_directive_to_value(const Directive& directive) {
    Json value = to_value(directive);
    // The key is removed from the new value only; the caller's directive keeps its signature.
    value.erase("sig");
    return value;
}

Result<Directive> unsigned_directive_from_json(const Json& value) {
    CT_ASSIGN_OR_RETURN(const Json object, detail::unsigned_object(value));
    auto directive = from_value<Directive>(object);
    // The reader's own message is dropped, so a bad `op` and a bad `exp` give the same error.
    if (!directive)
        return detail::invalid_unsigned_object();
    return directive;
}

Result<Directive> parse_directive_json(std::string_view text) {
    auto tree = parse_json_strict(text);
    if (!tree)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json, tree.error().message);
    if (!tree->is_object())
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json, "a directive is an object");
    auto directive = from_value<Directive>(*tree);
    // Here the reader's message is kept, under the same code as a syntax error.
    if (!directive)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json, directive.error().message);
    return directive;
}

namespace {

// Reads `args` as an A and wraps it in the variant; a reading error goes back to the caller as it
// is.
template <class A>
Result<DirectiveArgs> read_as(const Json& args) {
    CT_ASSIGN_OR_RETURN(A read, from_value<A>(args));
    return DirectiveArgs(std::move(read));
}

}  // namespace

Result<DirectiveArgs> read_directive_args(DirectiveOp op, const Json& args) {
    // There is no default case, so a compiler can warn when a new op is not handled. Such an op
    // would otherwise end as monostate.
    switch (op) {
        case DirectiveOp::set_mode: return read_as<SetModeArgs>(args);
        case DirectiveOp::revoke_grant: return read_as<RevokeGrantArgs>(args);
        case DirectiveOp::set_unlock_ttl: return read_as<SetUnlockTtlArgs>(args);
        case DirectiveOp::set_class: return read_as<SetClassArgs>(args);
        case DirectiveOp::set_device_label: return read_as<SetDeviceLabelArgs>(args);
        case DirectiveOp::revoke_device: return read_as<RevokeDeviceArgs>(args);
        case DirectiveOp::notify: return read_as<NotifyArgs>(args);
        case DirectiveOp::query_grants: return read_as<GrantListParams>(args);
        case DirectiveOp::query_audit: return read_as<QueryAuditArgs>(args);
        case DirectiveOp::cancel_approval: return read_as<CancelApprovalArgs>(args);
        // These ops take no arguments and `args` is not looked at: `lock` with {"x":1} still
        // succeeds with monostate.
        case DirectiveOp::revoke_all_grants:
        case DirectiveOp::lock:
        case DirectiveOp::query_status:
        case DirectiveOp::query_pending: break;
    }
    return DirectiveArgs(std::monostate{});
}

Result<std::string> directive_result_canonical_text(const DirectiveResult& result) {
    return to_canonical_json(result);
}

}  // namespace ct::records
