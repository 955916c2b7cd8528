// A real vault in a temporary folder, requests given as JSON text, and the dispatcher run to
// completion on an io_context.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "support/staged_helper.hpp"
#include "ct-core/dispatch.hpp"

namespace ct::core::testing {

using base::json::Json;

inline Json json(std::string_view text) {
    auto doc = base::json::parse(text);
    if (!doc.ok())
        throw std::runtime_error("bad test JSON: " + std::string(text));
    return doc->release();
}

inline std::string compact(const Json& value) { return base::json::to_std(base::json::write_compact(value)); }

// A dispatch answer as one text: the compact value, or "error: " and the message.
inline std::string answer_of(const DispatchResult& r) { return r.ok() ? compact(r->get()) : "error: " + r.error().message; }

template <typename T>
std::string error_of(const base::Result<T>& r) {
    return r.ok() ? std::string("(ok)") : r.error().message;
}

inline std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// The member names of an object, in the order the value keeps them.
inline std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(base::json::to_std(key));
    return keys;
}

// Whether every object in the value lists its keys in ascending byte order.
using test::keys_sorted;
inline bool keys_sorted(const Json& value) { return keys_sorted(nlohmann::ordered_json::parse(compact(value))); }

// An initialised empty vault in a temporary folder, English messages.
class VaultTest : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }

    vault::testing::TempDir tmp;
    vault::Vault vault = vault::testing::make_unlocked_vault(tmp.path());

    // Stores a static credential through the vault directly.
    void store(std::string_view type, std::string_view name, std::string_view value,
               std::optional<std::map<std::string, base::SecretString>> secrets = std::nullopt,
               std::optional<vault::HttpConfig> http = std::nullopt) {
        vault::CredentialWrite write;
        write.type = type;
        write.name = name;
        write.value = value;
        write.secrets = std::move(secrets);
        write.http = std::move(http);
        auto written = vault::set_credential(vault, write);
        ASSERT_TRUE(written.ok()) << written.error().message;
    }

    bool stored(std::string_view type, std::string_view name) {
        auto exists = vault::credential_exists(vault, type, name);
        return exists.ok() && *exists;
    }

    vault::CredentialRecord record(std::string_view type, std::string_view name) {
        auto found = vault::get_credential(vault, type, name);
        if (!found.ok())
            throw std::runtime_error(found.error().message);
        return found->record;
    }

    std::vector<Json> audit_lines() const {
        std::ifstream in(vault.audit_path);
        std::vector<Json> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(json(line));
        return out;
    }
};

}  // namespace ct::core::testing
