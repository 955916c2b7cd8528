/*
 * Checks add_protocol_credential and the small helpers that edit a record's secrets and state. The
 * fixture opens an unlocked vault in a temporary folder; tests write through that handle and read
 * the result back from the stored vault, so they see what was really saved. The cases cover a
 * first write, a replacement, the order of the input checks and the size limit. The helper test at
 * the end works on records in memory and needs no vault.
 */
#include "ct-vault/protocol_credentials.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "ct-vault/write_lock.hpp"
#include "temp_dir.hpp"
#include "vault_fixture.hpp"

namespace ct::vault {
namespace {

using namespace testing;
using base::json::Json;

class ProtocolCredentials : public ::testing::Test {
  protected:
    TempDir tmp;
    Vault vault = make_unlocked_vault(tmp.path());

    // Reads the folder again instead of asking the handle. at() throws when the type or name is
    // absent, which fails the test.
    CredentialRecord stored(const std::string& type, const std::string& name) const {
        return read_stored_vault(tmp.path()).credentials.at(type).at(name);
    }
};

// A valid input that tests change in one or two places; it sets no description, which the
// replacement test depends on.
ProtocolCredentialInput input(Kind kind = Kind::oauth2) {
    ProtocolCredentialInput in;
    in.type = "google";
    in.name = "drive";
    in.kind = kind;
    in.config = base::json::JsonBox(Json::object({{"client_id", "abc"}}));
    in.secrets = {{"client_secret", "s3cret"}};
    return in;
}

// An input whose [config, secrets] text is exactly `size` bytes.
ProtocolCredentialInput input_of_size(std::size_t size) {
    ProtocolCredentialInput in = input();
    // Emptied so that the secrets add exactly {} to the measured text.
    in.secrets.clear();
    in.config = base::json::JsonBox(Json::object({{"p", ""}}));  // [{"p":""},{}]
    // The length of [{"p":""},{}]. A size of 20 therefore adds 7 letters; a size below 13 would
    // wrap around in the unsigned subtraction.
    const std::size_t base = 13;
    in.config->at("p") = base::json::String(size - base, 'x');
    return in;
}

// Gives one string for both outcomes, so a test that expects an error fails with "ok" if the call
// succeeds.
std::string protocol_credentials_message_of(const base::Result<WrittenCredential>& r) { return r.ok() ? "ok" : r.error().message; }

TEST_F(ProtocolCredentials, AddStoresTheKindsRecord) {
    auto added = add_protocol_credential(vault, input());
    ASSERT_TRUE(added.ok()) << added.error().message;
    // The vault starts empty, so this first credential also creates its type.
    EXPECT_TRUE(added->type_created);
    EXPECT_FALSE(added->replaced);
    const CredentialRecord r = stored("google", "drive");
    EXPECT_EQ(r.kind, Kind::oauth2);
    // The plain value stays empty for this kind; the confidential part is in secrets.
    EXPECT_TRUE(r.value.empty());
    EXPECT_EQ(r.config->get(), Json::object({{"client_id", "abc"}}));
    ASSERT_TRUE(r.secrets.has_value());
    EXPECT_EQ(r.secrets->at("client_secret").view(), "s3cret");
    // The state starts as an empty object, not as an absent one.
    EXPECT_EQ(r.state->get(), Json::object());
    EXPECT_EQ(r.generation->size(), 24u);
    EXPECT_FALSE(r.http.has_value());
    EXPECT_FALSE(r.template_id.has_value());
    EXPECT_TRUE(r.attributes.empty());
    // A first write stamps both times alike.
    EXPECT_EQ(r.created_at, r.updated_at);
}

TEST_F(ProtocolCredentials, ReplacingKeepsCreatedAtAndDescriptionOnly) {
    ProtocolCredentialInput first = input();
    first.description = "Drive";
    first.type_description = "Google";
    ASSERT_TRUE(add_protocol_credential(vault, first).ok());
    // Give the stored record attributes and state, as later updates would.
    ASSERT_TRUE(update_vault(vault, [](VaultData& data) -> base::Status {
                    CredentialRecord& r = data.credentials.at("google").at("drive");
                    r.attributes = {{"env", "prod"}};
                    set_json_field(r, "token", "t");
                    return {};
                }).ok());
    // The record now has attributes and state, so the checks for empty ones after the replacement
    // prove that they were cleared.
    const CredentialRecord before = stored("google", "drive");

    // Without overwrite the same name is refused.
    EXPECT_EQ(protocol_credentials_message_of(add_protocol_credential(vault, input())),
              "Credential \"google/drive\" already exists; set overwrite=true to replace it");
    // Changes the kind and carries no description, so the "Drive" found afterwards must have come
    // from the old record.
    ProtocolCredentialInput again = input(Kind::jwt);
    again.overwrite = true;
    auto replaced = add_protocol_credential(vault, again);
    ASSERT_TRUE(replaced.ok()) << replaced.error().message;
    EXPECT_TRUE(replaced->replaced);
    EXPECT_FALSE(replaced->type_created);
    const CredentialRecord after = stored("google", "drive");
    EXPECT_EQ(after.kind, Kind::jwt);
    EXPECT_EQ(after.description, "Drive");
    EXPECT_EQ(after.created_at, before.created_at);
    EXPECT_TRUE(after.attributes.empty());
    EXPECT_EQ(after.state->get(), Json::object());
    // Each write draws a new generation, which tells the replacement from the record it replaced
    // even though the name and created_at are the same.
    EXPECT_NE(after.generation, before.generation);
}

TEST_F(ProtocolCredentials, InputChecksComeBeforeTheLockInTheirOrder) {
    // A held lock would make any locked step wait 10 s and then fail as busy.
    auto held = acquire_vault_lock(vault);
    ASSERT_TRUE(held.ok());
    struct Case {
        const char* what;
        ProtocolCredentialInput in;
        std::string expected;
    };
    // Has two faults, a bad type name and the static kind. The expected text names the type, which
    // shows that the name is checked before the kind; the next input does the same for the
    // description.
    ProtocolCredentialInput bad_type = input(Kind::static_);
    bad_type.type = "Google";
    ProtocolCredentialInput bad_description = input(Kind::static_);
    bad_description.type_description = std::string(501, 'd');
    // One byte over the limit; the same builder makes the input of exactly the limit that is
    // accepted at the end.
    ProtocolCredentialInput too_large = input_of_size(kMaxProtocolDataSize + 1);
    const Case cases[] = {
        {"type name", bad_type, "Invalid credential type \"Google\""},
        {"description", bad_description, "description must be a string of at most 500 characters"},
        {"static kind", input(Kind::static_), "Invalid protocol kind static"},
        {"one byte too large", too_large, "Protocol credential data is too large"},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Compares only the beginning, because the type name error goes on to list the allowed
        // characters.
        EXPECT_TRUE(protocol_credentials_message_of(add_protocol_credential(vault, c.in)).starts_with(c.expected));
    }
    // Covers all four cases together: a single wait for the lock would take 10 s and go past this
    // bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The next call gets through its input checks and needs the lock, so it has to be free by
    // then.
    held->release();

    auto exact = add_protocol_credential(vault, input_of_size(kMaxProtocolDataSize));
    EXPECT_TRUE(exact.ok()) << exact.error().message;
}

TEST_F(ProtocolCredentials, RecordHelpersChangeOnlyWhatTheyName) {
    CredentialRecord r;
    // The record has no secrets yet, so the first set_secret creates the map; the second call with
    // the same name replaces the value.
    set_secret(r, "refresh_token", "r1");
    ASSERT_TRUE(r.secrets.has_value());
    EXPECT_EQ(r.secrets->size(), 1u);
    set_secret(r, "refresh_token", "r2");
    EXPECT_EQ(r.secrets->at("refresh_token").view(), "r2");
    remove_secret(r, "missing");
    EXPECT_EQ(r.secrets->size(), 1u);
    remove_secret(r, "refresh_token");
    // Removing the last secret leaves an empty map, while a record that never had one stays
    // without it.
    EXPECT_TRUE(r.secrets->empty());
    CredentialRecord bare;
    remove_secret(bare, "x");
    EXPECT_FALSE(bare.secrets.has_value());

    set_json_field(bare, "session", Json::object({{"k", "v"}}));
    EXPECT_EQ(bare.state->get(), Json::object({{"session", Json::object({{"k", "v"}})}}));
    // A state that is not an object cannot take a named field, so set_json_field replaces it: the
    // array [1,2] is gone and only last_mfa_code remains.
    set_state(bare, Json::array({1, 2}));
    set_json_field(bare, "last_mfa_code", "123456");
    EXPECT_EQ(bare.state->get(), Json::object({{"last_mfa_code", "123456"}}));
    remove_state_field(bare, "missing");
    remove_state_field(bare, "last_mfa_code");
    EXPECT_EQ(bare.state->get(), Json::object());
    // Removal is milder than setting: it leaves a state that is not an object as it was.
    set_state(bare, Json("text"));
    remove_state_field(bare, "x");
    EXPECT_EQ(bare.state->get(), Json("text"));
}

}  // namespace
}  // namespace ct::vault
