// The helper replies that vault tools read as typed records rather than show as they came.
// Each is read from an object (members by name, others ignored, an absent or null optional
// member left out) or from an array holding exactly the members in order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::mcp {

// A credential as `get` answers it to the read tool.
struct CredentialReply {
    std::optional<ct::base::SecretString> value;
    std::optional<std::map<std::string, ct::base::SecretString>> fields;
};

// The same reply as the export tool reads it, with the stored type and name.
struct ExportReply {
    std::string type;
    std::string name;
    std::optional<ct::base::SecretString> value;
    std::optional<std::map<std::string, ct::base::SecretString>> fields;
};

// The answer of `set`.
struct Raw {
    std::string type;
    std::string name;
    bool type_created = false;  // key "typeCreated"
    bool replaced = false;
};

// One row of `list`.
struct Entry {
    std::string type;
    std::string name;
    std::string kind;
};

// The answer of `createType`.
struct CreateTypeReply {
    std::string name;
    bool created = false;
};

// One element of `listTypes`.
struct TypeEntry {
    std::string name;
    std::int64_t count = 0;
};

ct::base::Result<CredentialReply> read_credential_reply(const ct::base::json::Json& value);
ct::base::Result<ExportReply> read_export_reply(const ct::base::json::Json& value);
ct::base::Result<Raw> read_raw_reply(const ct::base::json::Json& value);
ct::base::Result<CreateTypeReply> read_create_type_reply(const ct::base::json::Json& value);
// A JSON array of rows.
ct::base::Result<std::vector<Entry>> read_entries(const ct::base::json::Json& value);
ct::base::Result<std::vector<TypeEntry>> read_type_entries(const ct::base::json::Json& value);

}  // namespace ct::mcp
