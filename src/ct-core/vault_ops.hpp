// The operations that work directly on the vault: listTypes, createType, deleteType, list,
// exists, info, get, set and delete. Each takes the vault handle and the request's params
// and gives the answer or the failure message. Owner confirmation of an overwrite or a
// delete happens before these are called.
#pragma once

#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-vault/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::core {

using base::json::Json;

base::Result<Json> list_types_op(const vault::Vault& vault, const Json& params);
base::Result<Json> create_type_op(const vault::Vault& vault, const Json& params);
base::Result<Json> delete_type_op(const vault::Vault& vault, const Json& params);
base::Result<Json> list_op(const vault::Vault& vault, const Json& params);
// The compact JSON text of list_op's answer, written without building it.
base::Result<base::SecretBuffer> list_op_json(const vault::Vault& vault, const Json& params);
base::Result<Json> exists_op(const vault::Vault& vault, const Json& params);
base::Result<Json> get_op(const vault::Vault& vault, const Json& params);
// With `allow_replace` false the write never replaces a stored credential, whatever
// `overwrite` says: the owner was not asked.
base::Result<Json> set_op(const vault::Vault& vault, const Json& params, bool allow_replace);
base::Result<Json> delete_op(const vault::Vault& vault, const Json& params);

// The `info` answer: what the credential is, without its value or any secret text.
base::Result<Json> describe_credential(const vault::Vault& vault, const Json& params);

// The `get` answer for a static credential: its value and secret fields, unless it may only
// be used through proxied calls or has become a protocol credential.
base::Result<Json> read_credential_for_session(const vault::Vault& vault, std::string_view type,
                                               std::string_view name);

// Where the credential goes in a proxied call, without any value.
Json summarize_http_config(const vault::HttpConfig& config);

}  // namespace ct::core
