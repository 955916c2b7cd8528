#include "ct-mcp/tools/replies.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/result.hpp"

namespace ct::mcp {

namespace {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::Json;
using ct::base::json::RecordReader;
using SecretMap = std::map<std::string, SecretString>;

// Reply values arrive without their parse document, so repeated keys are already merged.
Result<RecordReader> open_reply(const Json& value, std::initializer_list<std::string_view> members) {
    return RecordReader::open(nullptr, value, "struct R", members);
}

// A map of text, kept in wiped storage: the values are secrets.
Result<std::optional<SecretMap>> secret_map(const RecordReader& reader, std::string_view member) {
    const Json* v = reader.get_present(member);
    if (v == nullptr)
        return std::optional<SecretMap>();
    if (!v->is_object())
        return reader.invalid_type(member, "a map of strings");
    SecretMap out;
    for (const auto& [key, item] : v->items()) {
        if (!item.is_string())
            return reader.invalid_type(member, "a map of strings");
        const auto& text = item.get_ref<const ct::base::json::String&>();
        out.emplace(std::string(key.data(), key.size()), SecretString(std::string_view(text.data(), text.size())));
    }
    return std::optional<SecretMap>(std::move(out));
}

template <typename T, typename ReadOne>
Result<std::vector<T>> read_rows(const Json& value, const ReadOne& read_one) {
    if (!value.is_array())
        return Error::invalid("invalid type: expected a sequence");
    std::vector<T> rows;
    for (const Json& item : value) {
        CT_ASSIGN_OR_RETURN(auto row, read_one(item));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

Result<CredentialReply> read_credential_reply(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader, open_reply(value, {"value", "fields"}));
    CT_ASSIGN_OR_RETURN(auto secret, reader.opt_secret_str("value"));
    CT_ASSIGN_OR_RETURN(auto fields, secret_map(reader, "fields"));
    return CredentialReply{std::move(secret), std::move(fields)};
}

Result<ExportReply> read_export_reply(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader, open_reply(value, {"type", "name", "value", "fields"}));
    CT_ASSIGN_OR_RETURN(auto type, reader.str("type"));
    CT_ASSIGN_OR_RETURN(auto name, reader.str("name"));
    CT_ASSIGN_OR_RETURN(auto secret, reader.opt_secret_str("value"));
    CT_ASSIGN_OR_RETURN(auto fields, secret_map(reader, "fields"));
    return ExportReply{std::move(type), std::move(name), std::move(secret), std::move(fields)};
}

Result<Raw> read_raw_reply(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader, open_reply(value, {"type", "name", "typeCreated", "replaced"}));
    CT_ASSIGN_OR_RETURN(auto type, reader.str("type"));
    CT_ASSIGN_OR_RETURN(auto name, reader.str("name"));
    CT_ASSIGN_OR_RETURN(const auto created, reader.opt_boolean("typeCreated"));
    CT_ASSIGN_OR_RETURN(const auto replaced, reader.opt_boolean("replaced"));
    return Raw{std::move(type), std::move(name), created.value_or(false), replaced.value_or(false)};
}

Result<CreateTypeReply> read_create_type_reply(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader, open_reply(value, {"name", "created"}));
    CT_ASSIGN_OR_RETURN(auto name, reader.str("name"));
    CT_ASSIGN_OR_RETURN(const bool created, reader.boolean("created"));
    return CreateTypeReply{std::move(name), created};
}

Result<std::vector<Entry>> read_entries(const Json& value) {
    return read_rows<Entry>(value, [](const Json& item) -> Result<Entry> {
        CT_ASSIGN_OR_RETURN(const auto reader,
                            RecordReader::open(nullptr, item, "struct Entry", {"type", "name", "kind"}));
        CT_ASSIGN_OR_RETURN(auto type, reader.str("type"));
        CT_ASSIGN_OR_RETURN(auto name, reader.str("name"));
        CT_ASSIGN_OR_RETURN(auto kind, reader.str("kind"));
        return Entry{std::move(type), std::move(name), std::move(kind)};
    });
}

Result<std::vector<TypeEntry>> read_type_entries(const Json& value) {
    return read_rows<TypeEntry>(value, [](const Json& item) -> Result<TypeEntry> {
        CT_ASSIGN_OR_RETURN(const auto reader,
                            RecordReader::open(nullptr, item, "struct TypeEntry", {"name", "count"}));
        CT_ASSIGN_OR_RETURN(auto name, reader.str("name"));
        CT_ASSIGN_OR_RETURN(const auto count, reader.i64("count"));
        return TypeEntry{std::move(name), count};
    });
}

}  // namespace ct::mcp
