/*
 * Parses a reply line once and tries the two reply shapes in turn on the same parsed document,
 * success first. A shape that does not fit gives nothing rather than an error, so the general
 * mismatch text is returned only after both attempts, while a line that is not JSON keeps the
 * parser's own error.
 */
#include "ct-platform/helper_response.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::platform {
using ct::base::Error;
using ct::base::Result;
using ct::base::json::Document;
using ct::base::json::Json;
using ct::base::json::RecordReader;
using ct::base::json::String;
using ct::ipc::Response;

namespace {

// The shape whose `ok` is `want`, or nothing when the value does not have that shape.
std::optional<Response> read_shape(const Document& doc, bool want) {
    const char* third = want ? "result" : "error";
    auto reader = RecordReader::open(&doc, doc.root(), "struct Response", {"id", "ok", third});
    if (!reader)
        return std::nullopt;
    const Json* ok = reader->get("ok");
    const Json* value = reader->get(third);
    const Json* id_value = reader->get("id");
    // The flag must agree with the shape: {"id":7,"ok":false,"result":1} stops here as a success,
    // and as a failure it has no `error`.
    if (!ok || !ok->is_boolean() || ok->get<bool>() != want || !value || !id_value)
        return std::nullopt;
    const auto id = ct::base::json::read_unsigned(*id_value);
    if (!id)
        return std::nullopt;
    if (want)
        return Response::success(*id, *value);
    if (!value->is_string())
        return std::nullopt;
    const auto& text = value->get_ref<const String&>();
    // Copied by pointer and length, so a NUL inside the text does not cut it short.
    return Response::failure(*id, std::string(text.data(), text.size()));
}

}  // namespace

Result<Response> read_helper_response(std::string_view line) {
    CT_ASSIGN_OR_RETURN(const Document doc, ct::base::json::parse(line));
    if (auto success = read_shape(doc, true))
        return std::move(*success);
    if (auto failure = read_shape(doc, false))
        return std::move(*failure);
    return Error::invalid("data did not match any variant of untagged enum Response");
}

}  // namespace ct::platform
