/*
 * Ties the envelope's members to their JSON keys and builds the canonical header text from the
 * first part of that same table plus the extra keys. The order of the table is therefore part of
 * how the header is made.
 */
#include "ct-records/envelope.hpp"

#include "ct-records/relay_ids.hpp"

namespace ct::records {

std::span<const Member<Envelope>> Envelope::members() {
    static constexpr Member<Envelope> table[] = {
        member<&Envelope::v>("v"),
        member<&Envelope::type>("type"),
        member<&Envelope::id>("id"),
        member<&Envelope::account, Rule::required, AccountIdForm>("account"),
        member<&Envelope::from, Rule::required, DeviceIdForm>("from"),
        member<&Envelope::to, Rule::required, DeviceIdForm>("to"),
        member<&Envelope::created_at>("created_at"),
        member<&Envelope::exp>("exp"),
        member<&Envelope::enc>("enc"),
        member<&Envelope::ct>("ct"),
        member<&Envelope::sig>("sig"),
    };
    return table;
}

Result<std::string> envelope_header_canonical_text(const Envelope& envelope) {
    // Counts the entries from `v` to `exp`. `enc`, `ct` and `sig` must stay behind them in the
    // table: an entry put in earlier would push `exp` out of the header.
    constexpr std::size_t kHeaderMembers = 8;
    const auto table = Envelope::members();
    if (envelope.extra_fields.is_object())
        for (const auto& m : table)
            if (envelope.extra_fields.contains(m.name))
                return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json,
                                                "an extra key of the envelope repeats a named member");
    CompactWriter w;
    w.begin_object();
    for (std::size_t i = 0; i < kHeaderMembers; ++i)
        table[i].write(envelope, w, table[i].name);
    if (envelope.extra_fields.is_object())
        for (auto it = envelope.extra_fields.begin(); it != envelope.extra_fields.end(); ++it) {
            // Extra keys follow in container order; canonical_text then puts the whole text in
            // canonical form.
            w.key(detail::key_view(it.key()));
            w.value(it.value());
        }
    w.end_object();
    // Checked before the text is used, so an unfit value ends in an error and not in a header.
    if (w.canonical_unfit())
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json, "text unfit for canonical form");
    return canonical_text(std::string_view(w.text().data(), w.text().size()));
}

}  // namespace ct::records
