// Changing or removing a credential's HTTP configuration at a session's request. A change that
// widens what the credential can be used for (a new allowed host, another injection rule,
// turning proxy-only off) and every removal of a configuration must first be allowed by the
// owner; a change that narrows it is stored at once. The owner may take a while, so the
// configuration is written only if the stored one is still the one the owner was shown, and no
// lock is held while the owner decides.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-async/blocking_lane.hpp"
#include "ct-vault/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::proxy {

// The code of the failure given when the caller let go of the change while it waited; nothing
// was written then.
inline constexpr std::string_view kConfigChangeAbandoned = "abandoned";

struct ConfigChangeRequest {
    std::string type;
    std::string name;
    std::optional<std::string> purpose;  // already made safe for display
    // Replacements; present (even as null) means "use this".
    std::optional<base::json::Json> inject;
    std::optional<base::json::Json> allowed_hosts;
    std::optional<base::json::Json> test;
    std::optional<bool> proxy_only;
    bool remove = false;
};

// What the change borrows from its caller.
struct ConfigChangeHooks {
    // Asks the owner (message, confirm button): the owner's answer, true only when the owner
    // confirmed; an error when the owner could not be asked or did not answer (its text is
    // then the failure, never "The user denied this change").
    std::function<boost::asio::awaitable<base::Result<bool>>(std::string message, std::string button)> confirm;
    // Optional: where the vault reads and writes run (in place without it).
    async::BlockingStep blocking;
    // Optional: true once the caller has let go of the request.
    std::function<bool()> abandoned;
};

// "header X-Api-Key, query parameter key, Basic auth" (names in byte order), or the text for a
// token injected automatically when there is no injection rule.
std::string describe_injection(const std::optional<vault::HttpConfig>& config);

// The stored `http` member is set to `next` (or removed) only when its value form still equals
// `expected` (absent equal to absent); otherwise it stays. The credential's `updatedAt` is
// refreshed either way.
base::Status replace_http_config_if_unchanged(const vault::Vault& vault, std::string_view type, std::string_view name,
                                              const std::optional<vault::HttpConfig>& expected,
                                              const vault::HttpConfig& next);
base::Status remove_http_config_if_unchanged(const vault::Vault& vault, std::string_view type, std::string_view name,
                                             const std::optional<vault::HttpConfig>& expected);

// Carries the request out and answers {type, name, http} (http null after a removal), or the
// failure: the vault's and the validation's texts unchanged, "The user denied this change",
// "The configuration was modified during confirmation; please retry".
boost::asio::awaitable<base::Result<base::json::Json>> confirm_proxy_config_change(const vault::Vault& vault,
                                                                                   const ConfigChangeRequest& request,
                                                                                   const ConfigChangeHooks& hooks);

}  // namespace ct::proxy
