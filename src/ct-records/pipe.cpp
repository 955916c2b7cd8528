/*
 * Holds the key tables of the relay job params, the reply error and the audit page, and builds the
 * reply of a remote operation. A reply starts in `success` or `failure`, which choose the
 * variant's alternative, and `to_value` turns that choice into the `ok` flag, so the flag cannot
 * disagree with the outcome it was made from.
 */
#include "ct-records/pipe.hpp"

#include <utility>

namespace ct::records {

std::span<const Member<RelayControlPollParams>> RelayControlPollParams::members() {
    static constexpr Member<RelayControlPollParams> table[] = {
        member<&RelayControlPollParams::max_wait_ms>("max_wait_ms"),
    };
    return table;
}

std::span<const Member<RelayControlSignParams>> RelayControlSignParams::members() {
    static constexpr Member<RelayControlSignParams> table[] = {
        member<&RelayControlSignParams::id>("id"),
        member<&RelayControlSignParams::payload_b64>("payload_b64"),
    };
    return table;
}

std::span<const Member<RemoteReplyError>> RemoteReplyError::members() {
    static constexpr Member<RemoteReplyError> table[] = {
        member<&RemoteReplyError::code>("code"),
        member<&RemoteReplyError::message>("message"),
    };
    return table;
}

RemoteReply RemoteReply::success(Json result) {
    RemoteReply out;
    out.outcome = std::move(result);
    return out;
}

RemoteReply RemoteReply::failure(std::string_view code, std::string_view message) {
    RemoteReply out;
    out.outcome = RemoteReplyError{std::string(code), std::string(message)};
    return out;
}

Json to_value(const RemoteReply& reply) {
    Json out = Json::object();
    // The alternative held decides, not its content: a null result is still a success and gives
    // `ok` true with `result` null.
    if (const Json* result = std::get_if<Json>(&reply.outcome)) {
        out["ok"] = true;
        out["result"] = *result;
    } else {
        out["ok"] = false;
        out["error"] = to_value(std::get<RemoteReplyError>(reply.outcome));
    }
    // Extras go in last, by assignment, so one keyed `ok`, `result` or `error` replaces the value
    // set above. Extras that are not an object are left out.
    if (reply.extra_fields.is_object())
        for (auto it = reply.extra_fields.begin(); it != reply.extra_fields.end(); ++it)
            out[it.key()] = it.value();
    return out;
}

std::span<const Member<AuditPage>> AuditPage::members() {
    // `history_complete` has to stay the last row: the array form may drop values only from its
    // end, and `kArrayRequired` is 7 of these 8.
    static constexpr Member<AuditPage> table[] = {
        member<&AuditPage::account_id>("account_id"),
        member<&AuditPage::device_id>("device_id"),
        member<&AuditPage::entries>("entries"),
        member<&AuditPage::through>("through"),
        member<&AuditPage::next_cursor, Rule::optional_null>("next_cursor"),
        member<&AuditPage::head>("head"),
        member<&AuditPage::checkpoint>("checkpoint"),
        member<&AuditPage::history_complete, Rule::defaulted>("history_complete"),
    };
    return table;
}

}  // namespace ct::records
