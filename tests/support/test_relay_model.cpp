/*
 * Answers relay requests from state held in memory. handle() splits the target, refuses unknown
 * routes, resolves the session and passes the body to one handler, which checks it before it
 * changes the maps. A challenge leads through verify to a session token, and most other routes act
 * for the device that token names. Envelopes wait in a mailbox or under an approval until they are
 * acknowledged. register_device and push_envelope write to the same state without a request.
 * Nothing here takes a lock, so callers must serialize their calls.
 */
#include "support/test_relay_model.hpp"

#include <algorithm>

#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "ct-base/secret.hpp"
#include "ct-net/percent_encoding.hpp"
#include "ct-records/account_recovery.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/record.hpp"
#include "ct-relay-client/records/json_spans.hpp"

namespace ct::test {

namespace {

using ct::relay_client::JsonKind;
using ct::relay_client::JsonSpan;

// In seconds, added to now(). A challenge issued at 1000 has an exp of 1300: it is still good at
// 1299 and refused at 1300, because verify tests exp <= now().
constexpr std::int64_t kChallengeLifetime = 300;
constexpr std::string_view kApprovalPrefix = "/v1/approvals/";
constexpr std::string_view kDevicePrefix = "/v1/devices/";
// How far ahead a pairing offer may expire.
constexpr std::int64_t kPairingWindow = 600;

// Routes whose answer does not depend on a path parameter, with their plain success answer.
const std::map<std::string, std::string, std::less<>>& relay_routes() {
    // The keys double as the list of fixed routes that knows() accepts. A route added here needs
    // its own branch in handle(), or a request with a session falls through to the decision path
    // and reads an empty optional. handle() takes only the health body from this table; the others
    // are there for stock_body().
    static const std::map<std::string, std::string, std::less<>> table = {
        {"POST /v1/auth/challenge", R"({"challenge":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","exp":4102444800})"},
        {"POST /v1/auth/verify", R"({"session_token":"session-token","exp":4102444800})"},
        {"POST /v1/devices",
         R"({"account_id":"acc-1","device_id":"dev-1","recovery_code":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"},
        {"GET /v1/approvals", R"({"envelopes":[]})"},
        {"POST /v1/approvals", R"({"accepted":0})"},
        {"POST /v1/messages", R"({"accepted":0})"},
        {"POST /v1/messages/ack", R"({"ok":true})"},
        {"GET /v1/health", R"({"ok":true,"version":"ct-test-relay 1"})"},
        {"POST /v1/pair/start", R"({"pairing_id":"pair-1"})"},
        {"POST /v1/pair/complete",
         R"({"account_id":"acc-1","expires_at":4102444800,"initiator":{"device_id":"dev-1","label":"","os":"linux",)"
         R"("key_kind":"software","dk_pub":{"kty":"EC","crv":"P-256","x":"AA","y":"AA"},"ak_q":null,"ak_s":null,)"
         R"("caps":[],"attestation":null},"pairing_id":"pair-1"})"},
        {"POST /v1/pair/finish", R"({"ok":true})"},
        {"POST /v1/recovery",
         R"({"account_id":"acc-1","device_id":"dev-1","ok":true,"recovery_code":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"},
    };
    return table;
}

// "<id>" and "reply" or "cancel" of an approval's decision path, the id still encoded.
std::optional<std::pair<std::string, std::string>> decision_path(const std::string& method, const std::string& path) {
    if (method != "POST" || !path.starts_with(kApprovalPrefix))
        return std::nullopt;
    const std::string rest = path.substr(kApprovalPrefix.size());
    // For "/v1/approvals/ap-1/reply" the rest is "ap-1/reply", split at index 4 into "ap-1" and
    // "reply". A slash at index 0 means an empty id. The split comes before percent-decoding, so
    // an id with an encoded slash, such as "a%2Fb", stays in one piece.
    const auto slash = rest.find('/');
    if (slash == std::string::npos || slash == 0)
        return std::nullopt;
    std::string word = rest.substr(slash + 1);
    if (word != "reply" && word != "cancel")
        return std::nullopt;
    return std::pair{rest.substr(0, slash), std::move(word)};
}

// The device id of "DELETE /v1/devices/<id>", still encoded.
std::optional<std::string> deleted_device_path(const std::string& method, const std::string& path) {
    if (method != "DELETE" || !path.starts_with(kDevicePrefix))
        return std::nullopt;
    // A further slash makes it some other path, so "dev-1/keys" is not taken for a device id. An
    // encoded slash passes here and is decoded later by handle().
    std::string id = path.substr(kDevicePrefix.size());
    if (id.empty() || id.find('/') != std::string::npos)
        return std::nullopt;
    return id;
}

RelayModel::Answer relay_answer(unsigned status, std::string body) { return RelayModel::Answer{status, std::move(body)}; }
RelayModel::Answer bad_request() { return relay_answer(400, R"({"error":"invalid_request"})"); }
RelayModel::Answer unauthorized() { return relay_answer(401, R"({"error":"unauthorized"})"); }
RelayModel::Answer not_found() { return relay_answer(404, R"({"error":"not_found"})"); }
RelayModel::Answer conflict() { return relay_answer(409, R"({"error":"conflict"})"); }
RelayModel::Answer forbidden() { return relay_answer(403, R"({"error":"forbidden"})"); }
RelayModel::Answer gone() { return relay_answer(410, R"({"error":"expired"})"); }
RelayModel::Answer unknown_token() { return relay_answer(404, R"({"error":"unknown_token"})"); }

// Just one spelling of a hash is accepted because the text itself is the key of pairings_; the
// same hash in capitals would be a different key.
bool lowercase_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The sizes are compared first, so constant_time_equal is given spans of equal length. Only the
// contents are compared in constant time.
bool same_secret(std::string_view a, std::string_view b) {
    const auto bytes = [](std::string_view text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    return a.size() == b.size() && ct::base::crypto::constant_time_equal(bytes(a), bytes(b));
}

// A request body's object members by name (the first of repeated ones), each value as its
// exact text; none for a body that is not one JSON object.
struct BodyObject {
    std::map<std::string, JsonSpan, std::less<>> members;

    static std::optional<BodyObject> read(std::string_view text) {
        auto value = ct::relay_client::scan_json(text);
        if (!value || value->kind != JsonKind::object)
            return std::nullopt;
        auto members = ct::relay_client::object_members(*value);
        if (!members)
            return std::nullopt;
        BodyObject out;
        // emplace leaves an entry that is already there, which is what makes the first of repeated
        // names win; assigning through [] would keep the last.
        for (const auto& member : *members)
            out.members.emplace(member.key, member.value);
        return out;
    }
    // A missing member and one that cannot be decoded as text give the same empty result. A
    // required member then leads to a 400, while an optional one of the wrong kind counts as not
    // sent.
    std::optional<std::string> text(std::string_view key) const {
        const auto it = members.find(key);
        if (it == members.end())
            return std::nullopt;
        auto value = ct::relay_client::span_text(it->second);
        return value ? std::optional(std::move(*value)) : std::nullopt;
    }
    std::optional<std::int64_t> integer(std::string_view key) const {
        const auto it = members.find(key);
        if (it == members.end())
            return std::nullopt;
        auto value = ct::relay_client::span_i64(it->second);
        return value ? std::optional(*value) : std::nullopt;
    }
    // The kind is checked before the span is handed out, so a null or a text where an object is
    // wanted reads as absent. register_new relies on this for a null `dk_sig`.
    std::optional<JsonSpan> span(std::string_view key, JsonKind kind) const {
        const auto it = members.find(key);
        if (it == members.end() || it->second.kind != kind)
            return std::nullopt;
        return it->second;
    }
};

// The routing members of an envelope text: `id` and `type` always, `to` and `exp` where given.
struct EnvelopeRoute {
    std::string id;
    std::string type;
    std::optional<std::string> to;
    std::optional<std::int64_t> exp;
    std::string text;

    // `to` and `exp` may come back unset, and callers that need them test for them. The route
    // keeps its own copy of the whole text because an envelope is delivered exactly as it came,
    // not rebuilt from its members.
    static std::optional<EnvelopeRoute> read(std::string_view text) {
        const auto object = BodyObject::read(text);
        if (!object)
            return std::nullopt;
        auto id = object->text("id");
        auto type = object->text("type");
        if (!id || !type)
            return std::nullopt;
        return EnvelopeRoute{std::move(*id), std::move(*type), object->text("to"), object->integer("exp"),
                             std::string(text)};
    }
    // Lets push_envelope choose between the device's mailbox and an approval. messages() does not
    // ask this: it puts whatever type it is given into the mailbox.
    bool files_an_approval() const { return type == "approval_request" || type == "approval_escalate"; }
};

// The envelopes of an array member, each with its `to`; none when one of them has no `id`,
// `type` or `to`.
std::optional<std::vector<EnvelopeRoute>> routed_envelopes(const BodyObject& body) {
    const auto array = body.span("envelopes", JsonKind::array);
    if (!array)
        return std::nullopt;
    auto elements = ct::relay_client::array_elements(*array);
    if (!elements)
        return std::nullopt;
    std::vector<EnvelopeRoute> out;
    // All or nothing: one element that cannot be routed drops the whole list, so a handler does
    // not file part of a malformed request.
    for (const auto& element : *elements) {
        auto route = EnvelopeRoute::read(element.text);
        if (!route || !route->to)
            return std::nullopt;
        out.push_back(std::move(*route));
    }
    return out;
}

// Used for challenges, session tokens and recovery codes alike: 32 random bytes as base64url text.
// verify decodes a challenge back to bytes, and recover asks that a new code also decode to 32.
std::string fresh_token() {
    const auto bytes = ct::base::random_bytes(32);
    return bytes ? ct::base::base64url_encode(*bytes) : std::string();
}

// Quotes and escapes a text for the answers that are put together by hand, where a bare quote or
// backslash in a device id would break the JSON.
std::string json_string(std::string_view text) {
    return ct::base::json::to_std(ct::base::json::write_compact(ct::base::json::Json(ct::base::json::text(text))));
}

// The function's static lives until the program ends, so the pointer the constructor keeps in
// clock_ does not dangle.
const ct::base::SystemClock& system_clock() {
    static const ct::base::SystemClock clock;
    return clock;
}

}  // namespace

RelayModel::RelayModel() : clock_(&system_clock()) {}

// Fixed routes are looked up as "<METHOD> <path>"; those with an id in the path are recognised by
// the two path parsers. The path must come without its query, or the lookup misses.
bool RelayModel::knows(const std::string& method, const std::string& path) {
    return relay_routes().contains(method + " " + path) || decision_path(method, path).has_value() ||
           deleted_device_path(method, path).has_value();
}

// Looks at the route alone, not at the model: the same call gives the same body whatever devices
// or approvals exist. An unknown route gets the not_found body.
std::string RelayModel::stock_body(const std::string& method, const std::string& path) {
    if (const auto it = relay_routes().find(method + " " + path); it != relay_routes().end())
        return it->second;
    if (decision_path(method, path) || deleted_device_path(method, path))
        return R"({"ok":true})";
    return R"({"error":"not_found"})";
}

// Every expiry test goes through here, so exchanging or moving the clock ages challenges, tokens,
// approvals and pairings together.
std::int64_t RelayModel::now() const { return ct::base::unix_now_secs(*clock_); }

ct::base::Status RelayModel::register_device(const std::string& device_id, const std::string& account_id,
                                             std::string_view dk_pub_json) {
    auto jwk = ct::records::from_json<ct::records::PublicJwk>(dk_pub_json);
    if (!jwk)
        return std::move(jwk).error();
    // A device registered this way has no separate signing key, so verify checks its challenges
    // against dk_pub. The copy is made before *jwk is moved from.
    ct::records::PublicJwk signing = *jwk;
    return hold_device(device_id, account_id, std::move(*jwk), std::move(signing));
}

// The one place that adds to devices_. Both keys must convert to P-256 points and neither id may
// be empty before anything is stored. An entry under the same id is replaced, account and keys
// alike, so handlers that must not take over a device check for that before they call.
ct::base::Status RelayModel::hold_device(const std::string& device_id, const std::string& account_id,
                                         ct::records::PublicJwk dk_pub, ct::records::PublicJwk signing) {
    for (const auto* key : {&dk_pub, &signing})
        if (auto point = ct::records::jwk_to_p256_point(*key); !point)
            return std::move(point).error();
    if (device_id.empty() || account_id.empty())
        return ct::base::Error::invalid("a device needs an id and an account");
    devices_[device_id] = Device{account_id, std::move(dk_pub), std::move(signing)};
    return ct::base::ok_status();
}

// Used by pairing and recovery, where the client sends a full device record. The signing key is
// derived from that record, and it is the key verify later checks this device's challenges with.
ct::base::Status RelayModel::hold_record(const ct::records::DeviceRecord& record, const std::string& account_id) {
    auto signing = ct::records::device_signing_jwk(record);
    if (!signing)
        return std::move(signing).error();
    return hold_device(record.device_id, account_id, record.dk_pub, std::move(*signing));
}

ct::base::Status RelayModel::push_envelope(const std::string& device_id, std::string_view envelope_json) {
    const auto device = devices_.find(device_id);
    if (device == devices_.end())
        return ct::base::Error::invalid("no such device");
    auto route = EnvelopeRoute::read(envelope_json);
    if (!route)
        return ct::base::Error::invalid("an envelope needs an id and a type");
    // The recipient is the device the caller names, whatever `to` the envelope carries. The id and
    // type are copied because they are read again below; the text is not, so it is moved.
    Kept kept{route->id, route->type, device_id, std::move(route->text)};
    if (!route->files_an_approval()) {
        mailboxes_[device_id].push_back(std::move(kept));
        return ct::base::ok_status();
    }
    if (!route->exp)
        return ct::base::Error::invalid("an approval envelope needs an exp");
    // The envelope's own id serves as the approval id, so pushing an escalation with the id of a
    // waiting request adds to that request. The status is not 200 when the id belongs to another
    // account's approval or to one already decided or cancelled.
    if (file_approval(device->second.account_id, route->id, *route->exp, {kept}).status != 200)
        return ct::base::Error::invalid("the approval is not open to this account");
    return ct::base::ok_status();
}

std::optional<std::string> RelayModel::account_of(const std::string& device_id) const {
    const auto it = devices_.find(device_id);
    return it == devices_.end() ? std::nullopt : std::optional(it->second.account_id);
}

// Pairings are keyed by token hash, so finding one by id walks the map. The state is not stored
// but derived: "offered" without a joiner, "joined" until two devices have finished, then
// "finished". Expiry does not show in it.
std::optional<std::string> RelayModel::pairing_state(const std::string& pairing_id) const {
    for (const auto& [hash, pairing] : pairings_) {
        if (pairing.id != pairing_id)
            continue;
        if (!pairing.joiner_id)
            return "offered";
        return pairing.finished_by.size() == 2 ? "finished" : "joined";
    }
    return std::nullopt;
}

std::vector<std::string> RelayModel::mailbox(const std::string& device_id) const {
    std::vector<std::string> out;
    if (const auto it = mailboxes_.find(device_id); it != mailboxes_.end())
        for (const auto& kept : it->second)
            out.push_back(kept.text);
    return out;
}

// The mailbox comes first, then the waiting approvals. Reading removes nothing: a mailbox envelope
// is listed on each call until it is acknowledged, and an approval's until it is acknowledged,
// decided or expired.
std::vector<std::string> RelayModel::presence_envelopes(const std::string& device_id) const {
    std::vector<std::string> out = mailbox(device_id);
    for (auto& text : waiting_approval_envelopes(device_id))
        out.push_back(std::move(text));
    return out;
}

std::vector<std::string> RelayModel::waiting_approval_envelopes(const std::string& device_id) const {
    std::vector<std::string> out;
    for (const auto& approval : approvals_) {
        // Expiry is not written into `state`: an approval past its exp still says "waiting", and
        // approval_state reports it so. Code that lists open approvals must therefore compare exp
        // with now() as well.
        if (approval.state != "waiting" || approval.exp <= now() || approval.acknowledged_by.contains(device_id))
            continue;
        for (const auto& kept : approval.envelopes)
            if (kept.to == device_id)
                out.push_back(kept.text);
    }
    return out;
}

std::optional<std::string> RelayModel::approval_state(const std::string& approval_id) const {
    const Approval* approval = find_approval(approval_id);
    return approval ? std::optional(approval->state) : std::nullopt;
}

// Null when no approval has the id. The pointer is into approvals_, so a change made through it
// changes the model.
RelayModel::Approval* RelayModel::find_approval(const std::string& id) {
    const auto it = std::find_if(approvals_.begin(), approvals_.end(), [&](const Approval& a) { return a.id == id; });
    return it == approvals_.end() ? nullptr : &*it;
}

const RelayModel::Approval* RelayModel::find_approval(const std::string& id) const {
    // Shares the non-const search, which only reads; the result becomes const again on return.
    return const_cast<RelayModel*>(this)->find_approval(id);
}

// The scheme must match exactly, with its one space: "Device abc" looks up "abc". An expired token
// counts as no session, and so does one whose device is no longer held. An id returned here is
// therefore in devices_, which is what lets the handlers call devices_.at() with it.
std::optional<std::string> RelayModel::session_device(const std::optional<std::string>& authorization) const {
    constexpr std::string_view kScheme = "Device ";
    if (!authorization || !authorization->starts_with(kScheme))
        return std::nullopt;
    const auto it = tokens_.find(authorization->substr(kScheme.size()));
    if (it == tokens_.end() || it->second.exp <= now() || !devices_.contains(it->second.device_id))
        return std::nullopt;
    return it->second.device_id;
}

RelayModel::Answer RelayModel::handle(const std::string& method, const std::string& target,
                                      const std::optional<std::string>& authorization, std::string_view body) {
    // "/v1/approvals?state=waiting" gives the path "/v1/approvals" and the query "state=waiting".
    // Without a question mark, substr(0, npos) is the whole target and the query is empty.
    const auto query_at = target.find('?');
    const std::string path = target.substr(0, query_at);
    const std::string_view query =
        query_at == std::string::npos ? std::string_view() : std::string_view(target).substr(query_at + 1);
    // Comes before the session check, so an unknown route answers 404 with or without a token.
    if (!knows(method, path))
        return not_found();
    const std::string route = method + " " + path;
    if (route == "POST /v1/auth/challenge")
        return challenge(body);
    if (route == "POST /v1/auth/verify")
        return verify(body);
    if (route == "POST /v1/devices")
        return register_new(body);
    if (route == "GET /v1/health")
        return relay_answer(200, std::string(relay_routes().find(route)->second));
    if (route == "POST /v1/recovery")
        return recover(body);
    // The routes above take no session. pair_complete is given the optional as it is, because a
    // joiner may be new to the relay and have no token yet. The routes after it need a device and
    // answer 401 without one.
    const auto device = session_device(authorization);
    if (route == "POST /v1/pair/complete")
        return pair_complete(device, body);
    if (!device)
        return unauthorized();
    if (route == "POST /v1/pair/start")
        return pair_start(*device, body);
    if (route == "POST /v1/pair/finish")
        return pair_finish(*device, body);
    if (const auto deleted = deleted_device_path(method, path)) {
        std::string target;
        ct::net::percent::append_decoded(target, *deleted);
        return delete_device(*device, target);
    }
    if (route == "GET /v1/approvals")
        return waiting(*device, query);
    if (route == "POST /v1/messages")
        return messages(*device, body);
    if (route == "POST /v1/approvals")
        return approvals(*device, body);
    if (route == "POST /v1/messages/ack")
        return acknowledge(*device, body);
    // The fixed routes that knows() accepts have returned by now, and so has a device deletion.
    // What is left is a decision path, so the optional holds a value.
    const auto decision = decision_path(method, path);
    std::string approval_id;
    ct::net::percent::append_decoded(approval_id, decision->first);
    return decide(*device, approval_id, decision->second, body);
}

RelayModel::Answer RelayModel::challenge(std::string_view body) {
    const auto object = BodyObject::read(body);
    const auto device_id = object ? object->text("device_id") : std::nullopt;
    if (!device_id)
        return bad_request();
    // Issued for any device id, so that the answer does not tell which devices exist.
    const std::string text = fresh_token();
    const std::int64_t exp = now() + kChallengeLifetime;
    // Keyed by the challenge text and not by device, so one device can have several challenges
    // open and answer them in any order.
    challenges_[text] = Issued{*device_id, exp};
    return relay_answer(200, "{\"challenge\":" + json_string(text) + ",\"exp\":" + std::to_string(exp) + "}");
}

RelayModel::Answer RelayModel::verify(std::string_view body) {
    const auto object = BodyObject::read(body);
    if (!object)
        return bad_request();
    const auto challenge = object->text("challenge");
    const auto device_id = object->text("device_id");
    const auto sig = object->text("sig");
    if (!challenge || !device_id || !sig)
        return bad_request();
    const auto issued = challenges_.find(*challenge);
    if (issued == challenges_.end())
        return unauthorized();
    // One answer per challenge, right or wrong.
    const Issued was = issued->second;
    // The checks below read the copy in `was`, since the erase destroys the entry. The challenge
    // is spent before they run, so a wrong signature costs the client its challenge and the next
    // try needs a new one.
    challenges_.erase(issued);
    const auto device = devices_.find(*device_id);
    if (was.device_id != *device_id || was.exp <= now() || device == devices_.end())
        return unauthorized();
    // What the device signs is the decoded bytes of the challenge, not its base64url text. The
    // check uses the held signing key, which may differ from dk_pub.
    const auto message = ct::base::base64url_decode(*challenge);
    const auto signature = ct::base::base64url_decode(*sig);
    if (!message || !signature ||
        !ct::records::verify_jwk_signature(ct::records::SignatureAlgorithm::ES256, device->second.signing, *message,
                                           *signature))
        return unauthorized();
    const std::string token = fresh_token();
    const std::int64_t exp = now() + token_lifetime_.count();
    tokens_[token] = Issued{*device_id, exp};
    return relay_answer(200, "{\"session_token\":" + json_string(token) + ",\"exp\":" + std::to_string(exp) +
                                 ",\"account_id\":" + json_string(device->second.account_id) + "}");
}

RelayModel::Answer RelayModel::register_new(std::string_view body) {
    const auto object = BodyObject::read(body);
    const auto device_id = object ? object->text("device_id") : std::nullopt;
    const auto dk_pub = object ? object->span("dk_pub", JsonKind::object) : std::nullopt;
    if (!device_id || !dk_pub)
        return bad_request();
    auto jwk = ct::records::from_json<ct::records::PublicJwk>(dk_pub->text);
    if (!jwk)
        return bad_request();
    // A device with a separate identity signing key signs its challenges with that one.
    ct::records::PublicJwk signing = *jwk;
    // Without a `dk_sig` object, dk_pub stays the signing key. One that is there but does not
    // parse fails the request and does not fall back to dk_pub, which would leave the device
    // unable to answer its challenges.
    if (const auto dk_sig = object->span("dk_sig", JsonKind::object)) {
        auto key = ct::records::from_json<ct::records::ApprovalKey>(dk_sig->text);
        if (!key)
            return bad_request();
        signing = std::move(key->pub);
    }
    std::string account_id;
    if (const auto known = devices_.find(*device_id); known != devices_.end()) {
        // The same device asking again (its answer lost on the way) gets its account back;
        // another key under its id is refused.
        if (!(known->second.dk_pub == *jwk))
            return conflict();
        account_id = known->second.account_id;
    } else {
        // Each account made here adds one recovery code, so the count numbers the accounts: with
        // none yet this is "acct-1", the next is "acct-2".
        account_id = "acct-" + std::to_string(recovery_codes_.size() + 1);
        // The device is stored first, so an empty id or a bad key answers 400 without leaving a
        // recovery code for an account that no device belongs to.
        if (!hold_device(*device_id, account_id, *jwk, std::move(signing)).ok())
            return bad_request();
        recovery_codes_[account_id] = fresh_token();
    }
    return relay_answer(200, "{\"account_id\":" + json_string(account_id) + ",\"device_id\":" + json_string(*device_id) +
                                 ",\"recovery_code\":" + json_string(recovery_codes_.at(account_id)) + "}");
}

RelayModel::Answer RelayModel::waiting(const std::string& device_id, std::string_view query) {
    // The comparison is with the whole query, so a missing one and "state=waiting&x=1" are both
    // refused.
    if (query != "state=waiting")
        return bad_request();
    const std::string& account = devices_.at(device_id).account_id;
    std::string body = R"({"envelopes":[)";
    bool first = true;
    for (const auto& approval : approvals_) {
        if (approval.account_id != account || approval.state != "waiting" || approval.exp <= now() ||
            approval.acknowledged_by.contains(device_id))
            continue;
        for (const auto& kept : approval.envelopes) {
            if (kept.to != device_id)
                continue;
            // `first` is kept across approvals, so the comma also falls between envelopes of
            // different approvals. The text goes in unescaped because it was read as a JSON object
            // when it was filed.
            body += first ? "" : ",";
            body += kept.text;
            first = false;
        }
    }
    return relay_answer(200, body + "]}");
}

RelayModel::Answer RelayModel::messages(const std::string& device_id, std::string_view body) {
    const auto object = BodyObject::read(body);
    const auto envelopes = object ? routed_envelopes(*object) : std::nullopt;
    if (!envelopes)
        return bad_request();
    const std::string& account = devices_.at(device_id).account_id;
    std::uint64_t accepted = 0;
    // An envelope for an unknown device or another account is skipped and not reported as an
    // error. The sender sees it only in the count: three envelopes, one of them to another
    // account, answer "accepted":2.
    for (const auto& envelope : *envelopes) {
        const auto to = devices_.find(*envelope.to);
        if (to == devices_.end() || to->second.account_id != account)
            continue;
        mailboxes_[*envelope.to].push_back(Kept{envelope.id, envelope.type, *envelope.to, envelope.text});
        ++accepted;
    }
    return relay_answer(200, "{\"accepted\":" + std::to_string(accepted) + "}");
}

// Opens an approval or adds to a waiting one of the same account; otherwise it answers 409. The
// later expiry wins: an exp of 1000 becomes 1300 when 1300 is filed, and stays 1000 when 900 is.
// The approval is opened even if all its envelopes are then skipped, which answers "accepted":0.
RelayModel::Answer RelayModel::file_approval(const std::string& account_id, const std::string& id, std::int64_t exp,
                                             const std::vector<Kept>& envelopes) {
    Approval* approval = find_approval(id);
    if (approval && (approval->account_id != account_id || approval->state != "waiting"))
        return conflict();
    if (!approval) {
        approvals_.push_back(Approval{id, account_id, exp, "waiting", {}, {}});
        approval = &approvals_.back();
    }
    // An escalation files more envelopes under the same approval, and may move its expiry.
    approval->exp = std::max(approval->exp, exp);
    std::uint64_t accepted = 0;
    for (const auto& kept : envelopes) {
        const auto to = devices_.find(kept.to);
        if (to == devices_.end() || to->second.account_id != account_id)
            continue;
        approval->envelopes.push_back(kept);
        // A new envelope makes the approval show again for a device that had acknowledged it.
        // Without this, an escalation to the same device would be filed but not listed.
        approval->acknowledged_by.erase(kept.to);
        ++accepted;
    }
    return relay_answer(200, "{\"accepted\":" + std::to_string(accepted) + "}");
}

RelayModel::Answer RelayModel::approvals(const std::string& device_id, std::string_view body) {
    const auto object = BodyObject::read(body);
    const auto id = object ? object->text("id") : std::nullopt;
    const auto exp = object ? object->integer("exp") : std::nullopt;
    const auto envelopes = object ? routed_envelopes(*object) : std::nullopt;
    if (!id || !exp || !envelopes)
        return bad_request();
    // The body's `id` names the approval, while each envelope keeps an id of its own. Unlike in
    // push_envelope, the two need not be equal.
    std::vector<Kept> kept;
    for (const auto& envelope : *envelopes)
        kept.push_back(Kept{envelope.id, envelope.type, *envelope.to, envelope.text});
    return file_approval(devices_.at(device_id).account_id, *id, *exp, kept);
}

RelayModel::Answer RelayModel::decide(const std::string& device_id, const std::string& approval_id,
                                      const std::string& word, std::string_view body) {
    // The body is checked before the approval is looked up, so a bad envelope answers 400 even for
    // an unknown id. An approval of another account gets the same 404 as one that does not exist.
    const auto object = BodyObject::read(body);
    const auto envelope = object ? object->span("envelope", JsonKind::object) : std::nullopt;
    const auto route = envelope ? EnvelopeRoute::read(envelope->text) : std::nullopt;
    if (!route || !route->to)
        return bad_request();
    const std::string& account = devices_.at(device_id).account_id;
    Approval* approval = find_approval(approval_id);
    if (!approval || approval->account_id != account)
        return not_found();
    // Once decided or cancelled an approval takes nothing more: a second decision conflicts, and
    // so does a cancel (the requester telling the other approvers, or sending its cancel again).
    if (approval->state != "waiting")
        return conflict();
    // decision_path lets only "reply" and "cancel" through, so what is not a reply here is a
    // cancel. The state changes even when the envelope's recipient is unknown or in another
    // account; then nothing is delivered and the answer is still ok.
    approval->state = word == "reply" ? "replied" : "cancelled";
    if (const auto to = devices_.find(*route->to); to != devices_.end() && to->second.account_id == account)
        mailboxes_[*route->to].push_back(Kept{route->id, route->type, *route->to, route->text});
    return relay_answer(200, R"({"ok":true})");
}

RelayModel::Answer RelayModel::acknowledge(const std::string& device_id, std::string_view body) {
    const auto object = BodyObject::read(body);
    const auto ids_span = object ? object->span("ids", JsonKind::array) : std::nullopt;
    if (!ids_span)
        return bad_request();
    auto elements = ct::relay_client::array_elements(*ids_span);
    if (!elements)
        return bad_request();
    // The ids are read in full before anything is removed, so one element that is not a text
    // refuses the request with the mailbox and the approvals untouched.
    std::set<std::string> ids;
    for (const auto& element : *elements) {
        auto id = ct::relay_client::span_text(element);
        if (!id)
            return bad_request();
        ids.insert(std::move(*id));
    }
    const auto type = object->text("type");
    auto& mailbox = mailboxes_[device_id];
    // `type` narrows the mailbox only: with it, an envelope of another type under the same id
    // stays. Without it, the id alone decides.
    std::erase_if(mailbox, [&](const Kept& kept) { return ids.contains(kept.id) && (!type || kept.type == *type); });
    // Matched by the approval's id, not by the ids of its envelopes. The mark is per device: the
    // approval stays "waiting", and other devices still see their envelopes.
    for (auto& approval : approvals_)
        if (ids.contains(approval.id))
            approval.acknowledged_by.insert(device_id);
    return relay_answer(200, R"({"ok":true})");
}

RelayModel::Answer RelayModel::pair_start(const std::string& device_id, std::string_view body) {
    const auto object = BodyObject::read(body);
    const auto token_hash = object ? object->text("token_hash") : std::nullopt;
    const auto initiator = object ? object->span("initiator", JsonKind::object) : std::nullopt;
    const auto exp = object ? object->integer("exp") : std::nullopt;
    if (!token_hash || !lowercase_sha256_hex(*token_hash) || !initiator || !exp)
        return bad_request();
    // Taken out of the optional once: GCC's -O2 cannot follow the check above through the
    // code below and warns that the optional may be read uninitialized.
    const std::int64_t expires = exp.value_or(0);
    const auto record = ct::records::from_json<ct::records::DeviceRecord>(initiator->text);
    if (!record)
        return bad_request();
    // A device offers pairings for itself only.
    if (record->device_id != device_id)
        return forbidden();
    // The expiry must lie ahead, by at most kPairingWindow. At 1000 the values 1001 to 1600 are
    // taken, while 1000 and 1601 are refused.
    if (expires <= now() || expires > now() + kPairingWindow)
        return bad_request();
    // An offer stays in the map after it has expired or been joined, so its token hash cannot be
    // offered again.
    if (pairings_.contains(*token_hash))
        return conflict();
    Pairing pairing;
    pairing.id = "pair-" + std::to_string(++pairings_made_);
    pairing.account_id = devices_.at(device_id).account_id;
    pairing.initiator_id = device_id;
    // A copy of the exact text, since the body is gone by the time pair_complete puts the record
    // into its answer.
    pairing.initiator_text = std::string(initiator->text);
    pairing.exp = expires;
    // Copied out first, because the pairing is moved into the map before the answer is written.
    const std::string id = pairing.id;
    pairings_.emplace(*token_hash, std::move(pairing));
    return relay_answer(200, "{\"pairing_id\":" + json_string(id) + "}");
}

// Lets a joiner that holds the pairing token into the initiator's account. `session` is unset when
// the request had no valid token, which is fine for a device the relay does not hold yet. A
// session must be that of the joiner itself.
RelayModel::Answer RelayModel::pair_complete(const std::optional<std::string>& session, std::string_view body) {
    const auto object = BodyObject::read(body);
    const auto token = object ? object->text("token") : std::nullopt;
    const auto joiner = object ? object->span("joiner", JsonKind::object) : std::nullopt;
    if (!token || !joiner)
        return bad_request();
    auto record = ct::records::from_json<ct::records::DeviceRecord>(joiner->text);
    auto bytes = ct::base::base64url_decode(*token);
    if (!record || !bytes || record->device_id.empty())
        return bad_request();
    // The offer carried only the hash of the token, so the token is decoded, hashed and looked up
    // as hex text. The decoded bytes are wiped once the hash is made, as nothing below needs them.
    const std::string hash = ct::base::to_hex(ct::base::crypto::sha256(*bytes));
    ct::base::secure_wipe(bytes->data(), bytes->size());
    const auto found = pairings_.find(hash);
    if (found == pairings_.end())
        return unknown_token();
    Pairing& pairing = found->second;
    // Tested before the joiner, so an expired offer answers 410 even if a device had already
    // joined by it.
    if (pairing.exp <= now())
        return gone();
    // An offer takes one joiner, and not the initiator itself. Sending the same completion twice
    // therefore gives 409 the second time.
    if (pairing.joiner_id || record->device_id == pairing.initiator_id)
        return conflict();
    // A device the relay already holds moves to the initiator's account only by its own session.
    if (session ? *session != record->device_id : devices_.contains(record->device_id))
        return session ? forbidden() : unauthorized();
    // A device that moves is stored again under its new account. joiner_id is set only after this
    // succeeds, so a refused record leaves the offer open for another try.
    if (!hold_record(*record, pairing.account_id).ok())
        return bad_request();
    pairing.joiner_id = record->device_id;
    return relay_answer(200, "{\"account_id\":" + json_string(pairing.account_id) +
                                 ",\"expires_at\":" + std::to_string(pairing.exp) + ",\"initiator\":" +
                                 pairing.initiator_text + ",\"pairing_id\":" + json_string(pairing.id) + "}");
}

RelayModel::Answer RelayModel::pair_finish(const std::string& device_id, std::string_view body) {
    const auto object = BodyObject::read(body);
    const auto pairing_id = object ? object->text("pairing_id") : std::nullopt;
    // `confirm` has to be an object, but its contents are not looked at here.
    if (!pairing_id || !object->span("confirm", JsonKind::object))
        return bad_request();
    for (auto& [hash, pairing] : pairings_) {
        if (pairing.id != *pairing_id)
            continue;
        // A device on neither side gets the same answer as for an unknown pairing id.
        if (device_id != pairing.initiator_id && pairing.joiner_id != device_id)
            return not_found();
        if (!pairing.joiner_id)
            return conflict();
        // Only the initiator and the joiner get this far, which is why pairing_state can take two
        // entries to mean that both sides have finished.
        pairing.finished_by.insert(device_id);
        return relay_answer(200, R"({"ok":true})");
    }
    return not_found();
}

// Brings a device into an account by its recovery code and replaces that code. The request must
// know the current code and be signed by the device it names. State changes only after all checks
// have passed, so a refused request leaves the old code usable.
RelayModel::Answer RelayModel::recover(std::string_view body) {
    auto request = ct::records::from_json<ct::records::RecoverAccountRequest>(body);
    if (!request)
        return bad_request();
    const auto code = recovery_codes_.find(request->account_id);
    // An unknown account and a wrong code are one answer.
    if (code == recovery_codes_.end() || !same_secret(code->second, request->recovery_code.view()))
        return forbidden();
    const std::string new_code(request->new_recovery_code.view());
    // The new code is chosen by the client, so its form is checked here: base64url text for
    // exactly 32 bytes, the length fresh_token gives.
    const auto new_bytes = ct::base::base64url_decode(new_code);
    if (!new_bytes || new_bytes->size() != 32)
        return bad_request();
    // Rebuilds what the device signed from the request's own members. The new code enters as its
    // hash, and the text must be the canonical JSON, since the signature covers those exact bytes.
    ct::records::RecoverAccountProof proof;
    proof.account_id = request->account_id;
    proof.device = request->device;
    proof.nonce = request->nonce;
    proof.new_recovery_code_hash = ct::records::recovery_code_hash(new_code);
    const auto signing_input = ct::records::to_canonical_json(proof);
    const auto signature = ct::base::base64url_decode(request->sig);
    if (!signing_input || !signature)
        return bad_request();
    const auto* input = reinterpret_cast<const std::uint8_t*>(signing_input->data());
    if (!ct::records::verify_device_signature(request->device, std::span(input, signing_input->size()), *signature).ok())
        return unauthorized();
    const std::string& device_id = request->device.device_id;
    // A device id already held may come back only with the same dk_pub; otherwise hold_record
    // below would replace another device's keys. With the same key it is stored again, under the
    // account being recovered.
    if (const auto known = devices_.find(device_id); known != devices_.end() && !(known->second.dk_pub == request->device.dk_pub))
        return conflict();
    if (!hold_record(request->device, request->account_id).ok())
        return bad_request();
    // The last change made: from here on the old code answers 403 and the new one is needed for
    // the next recovery.
    code->second = new_code;
    return relay_answer(200, "{\"account_id\":" + json_string(request->account_id) + ",\"device_id\":" +
                                 json_string(device_id) + ",\"ok\":true,\"recovery_code\":" + json_string(new_code) + "}");
}

// A device may delete any device of its own account, itself included. A target in another account
// answers the same 404 as an unknown one.
RelayModel::Answer RelayModel::delete_device(const std::string& device_id, const std::string& target) {
    const auto found = devices_.find(target);
    if (found == devices_.end() || found->second.account_id != devices_.at(device_id).account_id)
        return not_found();
    devices_.erase(found);
    mailboxes_.erase(target);
    // The device's tokens go with it; otherwise they would work again if a device were later
    // registered under the same id before they expired.
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second.device_id == target; });
    return relay_answer(200, R"({"ok":true})");
}

}  // namespace ct::test
