#include "ct-platform/agent_device_key.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/device_key_name.hpp"
#include "ct-base/json_equal.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-platform/hello_parts.hpp"

namespace ct::platform {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;
using ct::base::json::find_member;
using ct::base::json::text_member;

namespace {

constexpr std::size_t kPayloadMin = 5;
constexpr std::string_view kPrivateJwkMembers[] = {"d", "p", "q", "dp", "dq", "qi", "oth", "k"};

bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

bool is_integer_one(const Json* value) {
    return value && value->is_number_integer() &&
           (value->is_number_unsigned() ? value->get<std::uint64_t>() == 1 : value->get<std::int64_t>() == 1);
}

Json device_key_request(std::string_view operation) {
    Json request = Json::object();
    request["op"] = "device_key";
    request["operation"] = String(operation.data(), operation.size());
    return request;
}

bool decodes_to(const Json* member, const auto& check) {
    if (!member || !member->is_string())
        return false;
    const auto& text = member->get_ref<const String&>();
    auto bytes = ct::base::base64url_decode(std::string_view(text.data(), text.size()));
    return bytes && check(*bytes);
}

}  // namespace

Result<DeviceKeyPayload> split_device_key_payload(std::span<const std::uint8_t> payload) {
    if (payload.size() < kPayloadMin || payload.size() > kAgentPayloadLimit)
        return device_key_error(DeviceKeyError::invalid_key, "device-key payload length");
    const std::size_t length = (std::size_t{payload[0]} << 24) | (std::size_t{payload[1]} << 16) |
                               (std::size_t{payload[2]} << 8) | std::size_t{payload[3]};
    if (length > kDeviceKeySignatureSize || 4 + length >= payload.size())
        return device_key_error(DeviceKeyError::invalid_key, "device-key signature length");
    const auto rest = payload.subspan(4 + length);
    auto doc = ct::base::json::parse(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    if (!doc)
        return device_key_error(DeviceKeyError::invalid_key, "device-key payload JSON");
    DeviceKeyPayload out;
    out.signature.assign(payload.begin() + 4, payload.begin() + static_cast<std::ptrdiff_t>(4 + length));
    out.value = JsonBox(doc->release());
    return out;
}

FrameInput device_key_frame_input_len(const Json& header) {
    const Json* input_len = find_member(header, "input_len");
    if (!input_len)
        return {true, 0};
    if (text_member(header, "op") != "device_key" || find_member(header, "data") || !input_len->is_number_integer())
        return {};
    if (input_len->is_number_unsigned()) {
        const auto n = input_len->get<std::uint64_t>();
        if (n >= 1 && n <= kAgentRawInputLimit)
            return {true, static_cast<std::size_t>(n)};
    }
    return {};
}

bool parse_agent_key_descriptor(const Json& descriptor, DeviceKeyRole role) {
    if (!descriptor.is_object() || !is_integer_one(find_member(descriptor, "version")))
        return false;
    const std::string_view role_name = device_key_role_name(role);
    if (text_member(descriptor, "role") != role_name)
        return false;
    const Json* jwk = find_member(descriptor, "public_jwk");
    if (!jwk || !jwk->is_object())
        return false;
    for (const auto member : kPrivateJwkMembers)
        if (find_member(*jwk, member))
            return false;
    if (role != DeviceKeyRole::strong)
        return false;
    if (text_member(descriptor, "key_kind") != "windows_hello" || text_member(*jwk, "kty") != "RSA")
        return false;
    const auto name = text_member(descriptor, "key_name");
    if (!name || !ct::base::is_device_key_name(*name, role_name))
        return false;
    return decodes_to(find_member(*jwk, "n"),
                      [](const auto& n) { return n.size() == kDeviceKeySignatureSize && (n[0] & 0x80) != 0; }) &&
           decodes_to(find_member(*jwk, "e"), [](const auto& e) {
               return e.size() == 3 && e[0] == 0x01 && e[1] == 0x00 && e[2] == 0x01;
           });
}

asio::awaitable<Result<SecretBuffer>> device_key_exchange(const AgentKeyLink& link, const Json& request) {
    Json header = request;
    SecretBuffer raw_input;
    if (const Json* data = find_member(header, "data")) {
        if (!data->is_string())
            co_return device_key_error(DeviceKeyError::invalid_key, "device-key data is not a text");
        const auto& text = data->get_ref<const String&>();
        auto bytes = ct::base::base64url_decode(std::string_view(text.data(), text.size()));
        if (!bytes)
            co_return device_key_error(DeviceKeyError::invalid_key, "device-key data is not base64url");
        raw_input = SecretBuffer(std::span<const std::uint8_t>(*bytes));
        ct::base::secure_wipe(bytes->data(), bytes->size());
        if (raw_input.size() > kDeviceKeyMessageLimit)
            co_return device_key_error(DeviceKeyError::invalid_key, "device-key data too large");
        if (!raw_input.empty()) {
            header.erase("data");
            header["input_len"] = static_cast<std::uint64_t>(raw_input.size());
        }
    }

    const auto ui_lock = link.registry->agent_ui_lock(link.user_key);
    co_await ui_lock->lock();
    async::AsyncLockGuard held(*ui_lock);
    const FrameInput framed = device_key_frame_input_len(header);
    if (!framed.valid || framed.length != raw_input.size())
        co_return device_key_error(DeviceKeyError::key_unavailable, "invalid device-key input length");
    auto connection = co_await wait_for_agent(*link.registry, link.user_key);
    if (!connection)
        co_return device_key_error(DeviceKeyError::key_unavailable, "agent not running");
    const auto t0 = std::chrono::steady_clock::now();
    const auto parts = link.registry->hello_parts();

    if (!raw_input.empty()) {
        // A locked PIN sends nothing, not even the probe; the reservation below checks again.
        const std::optional<HelloNeed> need = hello_need(header, false);
        if (need && !need->create && parts->failures() >= kHelloFailureLimit)
            co_return device_key_error(DeviceKeyError::key_unavailable, hello_locked_text());
        JsonBox probe_request(device_key_request("capabilities"));
        auto probe = co_await (*connection)->send(std::move(probe_request), kAgentRequestTimeout);
        if (!probe || !is_true(find_member(*probe->reply, "ok")) ||
            !is_integer_one(find_member(*probe->reply, "device_key_protocol")) || probe->payload)
            co_return device_key_error(DeviceKeyError::key_unavailable, "agent device-key protocol unavailable");
    }

    const auto elapsed = std::chrono::steady_clock::now() - t0;
    const auto timeout = elapsed >= kAgentRequestTimeout ? std::chrono::steady_clock::duration::zero()
                                                         : kAgentRequestTimeout - elapsed;
    JsonBox sent(std::move(header));
    auto reply = co_await send_with_pin(*parts, **connection, std::move(sent), timeout, raw_input.span());
    raw_input.wipe();
    if (!reply)
        co_return device_key_error(DeviceKeyError::key_unavailable, "agent exchange failed");
    if (!is_true(find_member(*reply->reply, "ok")) || !reply->payload)
        co_return device_key_error(DeviceKeyError::key_operation_failed, "agent refused the device-key request");
    co_return std::move(*reply->payload);
}

Result<SecretBuffer> run_device_key_blocking(const AgentKeyLink& link, const Json& request) {
    if (!link.registry || runs_in_runtime_thread(link.runtime))
        return device_key_error(DeviceKeyError::key_unavailable, kBlockingOnRuntimeText);
    return run_agent_request_blocking(link.runtime, device_key_exchange(link, request));
}

AgentDeviceKey::AgentDeviceKey(AgentKeyLink link, DeviceKeyRole role, JsonBox descriptor)
    : link_(std::move(link)), role_(role), descriptor_(std::move(descriptor)) {}

Result<std::vector<std::uint8_t>> AgentDeviceKey::sign(const SignatureAlgorithm& algorithm,
                                                       std::span<const std::uint8_t> data) const {
    if (algorithm.known != SignatureAlgorithm::rs256)
        return device_key_error(DeviceKeyError::unsupported_algorithm);
    if (data.size() > kDeviceKeyMessageLimit)
        return device_key_error(DeviceKeyError::key_operation_failed, "message too large");
    Json request = device_key_request("sign");
    const std::string_view role = device_key_role_name(role_);
    request["role"] = String(role.data(), role.size());
    request["metadata"] = *descriptor_;
    std::string encoded = ct::base::base64url_encode(data);
    request["data"] = String(encoded.data(), encoded.size());
    ct::base::secure_wipe(encoded.data(), encoded.size());

    auto payload = run_device_key_blocking(link_, request);
    if (!payload)
        return std::move(payload).error();
    auto split = split_device_key_payload(payload->span());
    payload->wipe();
    if (!split)
        return std::move(split).error();
    if (!ct::base::json::same_json_value(*split->value, *descriptor_))
        return device_key_error(DeviceKeyError::invalid_key, "descriptor in the reply differs");
    if (split->signature.size() != kDeviceKeySignatureSize)
        return device_key_error(DeviceKeyError::key_operation_failed, "signature length");
    return std::move(split->signature);
}

Result<std::vector<std::uint8_t>> AgentDeviceKey::agree(std::span<const std::uint8_t>) const {
    return device_key_error(DeviceKeyError::unsupported_algorithm);
}

Result<PublicJwk> AgentDeviceKey::public_jwk() const {
    const Json* jwk = find_member(*descriptor_, "public_jwk");
    if (!jwk)
        return device_key_error(DeviceKeyError::invalid_key, "descriptor has no public_jwk");
    return read_public_jwk(*jwk);
}

std::optional<PublicJwk> AgentDeviceKey::identity_sign_jwk() const { return std::nullopt; }

LocalAuthKind AgentDeviceKey::local_auth_kind() const { return local_auth_kind_of(role_); }

KeyKind AgentDeviceKey::key_kind() const {
    return KeyKind::from_text(text_member(*descriptor_, "key_kind").value_or(""));
}

Result<std::shared_ptr<AgentDeviceKey>> wrap_agent_key_reply(AgentKeyLink link, DeviceKeyRole role,
                                                             const Json& descriptor) {
    if (!parse_agent_key_descriptor(descriptor, role))
        return device_key_error(DeviceKeyError::invalid_key, "descriptor refused");
    return std::shared_ptr<AgentDeviceKey>(new AgentDeviceKey(std::move(link), role, JsonBox(descriptor)));
}

Result<std::shared_ptr<AgentDeviceKey>> agent_device_key_request(const AgentKeyLink& link, DeviceKeyRole role) {
    if (role != DeviceKeyRole::strong)
        return device_key_error(DeviceKeyError::unsupported_algorithm);
    Json request = device_key_request("create");
    request["role"] = "strong";
    auto payload = run_device_key_blocking(link, request);
    if (!payload)
        return std::move(payload).error();
    auto split = split_device_key_payload(payload->span());
    payload->wipe();
    if (!split)
        return std::move(split).error();
    if (!split->signature.empty())
        return device_key_error(DeviceKeyError::invalid_key, "create reply carries a signature");
    return wrap_agent_key_reply(link, role, *split->value);
}

}  // namespace ct::platform
