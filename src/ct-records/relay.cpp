/*
 * Binds the relay's response and control records to their JSON member names, and reads and writes
 * a control result as a kind beside a value whose type depends on that kind. The member tables are
 * walked by the generic functions of record.hpp. A control result takes its own path: read_value
 * finds the two parts in an object or an array, read_kind_and_value settles the kind, and
 * read_by_kind picks the reader of the matching variant alternative. Writing goes the other way,
 * from the held alternative to the same two members.
 */
#include "ct-records/relay.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace ct::records {

std::span<const Member<AcceptedResponse>> AcceptedResponse::members() {
    // The table is static because the returned span only points at it; a plain local would be gone
    // once the function returns.
    static constexpr Member<AcceptedResponse> table[] = {member<&AcceptedResponse::accepted>("accepted")};
    return table;
}

std::span<const Member<PairStartResponse>> PairStartResponse::members() {
    static constexpr Member<PairStartResponse> table[] = {member<&PairStartResponse::pairing_id>("pairing_id")};
    return table;
}

std::span<const Member<PairCompleteResponse>> PairCompleteResponse::members() {
    // Table order is the order of the members in compact text. An account_id that is missing or
    // null reads as none, and none is left out when written.
    static constexpr Member<PairCompleteResponse> table[] = {
        member<&PairCompleteResponse::pairing_id>("pairing_id"),
        member<&PairCompleteResponse::initiator>("initiator"),
        member<&PairCompleteResponse::account_id, Rule::optional_omitted>("account_id"),
    };
    return table;
}

std::span<const Member<ChallengeResponse>> ChallengeResponse::members() {
    static constexpr Member<ChallengeResponse> table[] = {
        member<&ChallengeResponse::challenge>("challenge"),
        member<&ChallengeResponse::exp>("exp"),
    };
    return table;
}

std::span<const Member<RegisterDeviceResponse>> RegisterDeviceResponse::members() {
    // With the tristate rule a missing recovery_code, a null one and a given one stay apart, so
    // each is written back as it was read.
    static constexpr Member<RegisterDeviceResponse> table[] = {
        member<&RegisterDeviceResponse::account_id>("account_id"),
        member<&RegisterDeviceResponse::device_id>("device_id"),
        member<&RegisterDeviceResponse::recovery_code, Rule::tristate>("recovery_code"),
    };
    return table;
}

std::span<const Member<OkResponse>> OkResponse::members() {
    static constexpr Member<OkResponse> table[] = {member<&OkResponse::ok>("ok")};
    return table;
}

std::span<const Member<RecoverAccountResponse>> RecoverAccountResponse::members() {
    // Here recovery_code is a required member, so leaving out its key fails the read, unlike in
    // RegisterDeviceResponse.
    static constexpr Member<RecoverAccountResponse> table[] = {
        member<&RecoverAccountResponse::ok>("ok"),
        member<&RecoverAccountResponse::account_id>("account_id"),
        member<&RecoverAccountResponse::device_id>("device_id"),
        member<&RecoverAccountResponse::recovery_code>("recovery_code"),
    };
    return table;
}

std::span<const Member<Authenticated>> Authenticated::members() {
    static constexpr Member<Authenticated> table[] = {member<&Authenticated::account_id>("account_id")};
    return table;
}

std::span<const Member<RelayControlCompleteParams>> RelayControlCompleteParams::members() {
    static constexpr Member<RelayControlCompleteParams> table[] = {
        member<&RelayControlCompleteParams::id>("id"),
        member<&RelayControlCompleteParams::result>("result"),
    };
    return table;
}

std::span<const Member<RelayBinding>> RelayBinding::members() {
    // Missing members are looked for in table order, so an empty object is refused with an error
    // that names relay_url.
    static constexpr Member<RelayBinding> table[] = {
        member<&RelayBinding::relay_url>("relay_url"),
        member<&RelayBinding::device_id>("device_id"),
        member<&RelayBinding::account_id>("account_id"),
    };
    return table;
}

namespace {

template <std::size_t I>
Result<RelayControlResult> read_alternative(const Json& v, const ReadContext& ctx) {
    using T = std::variant_alternative_t<I, RelayControlResult::Value>;
    CT_ASSIGN_OR_RETURN(T value, Codec<T>::read(v, ctx));
    return RelayControlResult{RelayControlResult::Value(std::in_place_index<I>, std::move(value))};
}

template <std::size_t... I>
Result<RelayControlResult> read_by_kind(RelayControlKind kind, const Json& v, std::index_sequence<I...>) {
    // The value sits in a buffered copy whatever the shape it came in.
    const ReadContext buffered{.buffered = true};
    using Reader = Result<RelayControlResult> (*)(const Json&, const ReadContext&);
    // One reader per variant alternative, in variant order. The number of the enumerator is the
    // index, so RelayControlKind and the alternatives of Value must keep the same order and count:
    // the kind numbered 2 runs read_alternative<2>. A change to one needs the matching change to
    // the other.
    static constexpr Reader readers[] = {&read_alternative<I>...};
    return readers[static_cast<std::size_t>(kind)](v, buffered);
}

Result<RelayControlResult> read_kind_and_value(const Json& kind_json, const Json& value, const ReadContext& ctx) {
    // The kind is read first, under the caller's context, because it decides the type of the
    // value. An unknown kind therefore ends the read before the value is looked at. The buffered
    // context applies to the value alone.
    CT_ASSIGN_OR_RETURN(const RelayControlKind kind, Codec<RelayControlKind>::read(kind_json, ctx));
    return read_by_kind(kind, value, std::make_index_sequence<std::variant_size_v<RelayControlResult::Value>>());
}

}  // namespace

Json Codec<RelayControlResult>::to_value(const RelayControlResult& r) {
    Json object = Json::object();
    object["kind"] = Codec<RelayControlKind>::to_value(r.kind());
    // The lambda's parameter is a const reference; decay_t strips that so the Codec specialisation
    // of the plain type is found.
    object["value"] =
        std::visit([](const auto& value) { return Codec<std::decay_t<decltype(value)>>::to_value(value); }, r.value);
    return object;
}

// The writer gets its calls in text order, each key just before its value, giving kind and then
// value. That is also the byte order of the keys in the value tree.
void Codec<RelayControlResult>::write(const RelayControlResult& r, CompactWriter& w) {
    w.begin_object();
    w.key("kind");
    Codec<RelayControlKind>::write(r.kind(), w);
    w.key("value");
    std::visit([&w](const auto& value) { Codec<std::decay_t<decltype(value)>>::write(value, w); }, r.value);
    w.end_object();
}

Result<RelayControlResult> RelayControlResult::read_value(const Json& v, const ReadContext& ctx) {
    static constexpr std::string_view kNames[] = {"kind", "value"};
    if (v.is_object()) {
        // Both parts are only pointed at during the loop, since value may not be read until kind
        // is known. The pointers lead into v. A member that is present but null still sets its
        // pointer, so it counts as given and its reader decides whether null will do.
        const Json* kind = nullptr;
        const Json* value = nullptr;
        // Members in the object's order: an unknown member is refused where it is met.
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string_view key = detail::key_view(it.key());
            if (key == "kind")
                kind = &it.value();
            else if (key == "value")
                value = &it.value();
            else
                return read_error::unknown_field(key, kNames);
        }
        if (kind == nullptr)
            return read_error::missing_field("kind");
        if (value == nullptr)
            return read_error::missing_field("value");
        return read_kind_and_value(*kind, *value, ctx);
    }
    if (v.is_array()) {
        // The size is settled before any element is indexed, since indexing a const array past its
        // end is undefined. One element gives too_few, three give too_many.
        if (v.size() < 2)
            return read_error::too_few(v.size(), "RelayControlResult", 2);
        if (v.size() > 2)
            return read_error::too_many(v.size());
        // In the array form the kind is its plain name only.
        if (!v[0].is_string())
            return read_error::invalid_type(v[0], "a string");
        // The kind reader would also take an object with a single key, which the object form of a
        // control result allows; the string check above keeps that out of the array form.
        return read_kind_and_value(v[0], v[1], ctx);
    }
    return read_error::invalid_type(v, "struct RelayControlResult");
}

}  // namespace ct::records
