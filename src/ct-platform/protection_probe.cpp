/*
 * Asks the helper for its key-protection report and passes it on only when its shape is complete.
 * run_protection_probe blocks on probe_protection_status_within, which races the exchange in
 * probe_protection_status against a timer. The exchange writes one line, reads one line and gives
 * it to read_probe_reply, which ends in parse_vault_protection. The small checks work on pointers
 * from find_member, where a null pointer stands for a missing member.
 */
#include "ct-platform/protection_probe.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/result.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/helper_response.hpp"
#include "ct-async/line_reader.hpp"
#include "ct-async/own_runtime.hpp"

namespace ct::platform {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::OrderedJson;
using ct::base::json::String;

using ct::base::json::find_member;

namespace {

using ct::async::use_tuple;
constexpr std::size_t kProbeReadChunk = 8192;

// Used when the stream ends or overflows without a whole line; probe_unavailable is for a line
// that arrived but is not the expected answer.
Error invalid_response() { return Error::invalid(std::string(kInvalidProbeResponse)); }
Error probe_unavailable() { return Error::invalid(std::string(kProbeUnavailable)); }

// ---- the report's check ----


bool is_text_with_content(const Json* value) {
    if (!value || !value->is_string())
        return false;
    const auto& s = value->get_ref<const String&>();
    // Text of white space alone counts as missing, so a report cannot pass with blank fields.
    return !ct::base::trim_white_space(std::string_view(s.data(), s.size())).empty();
}

bool is_boolean(const Json* value) { return value && value->is_boolean(); }
// A JSON null passes, but the member has to be there: a null pointer fails.
bool is_boolean_or_null(const Json* value) { return value && (value->is_boolean() || value->is_null()); }
// Null and missing both count as not true, and get<bool>() is reached only for a boolean.
bool probe_is_true(const Json* value) { return is_boolean(value) && value->get<bool>(); }

bool is_one_of(const Json* value, std::initializer_list<std::string_view> texts) {
    if (!value || !value->is_string())
        return false;
    const auto& s = value->get_ref<const String&>();
    const std::string_view v(s.data(), s.size());
    return std::find(texts.begin(), texts.end(), v) != texts.end();
}

bool key_protection_ok(const Json* kp) {
    if (!kp || !kp->is_object())
        return false;
    for (const char* name : {"scheme", "hardware", "evidence", "authentication", "summary"})
        if (!is_text_with_content(find_member(*kp, name)))
            return false;
    return true;
}

bool tpm_ok(const Json* tpm) {
    if (!tpm || !tpm->is_object())
        return false;
    const Json* version = find_member(*tpm, "version");
    const Json* rm = find_member(*tpm, "resource_manager_present");
    // A missing version fails though a null one passes, while resource_manager_present may be left
    // out. The version must be text: the number 2.0 is refused, "2.0" is accepted.
    return is_text_with_content(find_member(*tpm, "implementation")) && is_text_with_content(find_member(*tpm, "evidence")) &&
           is_one_of(find_member(*tpm, "availability"), {"unknown", "detected", "not_detected", "not_applicable"}) &&
           version && (version->is_null() || is_one_of(version, {"1.2", "2.0"})) && (!rm || is_boolean_or_null(rm));
}

bool remote_identity_ok(const Json& ri) {
    if (!ri.is_object())
        return false;
    const Json* ecdh = find_member(ri, "pcp_ecdh");
    const Json* ecdsa = find_member(ri, "pcp_ecdsa");
    const Json* ready = find_member(ri, "ready");
    // `ready` has to agree with the two flags: true and true need ready true, true and null need
    // ready false. is_boolean(ready) stands first so that the pointer is only followed when it is
    // a boolean.
    return is_boolean_or_null(ecdh) && is_boolean_or_null(ecdsa) && is_boolean(ready) &&
           ready->get<bool>() == (probe_is_true(ecdh) && probe_is_true(ecdsa)) && is_text_with_content(find_member(ri, "evidence"));
}

// ---- the exchange ----

// The first line, without its LF.
asio::awaitable<Result<ct::base::SecretBuffer>> read_probe_reply_line(PipeConnection& connection) {
    // kProbeReplyLimit includes the LF and the reader's limit does not, so 1048576 becomes 1048575
    // bytes of text.
    async::LineReader reader(connection, kProbeReplyLimit - 1, kProbeReadChunk);
    ct::base::SecretBuffer line;
    const async::LineReader::Line read = co_await reader.read_line(line);
    if (read == async::LineReader::Line::failed)
        co_return stream_error(reader.error());
    if (read != async::LineReader::Line::line)
        co_return invalid_response();
    co_return line;
}

Result<JsonBox> read_probe_reply(std::string_view line) {
    auto response = read_helper_response(line);
    // The probe line carries no id; only a reply with id 0 is taken as its answer.
    if (!response || response->id != 0)
        return probe_unavailable();
    // The helper's own failure text goes to the caller as it stands, before the protocol is looked
    // at.
    if (const auto* failure = std::get_if<ct::ipc::Response::Failure>(&response->form))
        return Error::invalid(failure->error);
    const Json& result = *std::get<ct::ipc::Response::Success>(response->form).result;
    const Json* protocol = find_member(result, "protocol");
    // Versions must be equal: a newer helper is refused like an older one, and so is a reply
    // without the member.
    if (!protocol || ct::base::json::read_unsigned(*protocol) != ct::ipc::kProtocolVersion)
        return probe_unavailable();
    const Json* report = find_member(result, "vault_protection");
    // A missing report becomes JSON null, which is not an object, so parse_vault_protection gives
    // it the same error as a malformed one.
    const Json report_value = report ? *report : Json(nullptr);
    CT_TRY(parse_vault_protection(report_value));
    return JsonBox(report_value);
}

}  // namespace

std::string write_protection_probe(const ct::ipc::ProtectionProbe& probe) {
    // The probe must hold the Status form; std::get throws for another.
    const auto& status = std::get<ct::ipc::ProtectionProbe::Status>(probe.variant);
    // OrderedJson keeps insertion order, so these assignments set the order on the wire, as in
    // {"op":"protection","protocol":4,"lang":"en"}.
    OrderedJson out = OrderedJson::object();
    out["op"] = "protection";
    out["protocol"] = status.protocol;
    if (status.lang)
        out["lang"] = String(status.lang->data(), status.lang->size());
    return ct::base::json::to_std(ct::base::json::write_compact(out));
}

ct::ipc::ProtectionProbe current_protection_probe() {
    ct::ipc::ProtectionProbe::Status status;
    status.protocol = ct::ipc::kProtocolVersion;
    status.lang = ct::i18n::current_language() == ct::i18n::Language::chinese ? "zh" : "en";
    return ct::ipc::ProtectionProbe{status};
}

Status parse_vault_protection(const Json& report) {
    const auto fails = [] { return Error::invalid(std::string(kInvalidProtectionStatus)); };
    if (!report.is_object())
        return fails();
    if (!is_text_with_content(find_member(report, "provider")) || !is_boolean_or_null(find_member(report, "tpm_backed")))
        return fails();
    // Unlike tpm_backed above, these may not be null.
    for (const char* name : {"recovery_configured", "device_binding", "migration_backup_present",
                             "legacy_key_present", "hardware_required"})
        if (!is_boolean(find_member(report, name)))
            return fails();
    if (!key_protection_ok(find_member(report, "key_protection")) || !tpm_ok(find_member(report, "tpm")))
        return fails();
    // May be left out as a whole, but once present it must pass; a JSON null here is refused.
    if (const Json* ri = find_member(report, "remote_identity"); ri && !remote_identity_ok(*ri))
        return fails();
    return {};
}

asio::awaitable<Result<JsonBox>> probe_protection_status(PipeConnector connect) {
    CT_CO_ASSIGN_OR_RETURN(PipeConnection connection, co_await open_connection(std::move(connect)));
    // Kept in a local because asio::buffer only refers to the bytes, which must live until the
    // write is done. The LF ends the request.
    const std::string line = write_protection_probe(current_protection_probe()) + "\n";
    if (const auto [ec, n] = co_await asio::async_write(connection, asio::buffer(line), use_tuple); ec)
        co_return stream_error(ec);
    CT_CO_ASSIGN_OR_RETURN(const ct::base::SecretBuffer reply, co_await read_probe_reply_line(connection));
    co_return read_probe_reply(reply.view());
}

asio::awaitable<Result<JsonBox>> probe_protection_status_within(std::chrono::steady_clock::duration deadline,
                                                                PipeConnector connect) {
    // Set before the connection is opened, so one deadline covers connecting, writing and reading
    // together.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The first side to finish cancels the other. Errors come back as values, not exceptions, so a
    // failed connection ends the race at once with index 0 instead of waiting for the timer.
    auto first = co_await (probe_protection_status(std::move(connect)) || timer.async_wait(use_tuple));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    co_return timed_out_error(std::string(kProbeTimedOut));
}

Result<JsonBox> run_protection_probe(std::chrono::steady_clock::duration deadline, PipeConnector connect) {
    // Holds the calling thread until the answer or the deadline; a coroutine should await
    // probe_protection_status_within instead.
    return async::detail::run_on_own_runtime(probe_protection_status_within(deadline, std::move(connect)));
}

}  // namespace ct::platform
