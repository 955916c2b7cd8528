/*
 * Converts the four handshake records between structs and JSON. Each reader takes the same path:
 * parse_object gives a document, open_record checks its keys, then the members are taken one by
 * one, and the first error ends the read. Readers judge shape and types only; whether op, protocol
 * and context hold acceptable values is left to is_valid_launch and is_valid_worker_hello, so a
 * line that reads well must still pass those.
 */
#include "ct-helper/mcp_launch_records.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::helper {

using ct::base::Error;
using ct::base::Result;
namespace json = ct::base::json;

namespace {

// The line as one JSON object, with its repeated-key facts.
Result<json::Document> parse_object(std::string_view line, std::string_view record) {
    CT_ASSIGN_OR_RETURN(auto doc, json::parse(line));
    // Valid JSON that is no object, such as [1] or 7, parses but is refused here, before a reader
    // is opened on it.
    if (!doc.root().is_object())
        return Error::invalid("invalid type: expected " + std::string(record));
    return doc;
}

// The reader gets the document by pointer, so each caller holds doc in a local declared before the
// reader, which is then destroyed first.
Result<json::RecordReader> open_record(const json::Document& doc, const json::Json& value, std::string_view record,
                                       std::initializer_list<std::string_view> members) {
    CT_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(&doc, value, record, members));
    CT_TRY(r.refuse_unknown());
    return r;
}

}  // namespace

Result<Launch> read_launch(std::string_view line) {
    CT_ASSIGN_OR_RETURN(auto doc, parse_object(line, "struct Launch"));
    CT_ASSIGN_OR_RETURN(auto r, open_record(doc, doc.root(), "struct Launch", {"op", "protocol", "context"}));
    Launch launch;
    CT_ASSIGN_OR_RETURN(launch.op, r.str("op"));
    CT_ASSIGN_OR_RETURN(launch.protocol, r.u32("protocol"));
    const json::Json* context = r.get("context");
    // A missing context must return here, because the pointer is dereferenced next.
    if (!context)
        return r.missing("context");
    CT_ASSIGN_OR_RETURN(launch.context, platform::read_context(doc, *context));
    return launch;
}

Result<WorkerHello> read_worker_hello(std::string_view line) {
    CT_ASSIGN_OR_RETURN(auto doc, parse_object(line, "struct WorkerHello"));
    CT_ASSIGN_OR_RETURN(auto r, open_record(doc, doc.root(), "struct WorkerHello", {"op", "protocol"}));
    WorkerHello hello;
    CT_ASSIGN_OR_RETURN(hello.op, r.str("op"));
    CT_ASSIGN_OR_RETURN(hello.protocol, r.u32("protocol"));
    return hello;
}

Result<Started> read_started(std::string_view line) {
    CT_ASSIGN_OR_RETURN(auto doc, parse_object(line, "struct Started"));
    CT_ASSIGN_OR_RETURN(auto r, open_record(doc, doc.root(), "struct Started", {"ok", "reason"}));
    Started started;
    CT_ASSIGN_OR_RETURN(started.ok, r.boolean("ok"));
    // Which keys are allowed depends on ok: {"ok":true,"reason":"x"} is refused although reason is
    // a listed member, and {"ok":false} fails for want of a reason.
    if (started.ok) {
        if (r.get("reason"))
            return Error::invalid("unknown field `reason` in struct Started with `ok` true");
    } else {
        CT_ASSIGN_OR_RETURN(started.reason, r.str("reason"));
    }
    return started;
}

Result<Ready> read_ready(std::string_view line) {
    CT_ASSIGN_OR_RETURN(auto doc, parse_object(line, "struct Ready"));
    CT_ASSIGN_OR_RETURN(auto r, open_record(doc, doc.root(), "struct Ready", {"ok", "context"}));
    Ready ready;
    CT_ASSIGN_OR_RETURN(ready.ok, r.boolean("ok"));
    const json::Json* context = r.get("context");
    if (!context)
        return r.missing("context");
    // The context is read whatever ok says, so a Ready with ok false can be returned as a success;
    // the caller has to look at ok.
    CT_ASSIGN_OR_RETURN(ready.context, platform::read_context(doc, *context));
    return ready;
}

json::Json launch_json(const Launch& launch) {
    json::Json out = json::Json::object();
    out["op"] = launch.op;
    out["protocol"] = launch.protocol;
    out["context"] = platform::context_json(launch.context);
    return out;
}

json::Json worker_hello_json(const WorkerHello& hello) {
    json::Json out = json::Json::object();
    out["op"] = hello.op;
    out["protocol"] = hello.protocol;
    return out;
}

json::Json started_json(const Started& started) {
    json::Json out = json::Json::object();
    out["ok"] = started.ok;
    // Written whenever set, without regard to ok; read_started accepts the line only if reason is
    // set exactly when ok is false.
    if (started.reason)
        out["reason"] = *started.reason;
    return out;
}

json::Json ready_json(const Ready& ready) {
    json::Json out = json::Json::object();
    out["ok"] = ready.ok;
    out["context"] = platform::context_json(ready.context);
    return out;
}

Started started_ok() { return Started{true, std::nullopt}; }

Started started_failed() { return Started{false, std::string(kLaunchFailedReason)}; }

bool is_valid_launch(const Launch& launch) {
    // The protocol must match exactly, and the context is validated only once op and protocol have
    // matched.
    return launch.op == kLaunchOp && launch.protocol == kMcpProtocol && platform::validate_launch_context(launch.context);
}

bool is_valid_worker_hello(const WorkerHello& hello) {
    return hello.op == kWorkerHelloOp && hello.protocol == kMcpProtocol;
}

}  // namespace ct::helper
