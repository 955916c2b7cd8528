/*
 * Text enters through a strict parse into a tree, and a tree leaves through the canonical writer,
 * whose output is parsed again before it is handed back. The two signing functions first drop
 * `sig` from a tree and then take that same path. Parser and writer errors pass through one
 * mapper, so callers see a single code whichever step failed.
 */
#include "ct-records/canonical_text.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/canonical_json.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-records/strict_reader.hpp"

namespace ct::records {

using ct::base::RemoteProtocolError;
using ct::base::Result;
using ct::base::json::Json;

namespace {

ct::base::Error unfit(const ct::base::Error& cause) {
    if (cause.code == ct::base::protocol_error_code(RemoteProtocolError::invalid_json))
        return cause;
    return ct::base::protocol_error(RemoteProtocolError::invalid_json, cause.message);
}

Result<Json> reread(std::string_view text) {
    auto tree = parse_json_strict(text);
    if (!tree.ok())
        return unfit(tree.error());
    return std::move(tree).value();
}

}  // namespace

Result<std::string> canonical_text_of(const Json& tree) {
    auto text = ct::base::json::write_canonical(tree);
    if (!text.ok())
        return unfit(text.error());
    // The parsed tree is dropped: only whether the text parses counts, and the text returned is
    // the writer's own.
    CT_TRY(reread(*text));
    return std::move(text).value();
}

Result<std::string> canonical_text_of(const Json& tree, std::string_view source) {
    auto text = ct::base::json::write_canonical(tree);
    if (!text.ok())
        return unfit(text.error());
    // A source {"b":1,"a":2} becomes {"a":2,"b":1}, which differs and is parsed again. The
    // shortcut holds only if `tree` really was read from `source`.
    if (*text != source)
        CT_TRY(reread(*text));
    return std::move(text).value();
}

Result<std::string> canonical_text(std::string_view compact) {
    CT_ASSIGN_OR_RETURN(const Json tree, reread(compact));
    return canonical_text_of(tree);
}

Result<std::string> canonical_signing_bytes(const Json& document) {
    if (!document.is_object())
        return ct::base::protocol_error(RemoteProtocolError::invalid_json, "a signed document is an object");
    // The caller's tree is const, so the member is removed from a copy. A `sig` in a nested object
    // stays and is covered by the signature.
    Json unsigned_form = document;
    unsigned_form.erase("sig");
    return canonical_text_of(unsigned_form);
}

Result<std::string> signing_input(std::string_view compact) {
    // canonical_signing_bytes on a tree of its own, which can lose `sig` without a copy.
    CT_ASSIGN_OR_RETURN(Json tree, reread(compact));
    if (!tree.is_object())
        return ct::base::protocol_error(RemoteProtocolError::invalid_json, "a signed document is an object");
    tree.erase("sig");
    return canonical_text_of(tree);
}

}  // namespace ct::records
