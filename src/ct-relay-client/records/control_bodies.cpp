#include "ct-relay-client/records/control_bodies.hpp"

#include "ct-records/relay_ids.hpp"
#include "ct-relay-client/records/control_codes.hpp"

#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/utf.hpp"

namespace ct::relay_client {

using ct::base::Result;
using ct::base::Status;
using ct::records::member;
using ct::records::Member;
using ct::records::RelayControlError;
using ct::records::Rule;

namespace {



std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::span<const Member<AuthVerifyRequest>> AuthVerifyRequest::members() {
    static constexpr Member<AuthVerifyRequest> table[] = {
        member<&AuthVerifyRequest::device_id>("device_id"),
        member<&AuthVerifyRequest::challenge>("challenge"),
        member<&AuthVerifyRequest::sig>("sig"),
    };
    return table;
}

std::span<const Member<AuthVerifyResponse>> AuthVerifyResponse::members() {
    static constexpr Member<AuthVerifyResponse> table[] = {
        member<&AuthVerifyResponse::session_token>("session_token"),
        member<&AuthVerifyResponse::exp>("exp"),
    };
    return table;
}

std::span<const Member<DeviceDeleteRequest>> DeviceDeleteRequest::members() {
    static constexpr Member<DeviceDeleteRequest> table[] = {
        member<&DeviceDeleteRequest::by>("by"),
        member<&DeviceDeleteRequest::recovery_code, Rule::optional_omitted>("recovery_code"),
    };
    return table;
}

ct::records::ChallengeRequest authenticate_challenge_request(const ct::records::DeviceRecord& device) {
    ct::records::ChallengeRequest request;
    request.device_id = device.device_id;
    return request;
}

std::string auth_verify_body(std::string_view device_id, std::string_view challenge, std::string_view sig) {
    AuthVerifyRequest request;
    request.device_id = std::string(device_id);
    request.challenge = std::string(challenge);
    request.sig = std::string(sig);
    return ct::base::json::to_std(ct::records::to_json(request));
}

std::string device_delete_body() { return ct::base::json::to_std(ct::records::to_json(DeviceDeleteRequest{})); }

Result<std::vector<std::uint8_t>> check_identity_challenge(const ct::records::ChallengeResponse& answer,
                                                           std::int64_t now) {
    auto bytes = ct::base::base64url_decode(answer.challenge);
    if (!bytes)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_encoding);
    if (bytes->size() != 32 || !(answer.exp > now))
        return relay_control_failure(RelayControlError::invalid_identity_challenge);
    return std::move(*bytes);
}

Result<std::optional<std::string>> check_auth_verify(const AuthVerifyResponse& answer, std::int64_t now) {
    if (answer.session_token.view().size() != kControlSessionTokenLength || !(answer.exp > now))
        return relay_control_failure(RelayControlError::invalid_remote_response);
    const auto account = ct::base::json::find_member(answer.extra_fields, "account_id");
    if (account == nullptr || !account->is_string())
        return std::optional<std::string>();
    const auto& text = account->get_ref<const ct::base::json::String&>();
    const std::string_view id(text.data(), text.size());
    if (!ct::records::is_account_id(id))
        return relay_control_failure(RelayControlError::invalid_remote_response);
    return std::optional<std::string>(std::string(id));
}

Result<ct::records::Authenticated> authenticated_account(const std::optional<std::string>& answered,
                                                         const std::optional<std::string>& kept) {
    if (answered)
        return ct::records::Authenticated{*answered};
    if (kept)
        return ct::records::Authenticated{*kept};
    return relay_control_failure(RelayControlError::invalid_remote_response);
}

Status check_recovery_answer(const ct::records::RecoverAccountRequest& request,
                             const ct::records::RecoverAccountResponse& answer) {
    const std::string_view code = answer.recovery_code.view();
    const std::string_view sent = request.new_recovery_code.view();
    auto decoded = ct::base::base64url_decode(code);
    const bool code_usable = decoded && decoded->size() == 32;
    if (decoded)
        ct::base::secure_wipe(decoded->data(), decoded->size());
    const bool same_code =
        code.size() == sent.size() && ct::base::crypto::constant_time_equal(bytes_of(code), bytes_of(sent));
    if (!answer.ok || answer.account_id != request.account_id || answer.device_id != request.device.device_id ||
        !code_usable || !same_code)
        return relay_control_failure(RelayControlError::invalid_remote_response);
    return {};
}

Result<ct::records::OkResponse> delete_device_result(const std::optional<ct::records::OkResponse>& answer) {
    if (answer && !answer->ok)
        return relay_control_failure(RelayControlError::invalid_remote_response);
    ct::records::OkResponse fresh;
    fresh.ok = true;
    return fresh;
}

Status check_answered_ids(const ct::records::RelayControlResult& result) {
    bool usable = true;
    if (const auto* registered = std::get_if<ct::records::RegisterDeviceResponse>(&result.value))
        usable = ct::records::is_account_id(registered->account_id) && ct::records::is_device_id(registered->device_id);
    else if (const auto* recovered = std::get_if<ct::records::RecoverAccountResponse>(&result.value))
        usable = ct::records::is_account_id(recovered->account_id) && ct::records::is_device_id(recovered->device_id);
    else if (const auto* completed = std::get_if<ct::records::PairCompleteResponse>(&result.value))
        usable = !completed->account_id || ct::records::is_account_id(*completed->account_id);
    else if (const auto* authenticated = std::get_if<ct::records::Authenticated>(&result.value))
        usable = ct::records::is_account_id(authenticated->account_id);
    if (!usable)
        return relay_control_failure(RelayControlError::invalid_remote_response);
    return {};
}

Status check_ok_answer(const ct::records::OkResponse& answer) {
    if (!answer.ok)
        return relay_control_failure(RelayControlError::invalid_remote_response);
    return {};
}

Status check_accepted_answer(const ct::records::AcceptedResponse& answer, std::size_t sent) {
    if (answer.accepted != sent)
        return relay_control_failure(RelayControlError::invalid_remote_response);
    return {};
}

}  // namespace ct::relay_client
