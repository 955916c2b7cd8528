// The owner's confirmation of a change that destroys stored data: replacing a credential
// (`set` or `setupProtocol` with overwrite) or deleting one. The asking itself is
// asynchronous and lives with the dispatcher; the texts and the checks around it are here.
#pragma once

#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::core {

enum class DestructiveChange { overwrite, delete_ };

struct ConfirmationRequest {
    std::string message;
    std::string ok_label;
};

// What the owner is shown for the credential named by params `type` and `name`: the reference
// (each name trimmed and lower-cased), the warning, and the purpose cleaned for display and
// cut to 200 characters (the line is there, empty, without a purpose).
ConfirmationRequest destructive_change_prompt(const base::json::Json& params, DestructiveChange change);

// "The user denied the overwrite operation" or "… delete operation", in the process language.
std::string destructive_change_refusal(DestructiveChange change);

// Whether the credential named by params `type` and `name` is stored; fails with the vault's
// message for a bad name or an unreadable vault.
base::Result<bool> destructive_target_exists(const vault::Vault& vault, const base::json::Json& params);

// The vault's not-found message for the credential named by params `type` and `name`, which
// must pass the name rules.
std::string credential_not_found_text(const base::json::Json& params);

}  // namespace ct::core
