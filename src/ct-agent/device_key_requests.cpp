/*
 * Answers `device_key` requests by naming the protocol number, creating the owner's strong key or
 * signing with it. Capabilities are answered at once; other operations get a HelloSession and must
 * pass the grant, role and Hello support checks, in that order. Creating and signing both yield
 * the same framed payload, or a DeviceKeyError that becomes the reply's error text. A new key is
 * handed out only once its descriptor passes the parser that signing will apply to it, and a
 * signature only once it verifies against the public key in the store.
 */
#include "ct-agent/device_key_requests.hpp"

#include <nlohmann/json.hpp>

#include "ct-agent/agent_protocol.hpp"
#include "ct-agent/agent_requests.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/agent_device_key.hpp"

namespace ct::agent {

using base::SecretBuffer;
using base::json::Json;
using base::json::JsonBox;
using base::json::String;
using platform::DeviceKeyError;
namespace os = platform::os;

namespace {

Json text_value(std::string_view text) { return Json(String(text.data(), text.size())); }

// The bytes 01 00 01 become "AQAB"; an empty number becomes "AA" and not an empty text.
std::string b64url_unsigned(std::vector<std::uint8_t> bytes) {
    if (bytes.empty())
        bytes.push_back(0);  // zero is one zero byte
    return base::base64url_encode(bytes);
}

RequestOutcome device_key_failure(std::uint64_t id, DeviceKeyError error) {
    Json reply = Json::object();
    reply["id"] = id;
    reply["ok"] = false;
    reply["error"] = text_value(base::protocol_error_code(platform::device_key_protocol_error(error)));
    return RequestOutcome{JsonBox(std::move(reply)), std::nullopt, std::nullopt};
}

RequestOutcome device_key_success(std::uint64_t id, SecretBuffer payload) {
    Json reply = Json::object();
    reply["id"] = id;
    reply["ok"] = true;
    reply["len"] = static_cast<std::uint64_t>(payload.size());
    return RequestOutcome{JsonBox(std::move(reply)), std::move(payload), std::nullopt};
}

// Gives null on success, else a pointer into `result`, which must stay alive while the error is
// read. Callers use it to hand an error on from one result type to another.
template <typename T>
const DeviceKeyError* failed(const DeviceKeyResult<T>& result) {
    return std::get_if<DeviceKeyError>(&result);
}

// The creation's store failures: a prompt refused or cancelled is the refused creation, every
// other fault (no time, no folder) means the key could not be made.
DeviceKeyError creation_error(const base::Error& error) {
    if (error.code == os::kHelloRefused || error.code == os::kHelloExists)
        return DeviceKeyError::key_operation_failed;
    return DeviceKeyError::key_unavailable;
}

DeviceKeyResult<SecretBuffer> handle_sign(HelloSession& session, const Json& request) {
    const auto data = base::json::text_member(request, "data");
    if (!data)
        return DeviceKeyError::invalid_key;
    auto input = base::base64url_decode(*data);
    if (!input)
        return DeviceKeyError::invalid_key;
    const Json* metadata = base::json::find_member(request, "metadata");
    // Missing metadata is passed on as JSON null, which leaves the verdict to the descriptor check
    // in sign_with_remote_strong_key.
    const Json descriptor = metadata ? *metadata : Json(nullptr);
    auto signature = sign_with_remote_strong_key(session, descriptor, *input);
    // Wiped before the result is looked at, so the error return below leaves no decoded input
    // behind either.
    base::secure_wipe(input->data(), input->size());
    if (const auto* error = failed(signature))
        return *error;
    return encode_device_key_payload(std::get<SecretBuffer>(signature).span(), descriptor);
}

DeviceKeyResult<SecretBuffer> handle_create(HelloSession& session, const Json& request) {
    const Json* metadata = base::json::find_member(request, "metadata");
    const Json* data = base::json::find_member(request, "data");
    // A creation takes no input: `metadata` may be absent or null, and `data` absent or an empty
    // text. A null `data` is refused, since it is not a text.
    if ((metadata && !metadata->is_null()) || (data && !(data->is_string() && data->get_ref<const String&>().empty())))
        return DeviceKeyError::invalid_key;
    auto descriptor = create_remote_strong_key(session);
    if (const auto* error = failed(descriptor))
        return *error;
    // With no data the payload starts with four zero bytes, followed directly by the descriptor.
    return encode_device_key_payload({}, std::get<Json>(descriptor));
}

}  // namespace

DeviceKeyResult<Json> hello_public_jwk(std::span<const std::uint8_t> public_key) {
    auto numbers = parse_hello_public_key(public_key);
    if (!numbers)
        return DeviceKeyError::invalid_key;
    Json jwk = Json::object();
    jwk["kty"] = "RSA";
    jwk["n"] = text_value(b64url_unsigned(std::move(numbers->modulus)));
    jwk["e"] = text_value(b64url_unsigned(std::move(numbers->exponent)));
    return jwk;
}

DeviceKeyResult<SecretBuffer> encode_device_key_payload(std::span<const std::uint8_t> data, const Json& descriptor) {
    const String text = base::json::write_compact(descriptor);
    // The body limit leaves out the 4-byte length: 4 + 8,188 is 8,192, the same as kPayloadLimit.
    // A 256-byte signature leaves 7,932 bytes for the descriptor. Both sizes are checked before
    // the length is narrowed to 32 bits.
    if (data.size() > kDeviceKeyDataLimit || data.size() + text.size() > kDeviceKeyPayloadBodyLimit)
        return DeviceKeyError::invalid_key;
    SecretBuffer payload;
    payload.reserve(4 + data.size() + text.size());
    const auto length = static_cast<std::uint32_t>(data.size());
    // Shifts of 24, 16, 8 and 0 write the highest byte first, so a length of 256 becomes 00 00 01
    // 00.
    for (int shift = 24; shift >= 0; shift -= 8)
        payload.push_back(static_cast<std::uint8_t>(length >> shift));
    payload.append(data);
    payload.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return payload;
}

DeviceKeyResult<Json> create_remote_strong_key(HelloSession& session) {
    auto name = new_hello_key_name(kRemoteStrongKeyPrefix);
    if (!name)
        return DeviceKeyError::key_unavailable;
    // No pre-prompt: the helper asks for this key only from root's set-up, and the PIN window
    // says what is being created.
    auto created = create_hello_key(session, *name,
                                    i18n::pick_text("创建远程审批强密钥", "Create the remote approval strong key"));
    if (!created)
        return creation_error(created.error());
    // Set up only once the key exists and released only once the descriptor has parsed, so both
    // error returns in between leave with the guard still armed.
    CreatedKeyGuard guard(session, *name);
    auto jwk = hello_public_jwk(created->public_key);
    if (const auto* error = failed(jwk))
        return *error;
    Json descriptor = Json::object();
    descriptor["version"] = 1;
    descriptor["role"] = "strong";
    descriptor["key_kind"] = "windows_hello";
    descriptor["key_name"] = text_value(*name);
    descriptor["public_jwk"] = std::move(std::get<Json>(jwk));
    // The same check that signing starts with, so a descriptor that signing would reject is never
    // returned to the helper.
    if (!platform::parse_agent_key_descriptor(descriptor, platform::DeviceKeyRole::strong))
        return DeviceKeyError::invalid_key;
    guard.release();
    finish_hello_creation(session, *name);
    return descriptor;
}

// The descriptor, the input size and the stored public key are all checked before the store is
// asked to sign, so a request that fails on them costs the owner no PIN entry.
DeviceKeyResult<SecretBuffer> sign_with_remote_strong_key(HelloSession& session, const Json& descriptor,
                                                          std::span<const std::uint8_t> input) {
    if (!platform::parse_agent_key_descriptor(descriptor, platform::DeviceKeyRole::strong))
        return DeviceKeyError::invalid_key;
    if (input.size() > platform::kDeviceKeyMessageLimit)
        return DeviceKeyError::key_operation_failed;
    const auto name = base::json::text_member(descriptor, "key_name");
    if (!name)
        return DeviceKeyError::invalid_key;
    const std::string key_name(*name);
    // Only the presence of this bound matters here, while the one for signing is also passed on to
    // the PIN prompt. The same condition catches a session without a store before its first use.
    const auto bound = wait_hello_operation(session.deadline, kHelloOpenCap);
    if (!bound || !session.store)
        return DeviceKeyError::key_unavailable;
    auto public_key = session.store->public_key(key_name);
    if (!public_key)
        return DeviceKeyError::key_unavailable;
    auto jwk = hello_public_jwk(*public_key);
    if (const auto* error = failed(jwk))
        return *error;
    const Json* expected = base::json::find_member(descriptor, "public_jwk");
    if (!expected || *expected != std::get<Json>(jwk))
        return DeviceKeyError::invalid_key;  // the name now belongs to another key
    const auto part = session.part(key_name);
    if (!part)
        return DeviceKeyError::key_unavailable;
    const auto sign_bound = wait_hello_operation(session.deadline, kHelloSignCap);
    if (!sign_bound)
        return DeviceKeyError::key_operation_failed;
    auto signature = session.store->sign(
        key_name, *part, input,
        session.pin_use(i18n::pick_text("用远程审批强密钥签名", "Sign with the remote approval strong key"),
                        *sign_bound),
        session.tally);
    // Only a key missing from the store is reported as unavailable; a refused PIN and other
    // signing faults share the code for a failed operation.
    if (!signature)
        return signature.error().code == os::kHelloKeyMissing ? DeviceKeyError::key_unavailable
                                                               : DeviceKeyError::key_operation_failed;
    if (signature->size() != base::crypto::kRsaSignatureSize)
        return DeviceKeyError::key_operation_failed;
    auto current = session.store->public_key(key_name);
    if (!current)
        return DeviceKeyError::invalid_key;
    // Checks the signature before it leaves the agent, so one that does not verify is reported as
    // a failed operation and not returned.
    if (!verify_hello_signature(*current, input, signature->span()))
        return DeviceKeyError::key_operation_failed;
    return std::move(*signature);
}

RequestOutcome handle_device_key_request(const os::HelloStore* store, const Json& request) {
    const std::uint64_t id = current_request_id(request);
    const auto operation = base::json::text_member(request, "operation");
    // Answered before a session exists, so it needs neither store, grant nor role, and its reply
    // carries no Hello report.
    if (operation == "capabilities") {
        Json reply = Json::object();
        reply["id"] = id;
        reply["ok"] = true;
        reply["device_key_protocol"] = kDeviceKeyProtocol;
        return RequestOutcome{JsonBox(std::move(reply)), std::nullopt, std::nullopt};
    }
    HelloSession session;
    session.store = store;
    session.deadline = HelloClock::now() + kHelloRequestTime;
    auto grant = read_hello_grant(request);
    if (grant)
        session.grant = std::move(*grant);
    // Adds the report to every reply from here on. A malformed grant is therefore not refused
    // where it is read but just below, through this helper.
    const auto finish = [&](RequestOutcome outcome) {
        add_hello_report(*outcome.reply, session);
        return outcome;
    };
    if (!grant)
        return finish(device_key_failure(id, DeviceKeyError::invalid_key));
    if (base::json::text_member(request, "role") != "strong")
        return finish(device_key_failure(id, DeviceKeyError::invalid_key));
    const auto supported = hello_is_supported(session);
    if (!supported || !*supported)
        return finish(device_key_failure(id, DeviceKeyError::key_unavailable));
    // Preset for an `operation` that is missing or is neither "sign" nor "create". Such a request
    // gets this code only if role and Hello support passed; otherwise the earlier failure is
    // reported.
    DeviceKeyResult<SecretBuffer> payload = DeviceKeyError::unsupported_algorithm;
    if (operation == "sign")
        payload = handle_sign(session, request);
    else if (operation == "create")
        payload = handle_create(session, request);
    if (const auto* error = failed(payload))
        return finish(device_key_failure(id, *error));
    return finish(device_key_success(id, std::move(std::get<SecretBuffer>(payload))));
}

}  // namespace ct::agent
