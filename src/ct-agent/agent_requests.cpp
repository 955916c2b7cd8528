/*
 * Answers one `confirm`, `authenticate` or `enclave` request, from parsed JSON to finished reply.
 * The request is first read into a typed variant, and one with a missing, mistyped or extra member
 * is turned away before a window opens. A single HelloSession then carries the store, the grant
 * and one deadline through the pre-prompt and the PIN step, so both draw on the same time budget.
 * Confirm and authenticate need the vault's key record and end in a yes or no, while enclave makes
 * or uses a key and returns secret bytes as payload. The Hello report goes into the reply last,
 * after the handler has finished with the session.
 */
#include "ct-agent/agent_requests.hpp"

#include <chrono>
#include <set>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "ct-agent/agent_protocol.hpp"
#include "ct-agent/hello_operations.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-ipc/owner_answers.hpp"
#include "ct-platform/dialogs.hpp"
#include "ct-platform/os/hello_store.hpp"

namespace ct::agent {

using base::Error;
using base::Result;
using base::json::Json;
using base::json::JsonBox;
using base::json::String;

namespace {

struct ConfirmRequest {
    std::string message;
    std::string ok_label;
};
struct AuthenticateRequest {
    std::string reason;
    std::string cancel;
};
struct EnclaveRequest {
    std::string operation;
    std::string reason;
    std::string cancel;
    // The reader takes it as optional for either operation; handle_enclave then insists on none
    // for "create" and one for "derive".
    std::optional<vault::EnclaveMetadata> metadata;
};

// A request as the agent reads it: exactly the members of its `op`, plus the helper's `hello`.
struct AgentRequest {
    std::uint64_t id = 0;
    std::variant<ConfirmRequest, AuthenticateRequest, EnclaveRequest> body;
    std::optional<HelloGrant> hello;
};

// Stricter than current_request_id: a missing, negative or fractional id gives nothing and so
// refuses the request, instead of counting as 0.
std::optional<std::uint64_t> unsigned_id(const Json* value) {
    if (!value)
        return std::nullopt;
    // Unsigned values are taken first because is_number_integer() is true for them as well. Read
    // as int64, an id of 2^63 or more would come out negative and be refused.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

// Reads members by name and remembers each name asked for, so that complete() can find the ones
// nobody expected. Every permitted member must therefore be asked for before complete() is called.
// It holds only a reference, so the object must outlive it.
class Members {
  public:
    explicit Members(const Json& object) : object_(object) {}

    std::optional<std::string> text(std::string_view name, bool required) {
        seen_.insert(std::string(name));
        const Json* value = base::json::find_member(object_, name);
        // An absent optional member reads as empty text, but a member of the wrong type gives
        // nothing even when optional. The caller can thus accept a request without `cancel` and
        // still refuse one where `cancel` is a number.
        if (!value)
            return required ? std::nullopt : std::optional<std::string>(std::string());
        if (!value->is_string())
            return std::nullopt;
        return base::json::to_std(value->get_ref<const String&>());
    }

    const Json* other(std::string_view name) {
        seen_.insert(std::string(name));
        return base::json::find_member(object_, name);
    }

    // Every member of the object was named.
    bool complete() const {
        // Walks the object and not the set, so a name that was asked for but is absent does no
        // harm. A "confirm" request with a `reason` fails here, because its branch never asks for
        // that name.
        for (const auto& [key, value] : object_.items())
            if (!seen_.contains(std::string(key)))
                return false;
        return true;
    }

  private:
    const Json& object_;
    std::set<std::string> seen_;
};

// The metadata with exactly its three members, read as the vault reads it.
std::optional<vault::EnclaveMetadata> read_metadata(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    // The vault's reader works on a parsed document and its root, so the value is written out and
    // parsed again to give it one.
    const String text = base::json::write_compact(value);
    auto doc = base::json::parse(std::string_view(text.data(), text.size()));
    if (!doc)
        return std::nullopt;
    auto metadata = vault::read_enclave_metadata_json(*doc, doc->root());
    if (!metadata)
        return std::nullopt;
    return std::move(*metadata);
}

// Each fault ends in the same empty result, and the caller makes one reply out of it. Which
// members are permitted follows from the branch taken on `op`, so the completeness check can only
// come after the branches.
std::optional<AgentRequest> read_agent_request(const Json& request) {
    if (!request.is_object())
        return std::nullopt;
    Members members(request);
    const auto op = members.text("op", true);
    const auto id = unsigned_id(members.other("id"));
    if (!op || !id)
        return std::nullopt;
    AgentRequest out;
    out.id = *id;
    if (*op == "confirm") {
        auto message = members.text("message", true);
        auto ok_label = members.text("ok_label", true);
        if (!message || !ok_label)
            return std::nullopt;
        out.body = ConfirmRequest{std::move(*message), std::move(*ok_label)};
    } else if (*op == "authenticate" || *op == "enclave") {
        // Stays empty for "authenticate", and that is what selects the body type further down.
        std::optional<std::string> operation;
        std::optional<vault::EnclaveMetadata> metadata;
        if (*op == "enclave") {
            operation = members.text("operation", true);
            if (!operation)
                return std::nullopt;
            // A null `metadata` counts as absent, while any other value must parse or the whole
            // request is refused. Only "enclave" asks for this name, so an "authenticate" request
            // carrying it fails the completeness check, even with null.
            if (const Json* value = members.other("metadata"); value && !value->is_null()) {
                metadata = read_metadata(*value);
                if (!metadata)
                    return std::nullopt;
            }
        }
        auto reason = members.text("reason", true);
        auto cancel = members.text("cancel", false);
        if (!reason || !cancel)
            return std::nullopt;
        if (operation)
            out.body = EnclaveRequest{std::move(*operation), std::move(*reason), std::move(*cancel), std::move(metadata)};
        else
            out.body = AuthenticateRequest{std::move(*reason), std::move(*cancel)};
    } else {
        return std::nullopt;
    }
    // Called only to mark `hello` as expected; its content is read by read_hello_grant below.
    // Without this line, every request that carries a grant would be refused as having an extra
    // member.
    members.other("hello");
    if (!members.complete())
        return std::nullopt;
    auto hello = read_hello_grant(request);
    if (!hello)
        return std::nullopt;
    out.hello = std::move(*hello);
    return out;
}

Json reply_with_id(std::uint64_t id) {
    Json reply = Json::object();
    reply["id"] = id;
    return reply;
}

// The two empty fields are the payload and the key record, which in this file only
// enclave_success_reply fills.
RequestOutcome answer(Json reply) { return RequestOutcome{JsonBox(std::move(reply)), std::nullopt, std::nullopt}; }

RequestOutcome confirmed(std::uint64_t id, bool yes) {
    Json reply = reply_with_id(id);
    reply["confirmed"] = yes;
    return answer(std::move(reply));
}

RequestOutcome authenticated(std::uint64_t id, bool approved) {
    Json reply = reply_with_id(id);
    reply["outcome"] = approved ? "approved" : "denied";
    return answer(std::move(reply));
}

// A confirmation or authentication that never reached the owner's decision: a window that
// could not be shown, or one nobody answered. Neither is the owner's "no", and the caller
// is told which it was.
std::optional<RequestOutcome> unanswered(std::uint64_t id, platform::PromptAnswer answer) {
    if (answer == platform::PromptAnswer::unavailable)
        return agent_error_reply(id, std::string(ipc::kOwnerDialogUnavailableReply));
    if (answer == platform::PromptAnswer::timed_out)
        return agent_error_reply(id, std::string(ipc::kOwnerTimedOutReply));
    return std::nullopt;
}

// Maps the PIN step's two "never reached" codes onto the answers of the pre-prompt, so the caller
// gets the same text whichever window failed. Other errors give nothing here, and owner_decision
// then counts them as a no.
std::optional<RequestOutcome> unanswered(std::uint64_t id, const base::Status& presence) {
    if (presence.ok())
        return std::nullopt;
    if (presence.error().code == platform::os::kHelloUnavailable)
        return unanswered(id, platform::PromptAnswer::unavailable);
    if (presence.error().code == platform::os::kHelloTimedOut)
        return unanswered(id, platform::PromptAnswer::timed_out);
    return std::nullopt;
}

// The owner's yes or no through the pre-prompt and the PIN, or the reply that says the owner
// was never reached.
std::variant<bool, RequestOutcome> owner_decision(HelloSession& session, std::uint64_t id, const std::string& text,
                                                  std::string_view label, const vault::EnclaveMetadata& vault_key) {
    // The pre-prompt comes first and the PIN is asked for only after it was accepted, so declining
    // the first window ends the matter without a second one.
    const auto answer = confirm_before_hello(text, label, session.deadline);
    if (auto reply = unanswered(id, answer))
        return std::move(*reply);
    if (answer != platform::PromptAnswer::chosen)
        return false;
    const base::Status presence = verify_hello_presence(session, vault_key, text);
    if (auto reply = unanswered(id, presence))
        return std::move(*reply);
    // The unanswered cases have already returned, so a failure left at this point, such as a
    // refused PIN, becomes a plain false and not an error reply.
    return presence.ok();
}

RequestOutcome handle_confirm(HelloSession& session, std::uint64_t id, const ConfirmRequest& request,
                              const std::optional<vault::EnclaveMetadata>& vault_key) {
    if (!request_text_ok(request.message) || !request_text_ok(request.ok_label))
        return agent_error_reply(id, "invalid confirmation text");
    // Without a vault key there is nothing to verify the PIN against, so the answer is no and no
    // window opens. The text check stands before this, so a bad text is reported as an error even
    // then.
    if (!vault_key)
        return confirmed(id, false);
    auto decision = owner_decision(session, id, request.message, request.ok_label, *vault_key);
    if (auto* reply = std::get_if<RequestOutcome>(&decision))
        return std::move(*reply);
    return confirmed(id, std::get<bool>(decision));
}

RequestOutcome handle_authenticate(HelloSession& session, std::uint64_t id, const AuthenticateRequest& request,
                                   const std::optional<vault::EnclaveMetadata>& vault_key) {
    if (!request_text_ok(request.reason) || !request_text_ok(request.cancel))
        return agent_error_reply(id, "invalid authentication text");
    if (!vault_key)
        return authenticated(id, false);
    // The button text is the agent's own here, whereas handle_confirm shows the label sent in the
    // request. Only the reason comes from the caller.
    auto decision =
        owner_decision(session, id, request.reason, i18n::pick_text("验证并允许", "Verify and allow"), *vault_key);
    if (auto* reply = std::get_if<RequestOutcome>(&decision))
        return std::move(*reply);
    return authenticated(id, std::get<bool>(decision));
}

// All checks on the request and on Hello support run before the pre-prompt, so the owner is not
// asked about a request that is already known to fail. The reader accepts any text as `operation`,
// which is why unknown ones are refused here.
RequestOutcome handle_enclave(HelloSession& session, std::uint64_t id, const EnclaveRequest& request) {
    if (!request_text_ok(request.reason) || !request_text_ok(request.cancel))
        return agent_error_reply(id, "invalid hardware request text");
    if (request.operation == "create") {
        if (request.metadata)
            return agent_error_reply(id, "invalid hardware operation");
    } else if (request.operation == "derive") {
        if (!request.metadata)
            return agent_error_reply(id, "invalid hardware operation");
        // Makes sure that a public key can be read from the record before the owner is bothered,
        // not after the PIN was typed.
        if (!hello_public_key_of_metadata(*request.metadata))
            return agent_error_reply(id, "invalid Corsanth Hello metadata");
    } else {
        return agent_error_reply(id, "invalid hardware operation");
    }
    // Two different failures: the support check itself may fail, and its own message is passed on,
    // or it may succeed with the answer "no", which gets the explanation below.
    const auto supported = hello_is_supported(session);
    if (!supported)
        return agent_error_reply(id, supported.error().message);
    if (!*supported)
        return agent_error_reply(
            id, i18n::pick_text("此会话无法显示 Corsanth Hello PIN 输入框（没有图形显示，或缺少 ct-pin-prompt）；不会使用文件密钥",
                                "The Corsanth Hello PIN prompt cannot be shown in this session (no display, or "
                                "ct-pin-prompt is missing); file keys are disabled"));
    const auto answer =
        confirm_before_hello(request.reason, i18n::pick_text("使用 Corsanth Hello", "Use Corsanth Hello"), session.deadline);
    if (auto reply = unanswered(id, answer))
        return std::move(*reply);
    // Timed-out and unavailable windows have returned above, so what remains counts as a
    // cancellation. Unlike `confirm`, which replies with `confirmed` false, this operation has no
    // "no" to return and answers with an error.
    if (answer != platform::PromptAnswer::chosen)
        return agent_error_reply(id, "Corsanth Hello cancelled");
    // Only "create" and "derive" get this far, and "derive" only with metadata, so the dereference
    // always finds a value.
    auto material = request.operation == "create"
                        ? create_vault_hello_key(session, request.reason)
                        : derive_vault_master_key(session, *request.metadata, request.reason);
    if (!material)
        return agent_error_reply(id, material.error().message);
    return enclave_success_reply(id, std::move(*material));
}

}  // namespace

// The limit counts bytes, not characters: at three UTF-8 bytes each, 10,922 Chinese characters
// make 32,766 bytes and pass, while 10,923 make 32,769 and fail.
bool request_text_ok(const std::string& text) {
    return text.size() <= kRequestTextLimit && text.find('\0') == std::string::npos;
}

RequestOutcome agent_error_reply(std::uint64_t id, const std::string& text) {
    Json reply = reply_with_id(id);
    reply["ok"] = false;
    reply["error"] = String(text.data(), text.size());
    return answer(std::move(reply));
}

// Takes the material by value because its metadata is moved into the outcome at the end; the text
// for the payload has to be written before that.
RequestOutcome enclave_success_reply(std::uint64_t id, HelloKeyMaterial material) {
    const String text = base::json::write_compact(vault::enclave_metadata_to_json(material.metadata));
    if (text.size() > kEnclaveMetadataTextLimit)
        return agent_error_reply(id, "Hello metadata too large");
    base::SecretBuffer payload;
    // The full size is reserved up front so that appending the metadata need not grow a buffer
    // that already holds the key.
    payload.reserve(material.master_key.size() + text.size());
    payload.append(material.master_key.span());
    payload.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    Json reply = reply_with_id(id);
    reply["ok"] = true;
    // Counts key and metadata together, which follow each other without a separator. With a
    // 32-byte key, metadata at its limit of 8,160 bytes gives 8,192, exactly kPayloadLimit.
    reply["len"] = static_cast<std::uint64_t>(payload.size());
    return RequestOutcome{JsonBox(std::move(reply)), std::move(payload), std::move(material.metadata)};
}

RequestOutcome handle_agent_request(const platform::os::HelloStore* store, const Json& request,
                                    const std::optional<vault::EnclaveMetadata>& vault_key) {
    auto read = read_agent_request(request);
    if (!read)
        return unreadable_request_reply(request);
    HelloSession session;
    session.store = store;
    session.grant = std::move(read->hello);
    // Set once for the whole request: time spent in the pre-prompt is no longer there for the PIN.
    session.deadline = HelloClock::now() + kHelloRequestTime;
    // The handler is chosen by body type, so `op` is not compared again. A new alternative in the
    // variant would land in the last branch and fail to compile until it gets one of its own.
    RequestOutcome outcome = std::visit(
        [&](const auto& body) -> RequestOutcome {
            using Body = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<Body, ConfirmRequest>)
                return handle_confirm(session, read->id, body, vault_key);
            else if constexpr (std::is_same_v<Body, AuthenticateRequest>)
                return handle_authenticate(session, read->id, body, vault_key);
            else
                return handle_enclave(session, read->id, body);
        },
        read->body);
    // Runs after the handler, on error replies as well as successes. An unreadable request has
    // returned earlier and gets no report, since no session existed for it.
    add_hello_report(*outcome.reply, session);
    return outcome;
}

}  // namespace ct::agent
