// relay-client.toml: the binding of this machine to a relay account. The relay client reads it
// at start and about once a second, and never writes it. A file that breaks any rule is
// invalid_relay_configuration with no reason given; nothing of the file reaches an event.
//
// The file chooses the relay and the account the service claims, so every reading opens it
// without following a link and without blocking, and takes it only when the descriptor shows
// a regular file owned by `owner` (root in production) with no group or other write bit.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-net/url.hpp"
#include "ct-relay-client/errors.hpp"

namespace ct::relay_client {

class HelperClient;

inline constexpr std::size_t kRelayConfigLimit = 16'384;
inline constexpr std::size_t kRelayIdLimit = 256;

// The bound form: the relay URL as relay_url_check gives it, the ids as written.
struct RelayConfig {
    std::string relay_url;
    std::string device_id;
    std::string account_id;
    bool operator==(const RelayConfig&) const = default;
};

// A bound configuration, or none: no file, or a relay chosen but no device bound yet.
using RelayBinding = std::optional<RelayConfig>;

using ct::net::is_loopback_host;

// An absolute URL with scheme "https", or "http" when its host is 127.x.x.x or [::1]; a host,
// no user name, no password, no query, no fragment, any port. The URL in normal form, its
// path ending in "/".
RelayResult<std::string> relay_url_check(std::string_view text);

// The bound form first, then the unbound form, from one reading of at most 16,384 bytes of
// UTF-8 (no byte-order mark).
RelayResult<RelayBinding> relay_config_load(const std::filesystem::path& path, uid_t owner = 0);

// relay_config_load when the file can be looked at; when its metadata is denied, the helper
// says whether it exists.
boost::asio::awaitable<RelayResult<RelayBinding>> load_binding(const std::filesystem::path& path,
                                                               const HelperClient& helper, uid_t owner = 0);

}  // namespace ct::relay_client
