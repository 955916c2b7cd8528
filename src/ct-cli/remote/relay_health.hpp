// `relay status`'s question to a relay: is it up, and which version does it run. An https relay
// is asked through the HTTPS client; a plain-http relay (only a loopback IP literal passes the
// relay URL rule) directly over one TCP connection, its answer read by the rules below.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ct-cli/remote/errors.hpp"
#include "ct-cli/remote/relay_config.hpp"
#include "ct-cli/remote/success.hpp"
#include "ct-net/https_client.hpp"

namespace ct::cli {

// The most bytes taken from a relay's answer.
inline constexpr std::size_t kHealthAnswerLimit = 65'536;

// scheme://authority[/path]/v1/health.
std::string relay_health_url(const RelayUrl& url);
// [/path]/v1/health.
std::string relay_health_target(const RelayUrl& url);

// https only, no redirects, 3 s to connect and 5 s in all, the answer's size limit.
net::HttpsClientSettings relay_health_https_settings();

// The body of a whole HTTP/1.1 answer when its status is 200: the part after the head, or the
// chunked body decoded. Nothing for any other answer or a malformed one.
std::optional<std::string> read_health_answer(std::string_view answer);

// The relay's JSON answer as a `Health`: an object with `ok` true and a `version` of 1 to 128
// bytes without control characters.
std::optional<Health> read_health(std::string_view body);

// Every failure is "relay_unreachable"; only the message tells the cases apart.
RemoteOutcome<Health> relay_health_check(const RelayUrl& url,
                                         const net::HttpsClientSettings& https = relay_health_https_settings());

}  // namespace ct::cli
