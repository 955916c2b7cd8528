#include "ct-relay-client/control/session_tokens.hpp"

#include <string>
#include <utility>

#include "ct-base/base64url.hpp"
#include "ct-base/json.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-relay-client/control/control_request.hpp"
#include "ct-relay-client/records/control_codes.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using ct::records::RelayControlError;

namespace {

// The challenge, its signature and the verify exchange, run with the token table held by the caller.
asio::awaitable<ct::base::Status> sign_in(RelayClientEntry& entry, const std::string& job_id,
                                          const ct::records::DeviceRecord& device, const HelperClient& helper,
                                          std::int64_t now) {
    const std::string challenge_body =
        ct::base::json::to_std(ct::records::to_json(authenticate_challenge_request(device)));
    // Requests are named before the await: g++ 12 destroys a braced temporary inside one twice.
    ControlRequest challenge_request{"POST", "v1/auth/challenge", challenge_body, {}, {}};
    auto challenged = co_await control_request(entry, std::move(challenge_request));
    if (!challenged)
        co_return std::move(challenged).error();
    auto challenge = read_control_answer<ct::records::ChallengeResponse>(*challenged);
    if (!challenge)
        co_return std::move(challenge).error();
    auto challenge_bytes = check_identity_challenge(*challenge, now);
    if (!challenge_bytes)
        co_return std::move(challenge_bytes).error();

    const ct::records::RelayControlSignParams to_sign{job_id, challenge->challenge};
    auto signed_by_helper = co_await helper.control_sign(to_sign);
    if (!signed_by_helper)
        co_return relay_control_failure(RelayControlError::invalid_identity_challenge);
    auto signature = ct::base::base64url_decode(signed_by_helper->sig_b64);
    if (!signature)
        co_return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_encoding);
    if (auto verified = ct::records::verify_device_signature(device, *challenge_bytes, *signature); !verified)
        co_return verified;

    std::string verify_body = auth_verify_body(device.device_id, challenge->challenge, signed_by_helper->sig_b64);
    ControlRequest verify_request{"POST", "v1/auth/verify", std::move(verify_body), {}, {}};
    auto verified_answer = co_await control_request(entry, std::move(verify_request));
    if (!verified_answer)
        co_return std::move(verified_answer).error();
    auto session = read_control_answer<AuthVerifyResponse>(*verified_answer);
    if (!session)
        co_return std::move(session).error();
    auto account = check_auth_verify(*session, now);
    if (!account)
        co_return std::move(account).error();
    if (*account) {
        co_await entry.accounts.lock.lock();
        ct::async::AsyncLockGuard accounts(entry.accounts.lock);
        entry.accounts.by_device[device.device_id] = **account;
    }
    entry.tokens.by_device[device.device_id] = ControlToken{std::move(session->session_token), session->exp};
    co_return ct::base::ok_status();
}

}  // namespace

asio::awaitable<ct::base::Result<ct::records::Authenticated>> authenticate(RelayClientEntry& entry,
                                                                            const std::string& job_id,
                                                                            const ct::records::DeviceRecord& device,
                                                                            const HelperClient& helper,
                                                                            std::int64_t now) {
    {
        co_await entry.tokens.lock.lock();
        ct::async::AsyncLockGuard tokens(entry.tokens.lock);
        std::erase_if(entry.tokens.by_device,
                      [&](const auto& kept) { return kept.second.exp <= now + kControlTokenMargin; });
        if (!entry.tokens.by_device.contains(device.device_id)) {
            // Held through both requests and the signing: other jobs needing a token wait.
            if (auto signed_in = co_await sign_in(entry, job_id, device, helper, now); !signed_in)
                co_return std::move(signed_in).error();
        }
    }
    co_await entry.accounts.lock.lock();
    ct::async::AsyncLockGuard accounts(entry.accounts.lock);
    const auto kept = entry.accounts.by_device.find(device.device_id);
    if (kept == entry.accounts.by_device.end())
        co_return relay_control_failure(RelayControlError::invalid_remote_response);
    co_return ct::records::Authenticated{kept->second};
}

}  // namespace ct::relay_client
