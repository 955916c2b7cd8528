/*
 * Turns one line of JSON into a Request, and a Request back into ordered JSON. The string overload
 * parses and hands its Document to the other overload, which checks id and op first and only then
 * takes the parameters out of the document.
 */
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-ipc/records.hpp"

namespace ct::ipc {

using ct::base::json::Document;
using ct::base::json::RecordReader;

ct::base::Result<Request> deserialize_request(std::string_view line) {
    CT_ASSIGN_OR_RETURN(Document doc, ct::base::json::parse(line));
    return deserialize_request(std::move(doc));
}

ct::base::Result<Request> deserialize_request(Document doc) {
    Request out;
    bool params_given = false;
    {
        // `params` has a default, so the array form may leave it off.
        CT_ASSIGN_OR_RETURN(const RecordReader r,
                            RecordReader::open(&doc, doc.root(), "struct Request", {"id", "op", "params"}, 2));
        CT_ASSIGN_OR_RETURN(out.id, r.u64("id"));
        CT_ASSIGN_OR_RETURN(out.op, r.str("op"));
        params_given = r.get("params") != nullptr;
    }
    // The reader's scope has closed by now, so it is gone before the document's root is released.
    // When no parameters were given, out.params keeps its default.
    if (params_given) {
        // Moved out rather than copied: the parameters may hold a credential value.
        Json root = doc.release();
        // In [7, "x", {}] the parameters sit at index 2, and params_given has already shown that
        // the entry exists.
        if (root.is_array())
            out.params = JsonBox(std::move(root[2]));
        else
            out.params = JsonBox(std::move(root.find("params").value()));
    }
    return out;
}

ct::base::json::OrderedJson serialize_request(const Request& request) {
    using ct::base::json::OrderedJson;
    OrderedJson out = OrderedJson::object();
    out["id"] = request.id;
    out["op"] = ct::base::json::text(request.op);
    out["params"] = OrderedJson(*request.params);
    return out;
}

}  // namespace ct::ipc
