/*
 * Reads chosen keys out of envelope and presence texts, checks the shape of an envelope, and
 * builds the JSON bodies that carry envelopes in batches. The readers share one path: the whole
 * text is scanned, the named members are picked out as spans, and each span is then converted to
 * the type its field needs. Views in the results point into the caller's text, which must outlive
 * them. The body builders insert envelope texts unparsed, so those must already be complete JSON
 * values.
 */
#include "ct-relay-client/records/envelope_views.hpp"

#include <array>

#include "ct-base/json.hpp"
#include "ct-records/compact_writer.hpp"
#include "ct-records/relay_ids.hpp"
#include "ct-relay-client/records/json_spans.hpp"

namespace ct::relay_client {

using ct::base::Result;

namespace {

// The named members of the one object of `text`, each required one present.
template <std::size_t N>
Result<std::array<std::optional<JsonSpan>, N>> read_members(std::string_view text,
                                                           const std::array<std::string_view, N>& names,
                                                           std::size_t required) {
    CT_ASSIGN_OR_RETURN(const JsonSpan root, scan_json(text));
    CT_ASSIGN_OR_RETURN(const auto found, named_members(root, names));
    std::array<std::optional<JsonSpan>, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        // `required` counts from the front of `names`, so required names must come first. With 1,
        // as read_frame passes, a missing "t" is refused and a missing "envelope" stays an empty
        // optional.
        if (!found[i] && i < required)
            return missing_field(names[i]);
        out[i] = found[i];
    }
    return out;
}

bool base64url_alphabet(std::string_view text) {
    // An empty text passes, so callers must test for emptiness themselves. The padding sign '=' is
    // refused; the length is not examined.
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}


}  // namespace

Result<Frame> read_frame(std::string_view text) {
    static constexpr std::array<std::string_view, 2> kNames = {"t", "envelope"};
    CT_ASSIGN_OR_RETURN(const auto m, read_members(text, kNames, 1));
    Frame frame;
    CT_ASSIGN_OR_RETURN(frame.t, span_text(*m[0]));
    // An explicit null counts as no envelope. A value of another kind is kept as it stands,
    // without a check that it is an object; a string would keep its quotes.
    if (m[1] && m[1]->kind != JsonKind::null)
        frame.envelope = m[1]->text;
    return frame;
}

Result<Delivery> read_delivery(std::string_view text) {
    static constexpr std::array<std::string_view, 2> kNames = {"id", "type"};
    CT_ASSIGN_OR_RETURN(const auto m, read_members(text, kNames, 2));
    Delivery delivery;
    CT_ASSIGN_OR_RETURN(delivery.id, span_text(*m[0]));
    CT_ASSIGN_OR_RETURN(delivery.type, span_text(*m[1]));
    return delivery;
}

Result<Header> read_header(std::string_view text) {
    static constexpr std::array<std::string_view, 3> kNames = {"id", "type", "exp"};
    CT_ASSIGN_OR_RETURN(const auto m, read_members(text, kNames, 3));
    Header header;
    CT_ASSIGN_OR_RETURN(header.id, span_text(*m[0]));
    CT_ASSIGN_OR_RETURN(header.type, span_text(*m[1]));
    CT_ASSIGN_OR_RETURN(header.exp, span_i64(*m[2]));
    return header;
}

Result<Ciphertext> read_ciphertext(std::string_view text) {
    static constexpr std::array<std::string_view, 8> kNames = {"v",          "account", "from", "to",
                                                               "created_at", "enc",     "ct",   "sig"};
    CT_ASSIGN_OR_RETURN(const auto m, read_members(text, kNames, 8));
    Ciphertext c;
    CT_ASSIGN_OR_RETURN(c.v, span_u64(*m[0]));
    // span_plain_text refuses escapes, so the field can be a view into `text`; a decoded string
    // would need storage of its own.
    CT_ASSIGN_OR_RETURN(c.account, span_plain_text(*m[1]));
    CT_ASSIGN_OR_RETURN(c.from, span_plain_text(*m[2]));
    CT_ASSIGN_OR_RETURN(c.to, span_plain_text(*m[3]));
    CT_ASSIGN_OR_RETURN(c.created_at, span_i64(*m[4]));
    CT_ASSIGN_OR_RETURN(c.enc, span_plain_text(*m[5]));
    CT_ASSIGN_OR_RETURN(c.ct, span_plain_text(*m[6]));
    CT_ASSIGN_OR_RETURN(c.sig, span_plain_text(*m[7]));
    return c;
}

RelayStatus envelope_shape_check(std::string_view text) {
    constexpr auto refused = RelayClientErrorCode::helper_protocol_error;
    // Measured in bytes and before the scan, so an oversized text is refused without being parsed.
    if (text.size() > kEnvelopeTextLimit)
        return refused;
    // The Ciphertext and Header views of the text, read from one scan: a text that fails
    // either view is refused alike, and the envelope is read once rather than twice.
    static constexpr std::array<std::string_view, 11> kNames = {
        "v", "account", "from", "to", "created_at", "enc", "ct", "sig", "id", "type", "exp"};
    const auto m = read_members(text, kNames, kNames.size());
    if (!m)
        return refused;
    const auto& f = *m;
    const auto v = span_u64(*f[0]);
    const auto created_at = span_i64(*f[4]);
    const auto exp = span_i64(*f[10]);
    // These three only have to fit their integer types: a negative "exp" passes, a negative "v" or
    // a fraction such as 1.5 does not.
    if (!v || !created_at || !exp)
        return refused;
    std::array<std::string_view, 6> plain;  // account, from, to, enc, ct, sig
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // Maps the six texts to their places in kNames, stepping over "created_at" at 4: i = 0, 1,
        // 2 reads 1, 2, 3 and i = 3, 4, 5 reads 5, 6, 7. Reordering kNames breaks this and the
        // fixed indices around it.
        const std::size_t at = i < 3 ? i + 1 : i + 2;
        const auto value = span_plain_text(*f[at]);
        if (!value)
            return refused;
        plain[i] = *value;
    }
    // Unlike the six plain texts, "id" and "type" may hold escapes; the emptiness test below sees
    // them decoded.
    const auto id = span_text(*f[8]);
    const auto type = span_text(*f[9]);
    if (!id || !type)
        return refused;
    const auto [account, from, to, enc, ct, sig] = plain;
    if (id->empty() || type->empty() || enc.empty())
        return refused;
    // The helper's readers hold the routing ids to the same rule; an id outside it would
    // change the relay path or the text the envelope is sent in.
    if (!ct::records::is_account_id(account) || !ct::records::is_device_id(from) || !ct::records::is_device_id(to))
        return refused;
    // The alphabet test accepts an empty text, so emptiness is refused beside it, for "ct" and
    // "sig" as well as "enc".
    for (const std::string_view sealed : {enc, ct, sig})
        if (sealed.empty() || !base64url_alphabet(sealed))
            return refused;
    return {};
}

namespace {

void write_envelope_array(ct::records::CompactWriter& w, std::span<const std::string> envelopes) {
    w.key("envelopes");
    w.begin_array();
    // Goes in without quoting or a check: a malformed envelope would make the whole body
    // malformed.
    for (const auto& envelope : envelopes)
        w.raw(envelope);
    w.end_array();
}

}  // namespace

std::string approval_envelopes_body(std::string_view id, std::int64_t exp, std::span<const std::string> envelopes) {
    ct::records::CompactWriter w;
    w.begin_object();
    w.key("id");
    // The id is plain text and is written as a JSON string, unlike the envelopes, which are JSON
    // already.
    w.string(id);
    w.key("exp");
    w.integer(exp);
    write_envelope_array(w, envelopes);
    w.end_object();
    return ct::base::json::to_std(w.take());
}

std::string envelopes_body(std::span<const std::string> envelopes) {
    ct::records::CompactWriter w;
    w.begin_object();
    write_envelope_array(w, envelopes);
    w.end_object();
    return ct::base::json::to_std(w.take());
}

}  // namespace ct::relay_client
