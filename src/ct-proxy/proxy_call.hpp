// One HTTPS call made with a stored credential on an AI session's behalf: the request is
// checked against the credential's HTTP configuration, the credential is injected as its rule
// says, the request goes out with a client of its own, and the answer comes back filtered and
// redacted. Every error text of a call is redacted before it leaves run_proxy_call.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-net/https_client.hpp"
#include "ct-net/url.hpp"
#include "ct-async/blocking_lane.hpp"
#include "ct-proxy/http_config.hpp"
#include "ct-proxy/proxy_response.hpp"
#include "ct-proxy/redaction.hpp"
#include "ct-vault/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::protocols {
struct ProtocolEnv;
}

namespace ct::proxy {

inline constexpr std::size_t kMaxRequestBodyBytes = 1024 * 1024;
inline constexpr auto kProxyTimeLimit = std::chrono::seconds(180);

struct ProxyRequest {
    std::string type;
    std::string name;
    std::optional<std::string> method;  // as written; GET when absent
    std::string url;
    // Values may hold rendered templates: wiped when released.
    std::map<std::string, base::SecretString> headers;
    std::map<std::string, base::SecretString> query;
    std::optional<base::json::Json> body;  // present whenever the parameters carry `body`
};

// What the injection adds to a request, and every text the call must redact because of it.
struct InjectionResult {
    std::map<std::string, base::SecretString> headers;
    std::map<std::string, base::SecretString> query;
    std::vector<base::SecretString> secrets;
};

// The access token of a token-kind credential for a proxied use (so a proxy-only credential
// still yields it): the token engine's `access_token` text, or the engine's error.
using AccessTokenSource = std::function<boost::asio::awaitable<base::Result<base::SecretString>>(
    const vault::Vault& vault, const std::string& type, const std::string& name)>;

struct ProxyCallEnv {
    // The client of each call; see proxy_client_settings.
    net::HttpsClientSettings client;
    // The token engine; without it a token-kind credential cannot be injected.
    AccessTokenSource access_token;
    // Where the vault reads run (in place without it).
    async::BlockingStep blocking;
};

// The client settings of proxied calls built from the helper's HTTPS settings (their trust
// anchors and connect-to entries in test builds): 180 s for the whole exchange and a body of at
// most kMaxResponseBodyBytes.
net::HttpsClientSettings proxy_client_settings(const net::HttpsClientSettings& helper);

// A new client for one call: nothing is reused between calls, redirects are never followed.
net::HttpsClient proxy_http_client(const ProxyCallEnv& env);

// The Base64 text of "username:password", both expanded as templates.
base::Result<base::SecretString> encode_basic_credentials(const vault::BasicAuth& basic, const TemplateValues& values);

// Replaces the URL's query by its pairs whose names are not injected, then the injected pairs,
// all form-encoded; an empty map leaves the URL as it is.
void append_injected_query(net::Url& url, const std::map<std::string, base::SecretString>& injected);

// The credential rendered by its injection rule: headers, then query, then Basic (which sets
// `Authorization`). A token kind without a rule gets "Authorization: Bearer <token>".
boost::asio::awaitable<base::Result<InjectionResult>> inject_credential(const vault::Vault& vault,
                                                                        const std::string& type,
                                                                        const std::string& name,
                                                                        const vault::CredentialRecord& record,
                                                                        const AccessTokenSource& access_token);

// The message redacted and read as UTF-8 with U+FFFD for ill-formed sequences.
std::string redact_message(std::string_view message, const RedactionStrings& needles);

std::vector<std::string_view> views_of(const std::vector<base::SecretString>& texts);

// The record's stored secret values: every secret field, then the value when it is not empty.
std::vector<base::SecretString> stored_secrets(const vault::CredentialRecord& record);

// The access token of a token-kind credential for a proxied use: the token engine of `env`
// with `proxied` set, so a proxy-only credential still yields its token to the call that
// injects it; its vault reads and write-backs run through `blocking`. Empty without an
// environment.
AccessTokenSource proxied_access_token_source(const protocols::ProtocolEnv* env, async::BlockingStep blocking);

// The entry of httpRequest and httpTest.
boost::asio::awaitable<base::Result<ProxyResponse>> run_proxy_call(const vault::Vault& vault,
                                                                   const ProxyRequest& request,
                                                                   const ProxyCallEnv& env);

}  // namespace ct::proxy
