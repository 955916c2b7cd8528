/*
 * Sorts envelopes into classes by header type and counts the leading run that can share an upload,
 * reading no further than the first envelope that does not fit.
 */
#include "ct-relay-client/link/grouping.hpp"

#include <utility>

#include "ct-relay-client/records/envelope_views.hpp"

namespace ct::relay_client {

RelayResult<ClassifiedEnvelope> classify_envelope(std::string_view text) {
    auto header = read_header(text);
    if (!header.ok())
        return RelayClientErrorCode::relay_protocol_error;
    ClassifiedEnvelope out;
    if (header->type == "approval_request" || header->type == "approval_escalate") {
        out.kind = EnvelopeClass::approval;
        out.id = std::move(header->id);
        out.type = std::move(header->type);
        out.exp = header->exp;
    } else if (header->type == "approval_decision" || header->type == "approval_cancel") {
        out.kind = header->type == "approval_decision" ? EnvelopeClass::decision : EnvelopeClass::cancel;
        out.id = std::move(header->id);
    }
    // An unknown type is no error: it stays `other` with its fields empty.
    return out;
}

RelayResult<EnvelopeGroup> group(std::span<const std::string> envelopes) {
    if (envelopes.empty())
        return RelayClientErrorCode::queue_corrupt;
    auto first = classify_envelope(envelopes.front());
    if (!first.ok())
        return std::move(first).error();
    EnvelopeGroup out{std::move(*first), 1};
    if (out.first.kind == EnvelopeClass::decision || out.first.kind == EnvelopeClass::cancel)
        return out;
    for (const auto& text : envelopes.subspan(1)) {
        auto next = classify_envelope(text);
        // An unreadable envelope met here fails the whole group, even right behind a run that was
        // good so far.
        if (!next.ok())
            return std::move(next).error();
        if (next->kind != out.first.kind)
            break;
        // Three approvals alike in id, type and exp, followed by one with another exp, give a
        // count of 3.
        if (next->kind == EnvelopeClass::approval &&
            (next->id != out.first.id || next->type != out.first.type || next->exp != out.first.exp))
            break;
        ++out.count;
    }
    return out;
}

}  // namespace ct::relay_client
