/*
 * Keeps one JSON value per namespace inside the vault document. A read loads the document and
 * hands back one entry. A write checks its arguments first, then compares and stores inside the
 * callback given to update_vault, so the comparison looks at the same data that the assignment
 * changes. The caller passes what it read earlier as the expected value, and after a mismatch it
 * has to read again before it retries.
 */
#include "ct-vault/private_metadata.hpp"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/json_equal.hpp"
#include "ct-base/utf.hpp"
#include "ct-vault/text.hpp"
#include "ct-vault/write_lock.hpp"

namespace ct::vault {

using base::Error;
using base::Result;
using base::Status;
using base::json::Json;
using base::json::JsonBox;

namespace {

// The vault file is JSON text: a NaN, an infinity or a text that is not UTF-8 would come back
// as something else, so such a value is refused rather than stored altered.
bool storable_unchanged(const Json& v) {
    // Integers are not caught here; they reach the last line and pass, since they have no NaN or
    // infinity.
    if (v.is_number_float())
        return std::isfinite(v.get<double>());
    if (v.is_string()) {
        const auto& s = v.get_ref<const base::json::String&>();
        return base::is_valid_utf8(std::string_view(s.data(), s.size()));
    }
    if (v.is_array()) {
        for (const auto& element : v)
            if (!storable_unchanged(element))
                return false;
        return true;
    }
    // Keys are held to the same rule as texts, so one bad key deep inside refuses the whole value.
    if (v.is_object()) {
        for (const auto& [key, member] : v.get_ref<const Json::object_t&>())
            if (!base::is_valid_utf8(std::string_view(key.data(), key.size())) || !storable_unchanged(member))
                return false;
        return true;
    }
    // Null, booleans and integers get this far and pass; binary and discarded values have no JSON
    // form.
    return !v.is_binary() && !v.is_discarded();
}

}  // namespace

Result<std::optional<JsonBox>> get_private_metadata(const Vault& vault, std::string_view ns) {
    CT_ASSIGN_OR_RETURN(const std::shared_ptr<const VaultData> document, load_vault_document(vault));
    const auto it = document->private_metadata.find(std::string(ns));
    if (it == document->private_metadata.end())
        return std::optional<JsonBox>();
    return std::optional<JsonBox>(it->second);
}

Status put_private_metadata(const Vault& vault, std::string_view ns, const Json& value,
                            const std::optional<JsonBox>& expected) {
    if (ns.empty() || ns.size() > kMaxMetadataNamespaceBytes || !base::is_valid_utf8(ns))
        return Error::invalid(pick_text("元数据命名空间无效", "Invalid metadata namespace"));
    if (!storable_unchanged(value))
        return Error::invalid(pick_text("元数据值无法原样保存", "Metadata value cannot be stored unchanged"));
    return update_vault(vault, [&](VaultData& data) -> Status {
        const auto it = data.private_metadata.find(std::string(ns));
        // With no expected value the call can only create: an entry already there makes it fail.
        // With an expected value it can only replace: a missing entry makes it fail.
        const bool agree = it == data.private_metadata.end()
                               ? !expected.has_value()
                               : expected.has_value() && base::json::same_json_value(*it->second, **expected);
        if (!agree)
            return Error::other(pick_text("元数据已更改，请重新读取", "Metadata changed; reload before replacing"));
        data.private_metadata.insert_or_assign(std::string(ns), JsonBox(value));
        return {};
    });
}

}  // namespace ct::vault
