/*
 * Reads an AuthMessage from a line or a parsed document, and writes one as an ordered JSON object.
 * The line overload parses and hands over to the document overload, which takes the fields in
 * turn; the first failure ends the reading and is returned. Optional fields that are empty are
 * left out on writing.
 */
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-ipc/records.hpp"

namespace ct::ipc {

using ct::base::Result;
using ct::base::json::Document;
using ct::base::json::RecordReader;

namespace {

Result<CredentialHint> read_credential_hint(const Document& doc, const Json& value) {
    // The array form goes by position, so this list must keep declaration order: `type` first,
    // then `name`.
    CT_ASSIGN_OR_RETURN(const RecordReader r,
                        RecordReader::open(&doc, value, "struct CredentialHint", {"type", "name"}));
    CredentialHint out;
    CT_ASSIGN_OR_RETURN(out.type, r.opt_str("type"));
    CT_ASSIGN_OR_RETURN(out.name, r.str("name"));
    return out;
}

}  // namespace

Result<AuthMessage> deserialize_auth_message(std::string_view line) {
    // The message holds its own strings, so it may outlive this local document.
    CT_ASSIGN_OR_RETURN(const Document doc, ct::base::json::parse(line));
    return deserialize_auth_message(doc);
}

Result<AuthMessage> deserialize_auth_message(const Document& doc) {
    // A new field belongs in this list at its declared position as well as in the reads below and
    // in the writer.
    CT_ASSIGN_OR_RETURN(const RecordReader r,
                        RecordReader::open(&doc, doc.root(), "struct AuthMessage",
                                           {"op", "purpose", "requested_mode", "lang", "credential", "cwd", "ppid",
                                            "session", "client"}));
    AuthMessage out;
    CT_ASSIGN_OR_RETURN(out.op, r.str("op"));
    CT_ASSIGN_OR_RETURN(out.purpose, r.str("purpose"));
    CT_ASSIGN_OR_RETURN(out.requested_mode, r.opt_str("requested_mode"));
    CT_ASSIGN_OR_RETURN(out.lang, r.opt_str("lang"));
    // A hint that is given but malformed fails the whole message; it is not dropped as if absent.
    if (const Json* hint = r.get_present("credential")) {
        CT_ASSIGN_OR_RETURN(out.credential, read_credential_hint(doc, *hint));
    }
    CT_ASSIGN_OR_RETURN(out.cwd, r.str("cwd"));
    CT_ASSIGN_OR_RETURN(out.ppid, r.u32("ppid"));
    CT_ASSIGN_OR_RETURN(out.session, r.str("session"));
    CT_ASSIGN_OR_RETURN(out.client, r.str("client"));
    return out;
}

ct::base::json::OrderedJson serialize_auth_message(const AuthMessage& message) {
    using ct::base::json::OrderedJson;
    using ct::base::json::text;
    // An ordered object keeps insertion order, so the order of the assignments below is the order
    // of the members sent.
    OrderedJson out = OrderedJson::object();
    out["op"] = text(message.op);
    out["purpose"] = text(message.purpose);
    if (message.requested_mode)
        out["requested_mode"] = text(*message.requested_mode);
    if (message.lang)
        out["lang"] = text(*message.lang);
    if (message.credential) {
        OrderedJson hint = OrderedJson::object();
        if (message.credential->type)
            hint["type"] = text(*message.credential->type);
        hint["name"] = text(message.credential->name);
        out["credential"] = std::move(hint);
    }
    out["cwd"] = text(message.cwd);
    out["ppid"] = message.ppid;
    out["session"] = text(message.session);
    out["client"] = text(message.client);
    return out;
}

}  // namespace ct::ipc
