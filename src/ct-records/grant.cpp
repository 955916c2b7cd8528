/*
 * Ties the grant records to their JSON keys and converts grants between text, value and record,
 * signed or not. Signing text comes from grant_signing_bytes, or from
 * grant_signing_bytes_read_from when the text the grant was read from is at hand; the latter tries
 * a shortcut and falls back on the former. The two helpers in `detail` also serve the directive
 * functions, so both record kinds treat unsigned input alike.
 */
#include "ct-records/grant.hpp"
#include "ct-records/grant_text.hpp"

#include "ct-base/protocol_error.hpp"
#include "ct-records/canonical_spans.hpp"
#include "ct-records/relay_ids.hpp"

namespace ct::records {

std::span<const Member<GrantScope>> GrantScope::members() {
    using R = GrantScope;
    static constexpr Member<R> table[] = {
        member<&R::level>("level"),
        member<&R::credential, Rule::tristate>("credential"),
        member<&R::hosts, Rule::tristate>("hosts"),
        member<&R::methods, Rule::tristate>("methods"),
        member<&R::paths, Rule::tristate>("paths"),
        member<&R::agent, Rule::tristate>("agent"),
        member<&R::max_tier>("max_tier"),
    };
    return table;
}

std::span<const Member<Budget>> Budget::members() {
    static constexpr Member<Budget> table[] = {
        member<&Budget::calls>("calls"),
        member<&Budget::per>("per"),
        member<&Budget::bytes, Rule::tristate>("bytes"),
    };
    return table;
}

std::span<const Member<Grant>> Grant::members() {
    using R = Grant;
    // Tristate tells a missing member from one that is null. The signing text needs this: a grant
    // with "budget":null and one without the key are different texts, so a signature over one does
    // not fit the other.
    static constexpr Member<R> table[] = {
        member<&R::kind>("kind"),
        member<&R::jti>("jti"),
        member<&R::iss, Rule::required, DeviceIdForm>("iss"),
        member<&R::iss_alg>("iss_alg"),
        member<&R::iss_kind>("iss_kind"),
        member<&R::aud, Rule::required, DeviceAudienceForm>("aud"),
        member<&R::scope>("scope"),
        member<&R::budget, Rule::tristate>("budget"),
        member<&R::nbf>("nbf"),
        member<&R::exp, Rule::nullable>("exp"),
        member<&R::origin>("origin"),
        member<&R::confirm, Rule::tristate>("confirm"),
        member<&R::sig>("sig"),
    };
    return table;
}

std::span<const Member<GrantIntent>> GrantIntent::members() {
    using R = GrantIntent;
    // The rules differ on purpose in what is written for an empty member: an intent without an end
    // has "exp":null in its signing text, while an empty `budget` leaves no key at all.
    static constexpr Member<R> table[] = {
        member<&R::source>("source"),
        member<&R::kind>("kind"),
        member<&R::aud>("aud"),
        member<&R::scope>("scope"),
        member<&R::budget, Rule::optional_omitted>("budget"),
        member<&R::nbf>("nbf"),
        member<&R::exp, Rule::optional_null>("exp"),
        member<&R::origin>("origin"),
        member<&R::confirm, Rule::optional_omitted>("confirm"),
        member<&R::confirmation_token, Rule::optional_omitted>("confirmation_token"),
    };
    return table;
}

std::span<const Member<GrantConfirmation>> GrantConfirmation::members() {
    using R = GrantConfirmation;
    static constexpr Member<R> table[] = {
        member<&R::confirmation_token>("confirmation_token"),
        member<&R::expires_at>("expires_at"),
        member<&R::device_id>("device_id"),
        member<&R::label>("label"),
        member<&R::confirmations_left, Rule::defaulted>("confirmations_left"),
    };
    return table;
}

namespace detail {

Result<Json> unsigned_object(const Json& value) {
    if (!value.is_object())
        return ct::base::Error::invalid("expected unsigned object");
    // The key alone is enough to refuse, even with an empty text, so a signed object cannot pass
    // as an unsigned one.
    if (value.contains("sig"))
        return ct::base::Error::invalid("unsigned input contains sig");
    Json object = value;
    // The record readers have `sig` in their tables, so the copy gets an empty one; the caller's
    // value is left as it was.
    object["sig"] = "";
    return object;
}

ct::base::Error invalid_unsigned_object() { return ct::base::Error::invalid("invalid unsigned object"); }

}  // namespace detail

Result<std::string> grant_signing_bytes(const Grant& grant) { return record_signing_input(grant); }

Result<std::string> grant_signing_bytes_read_from(const Grant& grant, std::string_view text) {
    // The long road re-reads the grant's compact text, drops `sig` and writes the tree in
    // canonical form. Where `text` is canonical already and holds the same value as that
    // compact text, written alike, the long road's tree is `text`'s own, so its canonical
    // form without `sig` is `text` with that member cut out.
    CompactWriter written;
    // `compact` below is a view into this writer, which must outlive the comparison.
    Codec<Grant>::write(grant, written);
    if (!written.canonical_unfit()) {
        const std::string_view compact(written.text().data(), written.text().size());
        // For a text {"aud":"*","sig":"x"} the cut leaves {"aud":"*"}. An empty result means the
        // shortcut does not apply, not that the grant is bad.
        if (auto cut = canonical_text_without_member(text, compact, "sig"))
            return std::move(*cut);
    }
    // Reached for an unfit compact text too, so errors come from the full computation.
    return grant_signing_bytes(grant);
}

Result<Grant> unsigned_grant_from_json(const Json& value) {
    CT_ASSIGN_OR_RETURN(const Json object, detail::unsigned_object(value));
    auto grant = from_value<Grant>(object);
    // Whichever member failed, the caller gets one fixed message.
    if (!grant)
        return detail::invalid_unsigned_object();
    return grant;
}

Json unsigned_grant_to_value(const Grant& grant) {
    Json value = to_value(grant);
    // Removes the key altogether, since unsigned_grant_from_json refuses a value that has it, even
    // when empty.
    value.erase("sig");
    return value;
}

Result<std::string> grant_intent_signing_json(const GrantIntent& intent) { return to_canonical_json(intent); }

Result<Grant> parse_grant_json(std::string_view text) {
    auto tree = parse_json_strict(text);
    if (!tree)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json, tree.error().message);
    // Gives an array or a bare number its own message before the member reader runs.
    if (!tree->is_object())
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json, "a grant is an object");
    auto grant = from_value<Grant>(*tree);
    if (!grant)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json, grant.error().message);
    return grant;
}

}  // namespace ct::records
