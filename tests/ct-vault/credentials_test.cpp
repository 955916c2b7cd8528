/*
 * Drives the credential operations against sealed files in a temporary directory: types,
 * credentials, listings, snapshots and changes to HTTP settings. A test usually acts through an
 * operation and then reads the document back from disk with stored(), or compares the raw sealed
 * bytes with file() to see whether anything was written. Documents the operations would not
 * produce, such as a type without a credential map, are saved directly with store(). Errors are
 * checked by their text, so the wording of messages is part of what is pinned here.
 */
#include "ct-vault/credentials.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ct-vault/document_writer.hpp"
#include "ct-vault/write_lock.hpp"
#include "temp_dir.hpp"
#include "vault_fixture.hpp"

namespace ct::vault {
namespace {

using namespace testing;

// tmp is declared before vault because the vault is created inside it.
class Credentials : public ::testing::Test {
  protected:
    TempDir tmp;
    Vault vault = make_unlocked_vault(tmp.path());

    // Each call reads the file again and returns a separate document. A copy taken earlier does
    // not follow later writes, and edits to it count only once passed to store().
    VaultData stored() const { return read_stored_vault(tmp.path()); }
    // The sealed bytes as they are on disk. Equal bytes before and after mean that nothing was
    // saved, since even saving equal data changes them.
    std::string file() const {
        std::ifstream in(tmp / "vault.enc", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Writes the document as it is, bypassing the operations (for shapes they never make).
    void store(const VaultData& data) { ASSERT_TRUE(save_vault(vault, data).ok()); }
    // Writes a credential that has a value and little else. With overwrite left false, a second
    // put of the same name fails. The ASSERT leaves only this helper; the calling test goes on.
    void put(const std::string& type, const std::string& name, const std::string& value, bool overwrite = false) {
        CredentialWrite w;
        w.type = type;
        w.name = name;
        w.value = base::SecretString(value);
        w.overwrite = overwrite;
        auto r = set_credential(vault, w);
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
};

// The outcome as one string, so that success and each error text can be compared in the same way.
template <typename T>
std::string message_of(const base::Result<T>& r) {
    return r.ok() ? "ok" : r.error().message;
}

TEST_F(Credentials, ReadersAnswerTrimmedNamesAndTheirNotFoundTexts) {
    put("mail", "work", "secret-1");
    // Type and name are trimmed of spaces and tabs before the lookup, and the answer carries the
    // trimmed forms.
    auto found = get_credential(vault, " mail\t", "work ");
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->type, "mail");
    EXPECT_EQ(found->name, "work");
    EXPECT_EQ(found->record.value.view(), "secret-1");

    // The type exists, so the credential is reported as not found. For an unknown type the next
    // message names the type alone.
    EXPECT_EQ(message_of(get_credential(vault, "mail", "home")), "Credential \"mail/home\" not found");
    EXPECT_EQ(message_of(get_credential(vault, "web", "home")), "Credential type \"web\" not found");
    EXPECT_EQ(*credential_exists(vault, " mail ", "work"), true);
    EXPECT_EQ(*credential_exists(vault, "mail", "home"), false);

    // The name rules come before the vault is touched: a locked handle still answers them.
    Vault locked = build_data_dir_paths(tmp.path());
    // Upper case is refused rather than folded, so "Mail" is not another way to write "mail".
    EXPECT_TRUE(message_of(get_credential(locked, "Mail", "work")).starts_with("Invalid credential type \"Mail\""));
    EXPECT_TRUE(message_of(get_credential(locked, "mail", "Work")).starts_with("Invalid credential name \"Work\""));
    EXPECT_TRUE(message_of(delete_credential(locked, "mail", "w/x")).starts_with("Invalid credential name"));
    EXPECT_TRUE(message_of(list_credentials(locked, "Bad")).starts_with("Invalid credential type"));
    // Valid names pass the name rules, and only then does the state of the handle decide the
    // answer.
    EXPECT_EQ(message_of(get_credential(locked, "mail", "work")), "Vault is not initialized");
}

TEST_F(Credentials, ListTypesCountsInByteOrderAndIsEmptyWhenTheVaultCannotBeLoaded) {
    // The names are chosen for their third or second byte: '-' is 0x2D, '0' is 0x30 and '_' is
    // 0x5F, which gives a-b, a0, a_b. A locale-aware sort could order them differently.
    put("a_b", "one", "v");
    put("a_b", "two", "v");
    put("a-b", "one", "v");
    ASSERT_TRUE(create_type(vault, "a0", "zero").ok());
    VaultData data = stored();
    // A type record with no credential map beside it. It must be listed with count 0, not skipped
    // or treated as an error.
    data.types["nomap"] = TypeRecord{"", "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"};
    store(data);

    const auto types = list_types(vault);
    ASSERT_EQ(types.size(), 4u);
    EXPECT_EQ(types[0].name, "a-b");
    EXPECT_EQ(types[1].name, "a0");
    EXPECT_EQ(types[2].name, "a_b");
    EXPECT_EQ(types[3].name, "nomap");
    EXPECT_EQ(types[0].count, 1u);
    EXPECT_EQ(types[1].count, 0u);
    EXPECT_EQ(types[1].description, "zero");
    EXPECT_EQ(types[2].count, 2u);
    EXPECT_EQ(types[3].count, 0u);
    // The JSON form has its members in byte order and leaves out the update time.
    EXPECT_EQ(base::json::to_std(base::json::write_compact(type_summary_to_json(types[1]))),
              "{\"count\":0,\"createdAt\":\"" + types[1].created_at + "\",\"description\":\"zero\",\"name\":\"a0\"}");

    EXPECT_TRUE(list_types(build_data_dir_paths(tmp.path())).empty());  // locked
    // Reseals the same four types under another key. The open handle keeps the key it was unlocked
    // with, so it can no longer load the file, and the listing turns empty without reporting an
    // error.
    write_sealed_vault(tmp.path(), data, 0x55, valid_metadata(KeyProvider::tpm2));
    EXPECT_TRUE(list_types(vault).empty());  // the vault key changed
}

TEST_F(Credentials, TypesAreCreatedOnceAndDeletedOnlyWhenEmpty) {
    // No description given is stored as an empty string, as checked below.
    auto created = create_type(vault, " mail ", std::nullopt);
    ASSERT_TRUE(created.ok()) << created.error().message;
    EXPECT_EQ(created->name, "mail");
    EXPECT_TRUE(created->created);
    const TypeRecord first = stored().types.at("mail");
    EXPECT_EQ(first.description, "");
    EXPECT_EQ(first.created_at, first.updated_at);
    // The empty map is created together with the type record.
    EXPECT_TRUE(stored().credentials.at("mail").empty());

    const std::string before = file();
    auto again = create_type(vault, "mail", "other");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->created);
    EXPECT_NE(file(), before);  // saved all the same
    // The repeated call changed neither the description, "other" being ignored, nor the times.
    EXPECT_EQ(stored().types.at("mail"), first);

    // 501 is one character over the limit.
    EXPECT_EQ(message_of(create_type(vault, "web", std::string(501, 'd'))),
              "description must be a string of at most 500 characters");

    put("mail", "work", "v");
    put("mail", "home", "v");
    // The message counts the credentials that stand in the way, here both of them.
    EXPECT_EQ(message_of(delete_type(vault, "mail")),
              "Credential type \"mail\" still has 2 credential(s); delete them first");
    EXPECT_EQ(message_of(delete_type(vault, "web")), "Credential type \"web\" not found");

    // Deleting the last credential keeps the type, its empty map and its updatedAt.
    const std::string updated = stored().types.at("mail").updated_at;
    ASSERT_TRUE(delete_credential(vault, "mail", "work").ok());
    auto last = delete_credential(vault, " mail", "home ");
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->type, "mail");
    EXPECT_EQ(last->name, "home");
    EXPECT_EQ(message_of(delete_credential(vault, "mail", "home")), "Credential \"mail/home\" not found");
    // Unlike get_credential, deletion names the full type/name pair even when the type itself is
    // unknown.
    EXPECT_EQ(message_of(delete_credential(vault, "none", "home")), "Credential \"none/home\" not found");
    VaultData data = stored();
    EXPECT_EQ(data.types.at("mail").updated_at, updated);
    ASSERT_TRUE(data.credentials.contains("mail"));
    EXPECT_TRUE(data.credentials.at("mail").empty());

    auto deleted = delete_type(vault, "mail");
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(*deleted, "mail");
    data = stored();
    EXPECT_FALSE(data.types.contains("mail"));
    // The map has to go with the type. Lookups do not consult the type records, so credentials in
    // a map left behind would still be found.
    EXPECT_FALSE(data.credentials.contains("mail"));
}

TEST_F(Credentials, CreatingATypeReplacesAnOrphanCredentialMap) {
    VaultData data;
    // operator[] creates the map and the record while no type record is added, which makes the
    // credential an orphan.
    data.credentials["orphan"]["x"].value = "v";
    store(data);
    EXPECT_TRUE(*credential_exists(vault, "orphan", "x"));  // types are not consulted
    // The type counts as created although a map of that name existed. Its old content is
    // discarded, so x does not turn up in the new type.
    ASSERT_TRUE(create_type(vault, "orphan", std::nullopt)->created);
    EXPECT_TRUE(stored().credentials.at("orphan").empty());
}

TEST_F(Credentials, SetCredentialBuildsTheRecordFromTheRequestAndTheOldRecord) {
    // The first request fills the optional parts, so that the plain overwrite further down shows
    // which of them survive.
    CredentialWrite w;
    w.type = "mail";
    w.type_description = "Mail accounts";
    w.name = "work";
    w.value = "first";
    w.description = "Work mail";
    w.attributes = {{"env", "prod"}};
    // The first and last places, inject rule and test request, are left unset.
    w.http = HttpConfig{std::nullopt, {"api.example.com"}, true, std::nullopt};
    w.template_id = "tmpl";
    w.secrets = std::map<std::string, base::SecretString>{{"pin", "1234"}};
    auto first = set_credential(vault, w);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_TRUE(first->type_created);
    EXPECT_FALSE(first->replaced);
    VaultData data = stored();
    EXPECT_EQ(data.types.at("mail").description, "Mail accounts");
    // A copy on purpose: data is assigned again below, and a reference into it would dangle.
    const CredentialRecord original = data.credentials.at("mail").at("work");
    // No kind was requested, so none is stored. Listings show such a record as static.
    EXPECT_FALSE(original.kind.has_value());
    ASSERT_TRUE(original.generation.has_value());
    // 24 lowercase hex digits, that is 12 bytes.
    EXPECT_EQ(original.generation->size(), 24u);
    EXPECT_EQ(original.generation->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(original.created_at, original.updated_at);
    // Type and credential carry the same time when one write creates both.
    EXPECT_EQ(data.types.at("mail").updated_at, original.updated_at);

    CredentialWrite refused;
    refused.type = "mail";
    refused.name = "work";
    refused.value = "second";
    const std::string before = file();
    EXPECT_EQ(message_of(set_credential(vault, refused)),
              "Credential \"mail/work\" already exists; set overwrite=true to replace it");
    // The refusal comes before any save, so not even a reseal of the old content happens.
    EXPECT_EQ(file(), before);

    refused.overwrite = true;
    // A type's description is taken from the request only when that request creates the type.
    refused.type_description = "ignored: the type exists";
    auto second = set_credential(vault, refused);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->type_created);
    EXPECT_TRUE(second->replaced);
    data = stored();
    // Refers into data, so it may be used only until data is assigned again.
    const CredentialRecord& replaced = data.credentials.at("mail").at("work");
    EXPECT_EQ(replaced.value.view(), "second");
    EXPECT_EQ(replaced.description, "Work mail");               // kept: the request's was empty
    EXPECT_EQ(replaced.attributes, (TextMap{{"env", "prod"}}));  // kept: the request's were empty
    EXPECT_FALSE(replaced.http.has_value());                     // never kept
    EXPECT_FALSE(replaced.template_id.has_value());
    EXPECT_FALSE(replaced.secrets.has_value());
    EXPECT_EQ(replaced.created_at, original.created_at);
    // Creation time is carried over but the generation is not, so a replaced record can be told
    // from the one before it.
    EXPECT_NE(replaced.generation, original.generation);
    EXPECT_EQ(data.types.at("mail").description, "Mail accounts");

    // w still holds a description and attributes. Being non-empty, they win over the stored ones.
    w.overwrite = true;
    w.description = "New";
    w.attributes = {{"env", "dev"}};
    ASSERT_TRUE(set_credential(vault, w).ok());
    data = stored();
    EXPECT_EQ(data.credentials.at("mail").at("work").description, "New");
    EXPECT_EQ(data.credentials.at("mail").at("work").attributes, (TextMap{{"env", "dev"}}));
}

TEST_F(Credentials, ARefusedOverwriteLeavesANewTypeUncreated) {
    VaultData data;
    // The credential exists without its type, so a successful write would have had to create the
    // type as well.
    data.credentials["orphan"]["x"].value = "v";
    store(data);
    CredentialWrite w;
    w.type = "orphan";
    w.name = "x";
    w.value = "new";
    EXPECT_EQ(message_of(set_credential(vault, w)),
              "Credential \"orphan/x\" already exists; set overwrite=true to replace it");
    // A type record here would mean that part of the refused request had been saved.
    EXPECT_FALSE(stored().types.contains("orphan"));
}

TEST_F(Credentials, ListCredentialsFollowsTheTypesAndListsNoSecrets) {
    put("mail", "work", "v");
    put("mail", "home", "v");
    ASSERT_TRUE(create_type(vault, "empty", std::nullopt).ok());
    // Edits the document directly to get an orphan credential, a type without a map and a record
    // with kind, HTTP settings and template.
    VaultData data = stored();
    data.credentials["orphan"]["x"].value = "v";
    data.types["nomap"] = TypeRecord{};
    data.credentials["mail"]["work"].kind = Kind::totp;
    data.credentials["mail"]["work"].http = HttpConfig{std::nullopt, {"h"}, false, std::nullopt};
    data.credentials["mail"]["work"].template_id = "t";
    store(data);

    auto all = list_credentials(vault, std::nullopt);
    ASSERT_TRUE(all.ok()) << all.error().message;
    // Three credentials are stored but the listing starts from the type records, so the orphan's x
    // is left out. Within the type, names come in order: home, then work.
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].name, "home");
    EXPECT_EQ((*all)[0].kind, Kind::static_);
    EXPECT_EQ((*all)[1].name, "work");
    EXPECT_EQ((*all)[1].kind, Kind::totp);

    EXPECT_TRUE(list_credentials(vault, "empty")->empty());
    // A type without a map lists as empty, the same as a type whose map is empty.
    EXPECT_TRUE(list_credentials(vault, "nomap")->empty());
    EXPECT_EQ(list_credentials(vault, " mail ")->size(), 2u);
    // Asking for the orphan type by name is an error, even though a credential is stored under it.
    EXPECT_EQ(message_of(list_credentials(vault, "orphan")), "Credential type \"orphan\" not found");

    const std::string home = base::json::to_std(base::json::write_compact(credential_summary_to_json((*all)[0])));
    // Unset HTTP settings and template are left out of the object, not written as null.
    EXPECT_EQ(home, "{\"attributes\":{},\"description\":\"\",\"kind\":\"static\",\"name\":\"home\",\"type\":\"mail\","
                    "\"updatedAt\":\"" + (*all)[0].updated_at + "\"}");
    const std::string work = base::json::to_std(base::json::write_compact(credential_summary_to_json((*all)[1])));
    EXPECT_NE(work.find("\"http\":{\"allowed_hosts\":[\"h\"],"), std::string::npos) << work;
    EXPECT_NE(work.find("\"kind\":\"totp\""), std::string::npos);
    EXPECT_NE(work.find("\"template\":\"t\""), std::string::npos);
    // "v" is the stored secret value. Searching with its quotes avoids hits on a v inside other
    // words.
    EXPECT_EQ(work.find("\"v\""), std::string::npos);
}


// The list's text written from the document is the text of the summaries' JSON forms, byte
// for byte, for every shape a summary can take; text that is not UTF-8 is written as the JSON
// type writes it.
TEST_F(Credentials, TheWrittenListIsTheTextOfTheSummaries) {
    put("mail", "work", "v");
    put("mail", "home", "v");
    put("web", "site", "v");
    ASSERT_TRUE(create_type(vault, "empty", std::nullopt).ok());
    VaultData data = stored();
    CredentialRecord& work = data.credentials["mail"]["work"];
    work.kind = Kind::oauth2;
    // Mixes characters that are escaped with ones that are not: quote, backslash, control
    // characters, DEL, and UTF-8 sequences of three and four bytes. The NUL needs its own
    // std::string, because inside the literal it would end the text.
    work.description = "quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " \x7f \xE4\xB8\xAD \xF0\x9F\x94\x91";
    // Given out of order, with "a" a prefix of "a-b" and one key beyond ASCII, so that the order
    // of members is compared as well as their escaping.
    work.attributes = {{"z", "last"}, {"a-b", "2"}, {"a", "1"}, {"\xC3\xA9", "\n"}};
    work.template_id = "github";
    // Fills inject rule, hosts and test request completely, with quotes inside some values.
    work.http = HttpConfig{InjectRule{TextMap{{"X-Key", "{{value}}"}, {"Authorization", "Bearer {{value}}"}},
                                      TextMap{{"key", "{{value}}"}}, BasicAuth{"user\"1", "{{value}}"}},
                           {"api.example.com", "*.example.org"}, true,
                           TestRequest{"GET", "https://api.example.com/me?a=1&b=\"2\"", TextMap{{"Accept", "*/*"}},
                                       TextMap{{"q", "x"}}}};
    // The opposite case: HTTP settings are present but have no inject rule, no hosts and no test
    // request.
    data.credentials["mail"]["home"].http = HttpConfig{std::nullopt, {}, false, std::nullopt};
    // An inject rule that is present with its three parts unset is different from having no rule,
    // and both writers must treat it alike.
    data.credentials["web"]["site"].http = HttpConfig{InjectRule{std::nullopt, std::nullopt, std::nullopt},
                                                      {"h"}, false, TestRequest{"POST", "u", std::nullopt, std::nullopt}};
    data.credentials["orphan"]["x"].value = "v";
    store(data);

    // Builds the reference text by the other route: summaries, their JSON forms, one array, then
    // the compact writer.
    const auto tree_text = [&](const std::optional<std::string_view>& type) {
        auto summaries = list_credentials(vault, type);
        EXPECT_TRUE(summaries.ok());
        base::json::Json list = base::json::Json::array();
        for (const CredentialSummary& summary : *summaries)
            list.push_back(credential_summary_to_json(summary));
        return base::json::to_std(base::json::write_compact(list));
    };
    // Covers all types together, one with two credentials, one whose name needs trimming and one
    // with no credentials.
    for (const std::optional<std::string_view> type :
         {std::optional<std::string_view>(), std::optional<std::string_view>("mail"),
          std::optional<std::string_view>(" web "), std::optional<std::string_view>("empty")}) {
        auto written = list_credentials_json(vault, type);
        ASSERT_TRUE(written.ok()) << written.error().message;
        EXPECT_EQ(std::string(written->view()), tree_text(type)) << type.value_or("(all)");
    }
    EXPECT_EQ(message_of(list_credentials_json(vault, "orphan")), "Credential type \"orphan\" not found");
    EXPECT_TRUE(message_of(list_credentials_json(vault, "Bad")).starts_with("Invalid credential type"));

    // Text that is not UTF-8 (which no read document holds) is left to the JSON type's writer.
    data.credentials["mail"]["home"].description = "cut \xE4\xB8";
    base::SecretBuffer out;
    const std::vector<std::string> types{"mail"};
    // home's description ends after two bytes of a three-byte character. The direct writer reports
    // false instead of writing such text.
    EXPECT_FALSE(write_credential_summaries(data, types, out));
    // Nothing half written stays in the buffer, so the list can be written into it by other means.
    EXPECT_EQ(out.size(), 0u);
}
TEST_F(Credentials, ASnapshotAnswersItsOwnCredentialFromMemoryOnly) {
    put("mail", "work", "approved");
    put("mail", "home", "other");
    auto snapshot = snapshot_credential(vault, "mail", " work");
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
    ASSERT_TRUE(snapshot->approved_snapshot.has_value());
    EXPECT_EQ(snapshot->approved_snapshot->name, "work");

    // Changes the stored value after the snapshot was taken; the snapshot must go on answering the
    // old one.
    put("mail", "work", "changed", true);
    auto answered = get_credential(*snapshot, "mail", "work");
    ASSERT_TRUE(answered.ok()) << answered.error().message;
    EXPECT_EQ(answered->record.value.view(), "approved");
    // home exists in the files, so this shows that a snapshot refuses other names instead of
    // falling back to the vault.
    EXPECT_EQ(message_of(get_credential(*snapshot, "mail", "home")), "The approved credential snapshot is unavailable");
    // Every other operation uses the files, like the handle it was made from.
    EXPECT_EQ(list_credentials(*snapshot, "mail")->size(), 2u);
    // A snapshot of an absent credential fails with the same text as a plain lookup.
    EXPECT_EQ(message_of(snapshot_credential(vault, "mail", "none")), "Credential \"mail/none\" not found");

    // Relocking the origin empties the shared slots: the snapshot is locked too.
    relock_vault(vault);
    EXPECT_EQ(message_of(get_credential(*snapshot, "mail", "work")), "The approved credential snapshot is unavailable");
}

TEST_F(Credentials, ASnapshotIsUnavailableAfterItsOriginIsRelocked) {
    // A key without metadata (a legacy key file) over a vault.enc without metadata: the key
    // check agrees, and the empty slot alone decides.
    TempDir legacy;
    Vault origin = open_vault(legacy.path(), 0x42, std::nullopt);
    CredentialWrite w;
    w.type = "mail";
    w.name = "work";
    w.value = "approved";
    ASSERT_TRUE(set_credential(origin, w).ok());
    auto snapshot = snapshot_credential(origin, "mail", "work");
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
    // The lookup works before the relock, so the failure below can come only from the relock.
    ASSERT_TRUE(get_credential(*snapshot, "mail", "work").ok());
    relock_vault(origin);
    EXPECT_EQ(message_of(get_credential(*snapshot, "mail", "work")), "The approved credential snapshot is unavailable");
}

TEST_F(Credentials, ASnapshotStopsWhenTheVaultKeyChanges) {
    put("mail", "work", "approved");
    auto snapshot = snapshot_credential(vault, "mail", "work");
    ASSERT_TRUE(snapshot.ok());
    // The snapshot still has its credential in memory, yet the lookup compares its key with the
    // vault on disk. The new vault is empty, and the message is still about the key, so the key
    // check comes first.
    write_sealed_vault(tmp.path(), VaultData{}, 0x66, valid_metadata(KeyProvider::windows_hello));
    EXPECT_EQ(message_of(get_credential(*snapshot, "mail", "work")), "Vault key has changed; start a new session");
}

TEST_F(Credentials, FailedWritesLeaveTheVaultUnchangedAndTheLockFree) {
    put("mail", "work", "v");
    const std::string before = file();
    // The type still holds work, so this fails after the vault has been read.
    EXPECT_FALSE(delete_type(vault, "mail").ok());
    EXPECT_FALSE(delete_credential(vault, "mail", "none").ok());
    EXPECT_EQ(file(), before);
    // The write lock shows as a file in the data directory. Failed operations have to remove it
    // just as successful ones do.
    EXPECT_FALSE(std::filesystem::exists(tmp / ".lock"));

    // Same key and directory, but the last argument makes the handle read-only.
    Vault read_only = open_vault(tmp.path(), 0x42, valid_metadata(KeyProvider::software_key), true);
    EXPECT_TRUE(message_of(create_type(read_only, "web", std::nullopt)).starts_with("Recovery-passphrase access"));
    EXPECT_EQ(file(), before);
    EXPECT_FALSE(std::filesystem::exists(tmp / ".lock"));
    // Reading through the same handle still works, so only writing is refused.
    EXPECT_TRUE(get_credential(read_only, "mail", "work").ok());
}

TEST_F(Credentials, TwoProcessesSettingCredentialsLoseNoUpdate) {
    // Each child reports through its return code, and the parent checks the two codes together.
    const auto codes = run_children_together(2, [&](int child) {
        // A handle per child, so the two share nothing but the files and have to coordinate
        // through the lock there.
        const Vault own = open_vault(tmp.path());
        for (int i = 0; i < 50; ++i) {
            CredentialWrite w;
            w.type = "mail";
            // Child and counter make each name unique, for example c1-0 to c1-49 for child 1. With
            // overwrite off, a repeated name would be refused.
            w.name = std::string("c").append(std::to_string(child)).append("-").append(std::to_string(i));
            w.value = "v";
            if (!set_credential(own, w).ok())
                return 1;
        }
        return 0;
    });
    EXPECT_EQ(codes, (std::vector<int>{0, 0}));
    // 2 children times 50 writes. If the lock did not span load, change and save, one child could
    // save over the other's additions and the count would fall short.
    EXPECT_EQ(list_credentials(vault, "mail")->size(), 100u);
}

// Reuses the fixture's helpers under a suite name of its own.
class UpdateCredentialHttp : public Credentials {};

TEST_F(UpdateCredentialHttp, StoresTheDecisionAndRefreshesUpdatedAt) {
    put("mail", "work", "v");
    const std::string set_at = stored().credentials["mail"]["work"].updated_at;
    HttpConfig config;
    config.allowed_hosts = {"api.example.com"};
    // emplace creates the optional inject rule before its headers are set; reaching through an
    // empty optional would be undefined.
    config.inject.emplace().headers = TextMap{{"X-Key", "{{value}}"}};
    std::vector<std::optional<HttpConfig>> seen;
    // Makes a decision callback that records the settings it was shown and answers with next. next
    // is captured by copy because the parameter is gone once decide returns; seen is captured by
    // reference so both updates add to one list.
    const auto decide = [&](std::optional<HttpConfig> next) {
        return [&seen, next](const std::optional<HttpConfig>& current) {
            seen.push_back(current);
            return next;
        };
    };
    const auto updated = update_credential_http(vault, " mail", "work ", decide(config));
    ASSERT_TRUE(updated.ok()) << updated.error().message;
    EXPECT_EQ(updated->type, "mail");
    EXPECT_EQ(updated->name, "work");
    VaultData data = stored();
    EXPECT_EQ(data.credentials["mail"]["work"].http, config);
    // Only the HTTP settings change; the secret value stays as it was.
    EXPECT_EQ(data.credentials["mail"]["work"].value.view(), "v");
    // At least as late, not strictly later, because both writes may fall within one millisecond.
    // The timestamps have a fixed layout, so comparing text compares times.
    EXPECT_GE(data.credentials["mail"]["work"].updated_at, set_at);

    // An empty decision removes the stored settings; it does not mean leaving them alone.
    ASSERT_TRUE(update_credential_http(vault, "mail", "work", decide(std::nullopt)).ok());
    EXPECT_EQ(stored().credentials["mail"]["work"].http, std::nullopt);
    // One call of the decision for each update, so it is not run a second time.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::nullopt);
    EXPECT_EQ(seen[1], config) << "the decision sees what is stored";
}

TEST_F(UpdateCredentialHttp, FailuresWriteNothingAndReleaseTheLock) {
    put("mail", "work", "v");
    const std::string before = file();
    // Fails the test if it is ever called: names and existence must be settled before the caller
    // is asked to decide. The return only satisfies the signature.
    const auto never = [](const std::optional<HttpConfig>&) -> std::optional<HttpConfig> {
        ADD_FAILURE() << "decided without a credential";
        return std::nullopt;
    };
    EXPECT_EQ(message_of(update_credential_http(vault, "mail", "home", never)), "Credential \"mail/home\" not found");
    EXPECT_EQ(message_of(update_credential_http(vault, "web", "home", never)), "Credential type \"web\" not found");
    EXPECT_TRUE(message_of(update_credential_http(vault, "Mail", "home", never)).starts_with("Invalid credential type"));
    // The credential exists and the decision is acceptable, so the read-only handle is the only
    // reason to refuse.
    Vault read_only = open_vault(tmp.path(), 0x42, valid_metadata(KeyProvider::software_key), true);
    EXPECT_TRUE(message_of(update_credential_http(read_only, "mail", "work", [](const auto&) {
                    return std::optional<HttpConfig>();
                })).starts_with("Recovery-passphrase access"));
    // One check after all four failures: none of them saved anything, and the lock file is gone.
    EXPECT_EQ(file(), before);
    EXPECT_FALSE(std::filesystem::exists(tmp / ".lock"));
}

}  // namespace
}  // namespace ct::vault
