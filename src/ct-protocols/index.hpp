// Setting up a protocol credential: the request the dispatcher reads from its parameters, and
// validate_protocol_credential, which hands it to its kind's check, resolves what it refers to
// (a client secret kept from the credential it replaces, the totp credential that gives AWS
// MFA codes) and stores it through the vault's add, the only write. And the access-token
// engine, which turns a stored oauth2, Google service-account, GitHub App or jwt credential
// into a short-lived token.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-protocols/blocking_step.hpp"
#include "ct-protocols/env.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::protocols {

struct ProtocolSetupRequest {
    std::string type;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> type_description;
    ct::base::json::JsonBox config;   // as sent
    ct::base::json::JsonBox secrets;  // as sent; anything but an object counts as no secrets
    bool overwrite = false;
    bool reuse_client_secret = false;
    ct::vault::Kind kind = ct::vault::Kind::oauth2;
};

ct::base::Result<ct::vault::WrittenCredential> validate_protocol_credential(const ct::vault::Vault& vault,
                                                                          const ProtocolSetupRequest& request);

// What a caller asks of the engine besides the credential's names. Kinds ignore the fields they
// do not use.
struct AccessTokenRequest {
    std::vector<std::string> scopes;        // google_service_account; empty: the credential's own
    std::vector<std::string> repositories;  // github_app: restrict the installation token
    std::optional<ct::base::json::JsonBox> permissions;  // github_app: must be an object
    bool force = false;    // ignore a cached token
    bool proxied = false;  // for a proxied HTTP call or the gateway: lifts the proxy-only refusal
};

// The access token of a stored credential as a JSON object (keys in byte order, absent values
// null): a cached one while enough of its life remains, else one obtained from the service and
// written back into the credential's state (or, for jwt, one minted now). No vault lock is held
// while a request is out; the write-back refuses a credential deleted or set up again
// meanwhile. On a snapshot handle the credential is read from the snapshot and the write-back
// goes to the vault file. Every read and write-back runs through `blocking`: a read decrypts
// the whole vault, and a write-back may wait seconds for the cross-process write lock. Every
// argument is borrowed until the call completes.
boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> get_access_token(const ProtocolEnv& env,
                                                                                  const ct::vault::Vault& vault,
                                                                                  const std::string& type,
                                                                                  const std::string& name,
                                                                                  const AccessTokenRequest& request,
                                                                                  const BlockingStep& blocking);

}  // namespace ct::protocols
