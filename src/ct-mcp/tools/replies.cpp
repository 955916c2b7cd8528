#include "ct-mcp/tools/replies.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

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
        auto row = read_one(item);
        if (!row)
            return std::move(row).error();
        rows.push_back(std::move(*row));
    }
    return rows;
}

}  // namespace

Result<CredentialReply> read_credential_reply(const Json& value) {
    auto reader = open_reply(value, {"value", "fields"});
    if (!reader)
        return std::move(reader).error();
    auto secret = reader->opt_secret_str("value");
    if (!secret)
        return std::move(secret).error();
    auto fields = secret_map(*reader, "fields");
    if (!fields)
        return std::move(fields).error();
    return CredentialReply{std::move(*secret), std::move(*fields)};
}

Result<ExportReply> read_export_reply(const Json& value) {
    auto reader = open_reply(value, {"type", "name", "value", "fields"});
    if (!reader)
        return std::move(reader).error();
    auto type = reader->str("type");
    if (!type)
        return std::move(type).error();
    auto name = reader->str("name");
    if (!name)
        return std::move(name).error();
    auto secret = reader->opt_secret_str("value");
    if (!secret)
        return std::move(secret).error();
    auto fields = secret_map(*reader, "fields");
    if (!fields)
        return std::move(fields).error();
    return ExportReply{std::move(*type), std::move(*name), std::move(*secret), std::move(*fields)};
}

Result<Raw> read_raw_reply(const Json& value) {
    auto reader = open_reply(value, {"type", "name", "typeCreated", "replaced"});
    if (!reader)
        return std::move(reader).error();
    auto type = reader->str("type");
    if (!type)
        return std::move(type).error();
    auto name = reader->str("name");
    if (!name)
        return std::move(name).error();
    auto created = reader->opt_boolean("typeCreated");
    if (!created)
        return std::move(created).error();
    auto replaced = reader->opt_boolean("replaced");
    if (!replaced)
        return std::move(replaced).error();
    return Raw{std::move(*type), std::move(*name), created->value_or(false), replaced->value_or(false)};
}

Result<CreateTypeReply> read_create_type_reply(const Json& value) {
    auto reader = open_reply(value, {"name", "created"});
    if (!reader)
        return std::move(reader).error();
    auto name = reader->str("name");
    if (!name)
        return std::move(name).error();
    auto created = reader->boolean("created");
    if (!created)
        return std::move(created).error();
    return CreateTypeReply{std::move(*name), *created};
}

Result<std::vector<Entry>> read_entries(const Json& value) {
    return read_rows<Entry>(value, [](const Json& item) -> Result<Entry> {
        auto reader = RecordReader::open(nullptr, item, "struct Entry", {"type", "name", "kind"});
        if (!reader)
            return std::move(reader).error();
        auto type = reader->str("type");
        if (!type)
            return std::move(type).error();
        auto name = reader->str("name");
        if (!name)
            return std::move(name).error();
        auto kind = reader->str("kind");
        if (!kind)
            return std::move(kind).error();
        return Entry{std::move(*type), std::move(*name), std::move(*kind)};
    });
}

Result<std::vector<TypeEntry>> read_type_entries(const Json& value) {
    return read_rows<TypeEntry>(value, [](const Json& item) -> Result<TypeEntry> {
        auto reader = RecordReader::open(nullptr, item, "struct TypeEntry", {"name", "count"});
        if (!reader)
            return std::move(reader).error();
        auto name = reader->str("name");
        if (!name)
            return std::move(name).error();
        auto count = reader->i64("count");
        if (!count)
            return std::move(count).error();
        return TypeEntry{std::move(*name), *count};
    });
}

}  // namespace ct::mcp
