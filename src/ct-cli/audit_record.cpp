/*
 * Builds the JSON lines for the audit log: the client object made once per command, small member
 * objects for the vault commands, and the record that joins them with an operation's outcome.
 */
#include "ct-cli/audit_record.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ct-base/utf.hpp"
#include "ct-vault/audit_log.hpp"

namespace ct::cli {

using base::json::Json;
using base::json::JsonBox;

JsonBox audit_client_object(bool recovery_read_only) {
    Json client = Json::object();
    client["client"] = "corsanth-cli";
    const char* sudo_user = std::getenv("SUDO_USER");
    // Strict JSON serialisation in nlohmann/json throws on invalid UTF-8, so such a name is
    // recorded as null instead.
    if (sudo_user != nullptr && base::is_valid_utf8(sudo_user))
        client["user"] = sudo_user;
    else
        client["user"] = nullptr;
    if (recovery_read_only)
        client["access"] = "recovery_passphrase_read_only";
    return JsonBox(std::move(client));
}

void record_vault_op(const vault::Vault& vault, std::string_view op, JsonBox further, const JsonBox& client,
                     const base::Error* failure) {
    // Anything but an object starts an empty line. The fixed members are written after the
    // caller's, so a caller's "op", "ok" or "client" is overwritten.
    Json line = further->is_object() ? std::move(*further) : Json::object();
    line["op"] = op;
    line["ok"] = failure == nullptr;
    if (failure != nullptr)
        line["error"] = failure->message;
    line["client"] = *client;
    (void)vault::append_audit_record(vault, std::move(line));
}

JsonBox type_member(std::string_view type) {
    Json members = Json::object();
    members["type"] = type;
    return JsonBox(std::move(members));
}

JsonBox type_and_name_members(std::string_view type, std::string_view name) {
    JsonBox members = type_member(type);
    (*members)["name"] = name;
    return members;
}

}  // namespace ct::cli
