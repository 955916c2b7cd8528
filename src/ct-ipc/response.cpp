/*
 * Builds responses and writes them as JSON, and both writes and reads the ready message. A
 * Response holds one of three forms, made by success, failure or written, and serialize_response
 * chooses the members by that form: the two successful forms give ok true with a result, a failure
 * gives ok false with an error.
 */
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-ipc/records.hpp"

namespace ct::ipc {

using ct::base::json::String;
using ct::base::json::text;

Response Response::success(std::uint64_t id, Json result) {
    return Response{id, Success{JsonBox(std::move(result))}};
}

Response Response::failure(std::uint64_t id, std::string error) {
    return Response{id, Failure{std::move(error)}};
}

Response Response::written(std::uint64_t id, ct::base::SecretBuffer result) {
    return Response{id, Written{std::move(result)}};
}

Json serialize_response(const Response& response) {
    Json out = Json::object();
    out["id"] = response.id;
    if (const auto* success = std::get_if<Response::Success>(&response.form)) {
        out["ok"] = true;
        out["result"] = *success->result;
    } else if (const auto* written = std::get_if<Response::Written>(&response.form)) {
        out["ok"] = true;
        // The written form holds its result as JSON text, which has to be parsed before it can
        // become a member here. Text that does not parse gives a null result while ok stays true.
        auto parsed = ct::base::json::parse(written->result.view());
        out["result"] = parsed.ok() ? parsed->release() : Json(nullptr);
    } else {
        out["ok"] = false;
        out["error"] = text(std::get<Response::Failure>(response.form).error);
    }
    return out;
}

// Returns an unfinished object: id 7 gives {"id":7,"ok":true,"result": and the caller has to
// append the result's JSON and the closing brace.
std::string success_response_head(std::uint64_t id) {
    return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":";
}

Json serialize_ready_message(const ReadyMessage& message) {
    Json out = Json::object();
    out["ready"] = message.is_ready();
    out["protocol"] = message.protocol;
    if (message.error)
        out["error"] = text(*message.error);
    return out;
}

ct::base::Result<ReadyMessage> deserialize_ready_message(std::string_view line) {
    using ct::base::json::RecordReader;
    CT_ASSIGN_OR_RETURN(const ct::base::json::Document doc, ct::base::json::parse(line));
    // `error` belongs to the not-ready shape only, so the array form may leave it off.
    CT_ASSIGN_OR_RETURN(const RecordReader r,
                        RecordReader::open(&doc, doc.root(), "struct ReadyMessage", {"ready", "protocol", "error"}, 2));
    CT_ASSIGN_OR_RETURN(const bool ready, r.boolean("ready"));
    ReadyMessage out;
    CT_ASSIGN_OR_RETURN(out.protocol, r.u32("protocol"));
    // A message that is not ready must carry its error, or reading fails. With ready true the
    // error is not looked at, so [true, 1] is enough.
    if (!ready) {
        CT_ASSIGN_OR_RETURN(std::string error, r.str("error"));
        out.error = std::move(error);
    }
    return out;
}

}  // namespace ct::ipc
