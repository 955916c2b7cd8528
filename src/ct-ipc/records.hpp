// Records of the helper pipe. A client's first line is an AuthMessage (local session), a
// protection probe, a control request or a remote request; in a local session every later line
// is a Request answered by a Response, and the handshake is answered by a ReadyMessage.
//
// Readers take the bytes of one line (without its LF), accept the object form or the
// declaration-order array form, ignore unknown members (except the probe), and refuse
// repeated members. Their error texts stay inside the helper and never quote the input: first
// lines and requests may carry secrets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/secret.hpp"

namespace ct::base::json {
class Document;
}  // namespace ct::base::json

namespace ct::ipc {

using ct::base::json::Json;
using ct::base::json::JsonBox;

// The helper-pipe protocol version.
inline constexpr std::uint32_t kProtocolVersion = 4;

struct Request {
    std::uint64_t id = 0;
    std::string op;
    JsonBox params;  // null when left off; may carry a credential value
};

struct Response {
    struct Success {
        JsonBox result;
    };
    struct Failure {
        std::string error;
    };

    // A success whose result is already written as compact JSON text: a result that costs
    // more as a tree than the rest of its request (the credential list) never becomes one.
    struct Written {
        ct::base::SecretBuffer result;
    };

    std::uint64_t id = 0;  // the request's id; 0 answers a line that carried none
    std::variant<Success, Failure, Written> form;

    static Response success(std::uint64_t id, Json result);
    static Response failure(std::uint64_t id, std::string error);
    static Response written(std::uint64_t id, ct::base::SecretBuffer result);
    bool ok() const noexcept { return !std::holds_alternative<Failure>(form); }
};

// The answer to the handshake, one of two shapes: ready {ready true, protocol} or not ready
// {ready false, protocol, error}. Written with the current protocol version.
struct ReadyMessage {
    std::optional<std::string> error;  // none: ready
    std::uint32_t protocol = kProtocolVersion;

    static ReadyMessage ready() { return {}; }
    static ReadyMessage not_ready(std::string error) { return ReadyMessage{std::move(error)}; }
    bool is_ready() const noexcept { return !error.has_value(); }
};

struct CredentialHint {
    std::optional<std::string> type;
    std::string name;
};

// The first line of a local session. It carries no protocol version.
struct AuthMessage {
    std::string op;                             // "auth"; checked by the session
    std::string purpose;
    std::optional<std::string> requested_mode;  // a grant-mode name, read by the session
    std::optional<std::string> lang;
    std::optional<CredentialHint> credential;
    std::string cwd;
    std::uint32_t ppid = 0;
    std::string session;
    std::string client;
};

// A first line asking for the key-protection report, tagged by its member `op`.
struct ProtectionProbe {
    // Tag "protection"; refuses members it does not know.
    struct Status {
        std::uint32_t protocol = 0;
        std::optional<std::string> lang;
    };
    std::variant<Status> variant;
};

// What the helper knows of a session's client; written into audit and approval records,
// never read from a peer.
struct ClientContext {
    std::optional<std::string> cwd;
    std::optional<std::uint32_t> ppid;
    std::optional<std::string> client;
    std::optional<std::string> session;
    std::optional<std::string> agent_trust;
    std::optional<std::uint32_t> peer_uid;
    std::optional<std::uint32_t> peer_pid;
};

ct::base::Result<Request> deserialize_request(std::string_view line);
ct::base::Result<AuthMessage> deserialize_auth_message(std::string_view line);
ct::base::Result<ProtectionProbe> deserialize_protection_probe(std::string_view line);
// Any JSON that is neither shape of a ReadyMessage fails.
ct::base::Result<ReadyMessage> deserialize_ready_message(std::string_view line);

// The same readers over a line already parsed by the strict reader. The request takes the
// document: its parameters, which may hold a credential value, are moved out, not copied.
ct::base::Result<Request> deserialize_request(ct::base::json::Document document);
ct::base::Result<AuthMessage> deserialize_auth_message(const ct::base::json::Document& document);
ct::base::Result<ProtectionProbe> deserialize_protection_probe(const ct::base::json::Document& document);

// Writers give JSON objects; members come out in ascending byte order of their names. A
// written result is read back into the object.
Json serialize_response(const Response& response);
// The text of a successful response's line before its result, `{"id":ID,"ok":true,"result":`;
// `}` ends it. With a written result between them, the line is serialize_response's, written
// compact.
std::string success_response_head(std::uint64_t id);
Json serialize_ready_message(const ReadyMessage& message);
Json serialize_client_context(const ClientContext& context);

// Writers of what a client sends, members in declaration order: the AuthMessage (optional
// members left out when absent, `credential` as `type`? then `name`) and the request line
// {id, op, params}, with `params` as the caller gave it.
ct::base::json::OrderedJson serialize_auth_message(const AuthMessage& message);
ct::base::json::OrderedJson serialize_request(const Request& request);

}  // namespace ct::ipc
