// The helper's typed calls to the relay. The helper never connects to the relay itself: each
// call is one job on the relay control queue that the relay client carries out, and the call
// waits for that job's result. A `RelayLink` names one accepted relay and keeps the accounts
// its authentications learned, shared by every copy of the link and by nothing else.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ct-async/async_lock.hpp"
#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-net/url.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-records/device.hpp"
#include "ct-records/record.hpp"
#include "ct-records/strict_reader.hpp"
#include "ct-remote/state/relay_control.hpp"

namespace ct::remote {

inline constexpr std::size_t kRelayAccountIdLimit = 256;  // bytes of UTF-8

class RelayLink {
  public:
    const ct::net::Url& url() const noexcept { return shared_->url; }
    // The URL in the parser's normal form: the `relay_url` of every job made through the link.
    const std::string& url_text() const noexcept { return shared_->text; }
    RelayControlQueue& queue() const noexcept { return *shared_->queue; }

  private:
    struct Shared {
        ct::net::Url url;
        std::string text;
        RelayControlQueue* queue = nullptr;
        ct::async::AsyncLock accounts_lock;
        std::map<std::string, std::string, std::less<>> accounts;  // device id → relay account id
    };
    explicit RelayLink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    friend ct::base::Result<RelayLink> validate_relay_url(std::string_view text, RelayControlQueue& queue);
    friend boost::asio::awaitable<ct::base::Result<std::string>> relay_call(
        RelayLink link, ct::records::DeviceRecord device, std::shared_ptr<const ct::platform::DeviceKey> identity);
    friend boost::asio::awaitable<ct::base::Result<std::string>> relay_account_id(RelayLink link,
                                                                                   std::string device_id);

    std::shared_ptr<Shared> shared_;
};

// A link to the relay at `text`: https on port 443, or http to 127.x.x.x or [::1] on any
// port; a host, no user information, query or fragment, the path "/" (which the parser
// supplies when none is written). Else "invalid_relay_url". Each call starts an empty
// account cache. The link's jobs go to `queue`, which must outlive it.
ct::base::Result<RelayLink> validate_relay_url(std::string_view text, RelayControlQueue& queue);
// The same on the process's queue.
ct::base::Result<RelayLink> validate_relay_url(std::string_view text);

// Authenticates `device` at the link's relay with its identity key, which signs the relay's
// challenge when the relay client asks; keeps the account the relay named for the device's
// id in the link's cache and returns that id. A queue or relay code passes unchanged; a
// result other than `authenticated`, or an account id that is empty, longer than 256 bytes
// or holds a control character, is "invalid_remote_response" and leaves the cache as it was.
boost::asio::awaitable<ct::base::Result<std::string>> relay_call(
    RelayLink link, ct::records::DeviceRecord device, std::shared_ptr<const ct::platform::DeviceKey> identity);

// The account an authentication through this link (or a copy of it) learned for the device;
// "invalid_remote_response" when there is none.
boost::asio::awaitable<ct::base::Result<std::string>> relay_account_id(RelayLink link, std::string device_id);

// One relay request by its path, as the value forms of its body and reply: "forbidden" for a
// path the relay API does not name, "invalid_json" for a body that does not read as the
// path's request record, both before any job is queued; "invalid_remote_response" for a
// result that carries no reply record. Without a device id the job runs without a session.
boost::asio::awaitable<ct::base::Result<ct::base::json::Json>> relay_call_authenticated_value(
    RelayLink link, std::optional<std::string> device_id, std::string path, ct::base::json::Json body);

// The account an `authenticated` result names when it is usable: 1 to 256 bytes of UTF-8
// without a control character. Else, and for any other kind, "invalid_remote_response".
ct::base::Result<std::string> authenticated_account(const ct::records::RelayControlResult& result);

// The reply record a job's result carries, as its value form; "invalid_remote_response" for
// an authentication, a pull or a failure, which carry none.
ct::base::Result<ct::base::json::Json> relay_reply_value(const ct::records::RelayControlResult& result);

// The value form of a request body; "invalid_json" when it has none.
template <class Body>
ct::base::Result<ct::base::json::Json> relay_body_value(const Body& body) {
    if constexpr (std::is_same_v<Body, ct::base::json::Json>) {
        return body;
    } else if constexpr (ct::records::offers_value_form<Body>()) {
        return ct::records::to_value(body);
    } else {
        const auto text = ct::records::to_json(body);
        auto value = ct::records::parse_json_strict(std::string_view(text.data(), text.size()));
        if (!value)
            return ct::base::coded_error("invalid_json");
        return std::move(*value);
    }
}

// relay_call_authenticated_value with the body and the reply as records; a reply that does
// not read as `Reply` is "invalid_json". Neither the call nor the link retries.
template <class Reply, class Body>
boost::asio::awaitable<ct::base::Result<Reply>> relay_call_authenticated(RelayLink link,
                                                                         std::optional<std::string> device_id,
                                                                         std::string path, Body body) {
    auto value = relay_body_value(body);
    if (!value)
        co_return value.error();
    auto reply = co_await relay_call_authenticated_value(std::move(link), std::move(device_id), std::move(path),
                                                         std::move(*value));
    if (!reply)
        co_return reply.error();
    if (!reply->is_object())
        co_return ct::base::coded_error("invalid_json");
    auto read = ct::records::from_value<Reply>(*reply);
    if (!read)
        co_return ct::base::coded_error("invalid_json");
    co_return std::move(*read);
}

}  // namespace ct::remote
