// Credentials of kind oauth2: the setup check, the client authentication that every token
// request carries, the loopback rule for redirect addresses, the stored credential's reader
// and the small URL and name helpers the token code and the gateway share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-protocols/records.hpp"
#include "ct-vault/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::protocols {

// The config and secrets objects of a setup request (anything but an object reads as if every
// member were absent) turned into an OAuth2Config and {client_secret} when one was given.
ct::base::Result<CheckedCredential<OAuth2Config>> validate_oauth2_credential(const Json& config,
                                                                            const Json& secrets);

using SecretField = std::pair<std::string, ct::base::SecretString>;

// The client authentication of a token request, by token_auth_method: form fields to append
// after the grant's own, and request headers.
struct ClientAuth {
    std::vector<SecretField> form;
    std::vector<SecretField> headers;
};
ClientAuth oauth2_client_auth(const OAuth2Config& config, const SecretMap& secrets);

// A redirect address of a browser login (nullptr counts as null): http on 127.0.0.1,
// localhost or [::1], without user name, password, fragment or port 0. Gives the URL's
// serialisation.
ct::base::Result<std::string> check_loopback_redirect_uri(const Json* value);

struct LoadedOAuth2Credential {
    ct::vault::CredentialRecord record;  // as read; its generation guards later writes
    OAuth2Config config;
    SecretMap secrets;
    OAuth2State state;
};
// Reads a stored oauth2 credential; its state, when absent or unreadable, is the empty state.
ct::base::Result<LoadedOAuth2Credential> load_oauth2_credential(const ct::vault::Vault& vault, std::string_view type,
                                                                std::string_view name);

// The host of a URL in the parser's normal form; "" when the text is no URL or has no host.
std::string url_host(std::string_view url);

// Whether a token URL is one of Microsoft's public sign-in endpoints (a case-sensitive prefix
// test on "https://login.microsoftonline.com/").
bool is_microsoft_token_endpoint(std::string_view token_url);

// Whether the map has the key, compared byte for byte.
template <typename Map>
bool name_set_contains(const Map& map, std::string_view name) {
    return map.find(std::string(name)) != map.end();
}

}  // namespace ct::protocols
