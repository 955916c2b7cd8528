// The logins of an OAuth2 credential: the authorisation code grant with PKCE (S256) and a
// loopback redirect, and the OpenID Connect discovery of a service's endpoints from its issuer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/clock.hpp"
#include "ct-base/result.hpp"
#include "ct-base/sleeper.hpp"
#include "ct-mcp/dialogs.hpp"
#include "ct-mcp/oauth_callback.hpp"
#include "ct-mcp/os/desktop_launch.hpp"
#include "ct-net/https_client.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

inline constexpr std::size_t kCodeVerifierBytes = 32;  // 43 base64url characters
inline constexpr std::size_t kStateBytes = 24;         // 32 base64url characters

// Fills the span with cryptographically random bytes.
using RandomSource = std::function<ct::base::Status(std::span<std::uint8_t>)>;

// The values made fresh for one login; a second login makes new ones, so a callback of an
// earlier attempt fails the state check.
struct PkceLogin {
    std::string code_verifier;
    std::string code_challenge;
    std::string state;
};

// base64url without padding of SHA-256 of the verifier's text.
std::string code_challenge_s256(std::string_view code_verifier);

// A verifier, its challenge and a state from `random` (the system's generator when empty);
// the source's failure is the error.
ct::base::Result<PkceLogin> make_pkce_login(const RandomSource& random = {});

// The endpoints an issuer's discovery document names; they are checked where they are used.
struct OidcEndpoints {
    std::string token_endpoint;
    std::optional<std::string> authorization_endpoint;
    std::optional<std::string> device_authorization_endpoint;
};

// The largest discovery document read.
inline constexpr std::size_t kOidcDocumentLimit = 262144;

// The client of the discovery fetch: 15 s for the whole exchange. In test builds it takes the
// staged root's test-http-seam (a `ca=<PEM file>` line and a `connect_to=<entries>` line) when
// that file passes the installed-file rule; read once.
const ct::net::HttpsClientSettings& oidc_client_settings();

// Fetches "<issuer without trailing slashes>/.well-known/openid-configuration" (https only, no
// redirect followed, the body at most kOidcDocumentLimit bytes) and reads the endpoints of a
// document whose issuer is the requested one. The error's message is the failure text in the
// process language.
boost::asio::awaitable<ct::base::Result<OidcEndpoints>> discover_oidc_endpoints(
    const std::string& issuer, const ct::net::HttpsClientSettings& settings = oidc_client_settings());

// How an interactive login ends when it gives no answer: a failure text that the tool renders
// (with the "Error: " prefix, or an approval status), or, when `plain`, a text shown as it
// stands and marked as an error (the owner cancelled or denied, the code expired).
struct LoginFailure {
    std::string text;
    bool plain = false;
};

// The helper's answer of the login, or its failure.
using LoginOutcome = std::variant<Json, LoginFailure>;

// What the browser login needs of the stored configuration.
struct BrowserLoginInput {
    std::string authorization_url;  // empty when absent
    std::string client_id;
    std::vector<std::string> scopes;
    std::vector<std::pair<std::string, std::string>> extra_auth_params;  // in the map's order
    std::optional<std::string> redirect_uri;
    std::optional<std::string> loopback_host;  // the preset's
    std::string type;
    std::string name;
    std::string purpose;
};

// The authorisation code login with PKCE and a loopback callback; ends with the answer of
// `oauthExchange`.
boost::asio::awaitable<LoginOutcome> run_browser_login(const ToolCall& call, BrowserLoginInput input);

// The device-code login; ends with the final poll answer without its `status`.
boost::asio::awaitable<LoginOutcome> run_device_login(const ToolCall& call, std::string type, std::string name,
                                                      std::string purpose);

// The browser login's wait for the callback, launch included.
inline constexpr std::chrono::milliseconds kBrowserLoginWait{300000};

// What the interactive logins reach beyond the helper; tests pass stand-ins and short limits.
struct LoginSettings {
    std::chrono::milliseconds browser_wait = kBrowserLoginWait;
    CallbackLimits callback;
    os::DesktopPrograms desktop = os::default_desktop_programs();
    // Puts a text on the owner's clipboard without waiting; empty: copy_to_clipboard with
    // `desktop` on the login's executor.
    std::function<void(const std::string&)> clipboard;
    // The owner's yes/no dialog; empty: the handler's, else the graphical one.
    ConfirmationDialog confirm;
    MessageDialog message = graphical_message_dialog();
    const ct::base::Clock* clock = nullptr;      // null: the system clock
    const ct::base::Sleeper* sleeper = nullptr;  // null: a timer
    RandomSource random;                         // empty: the system's generator
};

boost::asio::awaitable<LoginOutcome> run_browser_login(const ToolCall& call, BrowserLoginInput input,
                                                       LoginSettings settings);
boost::asio::awaitable<LoginOutcome> run_device_login(const ToolCall& call, std::string type, std::string name,
                                                      std::string purpose, LoginSettings settings);

}  // namespace ct::mcp
