// Setting up a protocol credential: the request the dispatcher reads from its parameters, and
// validate_protocol_credential, which hands it to its kind's check, resolves what it refers to
// (a client secret kept from the credential it replaces, the totp credential that gives AWS
// MFA codes) and stores it through the vault's add, the only write.
#pragma once

#include <optional>
#include <string>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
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

}  // namespace ct::protocols
