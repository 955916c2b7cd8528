// Installing standing grants into a real approvals database.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ct-records/grant.hpp"
#include "ct-remote/grants/grants.hpp"
#include "store_fixture.hpp"

namespace ct::remote {
namespace {

using store::SqlValue;
using store::testing::Json;
using store::testing::code_of;
using store::testing::json_of;

// Adjacent raw literals join into one JSON text, so each break has to fall between members and
// keep its comma. The scope leaves out methods, paths and agent, which lets the first test look
// for NULL in those columns.
const std::string kInstalledGrant =
    R"({"kind":"grant","jti":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","iss":"dev-a","iss_alg":"ES256","iss_kind":"device",)"
    R"("aud":"dev-b","scope":{"level":"device","credential":"gh/main","hosts":["api.github.com"],"max_tier":"T1"},)"
    R"("budget":{"calls":10,"per":"24h"},"nbf":1718000000,"exp":1718086400,"origin":"settings","sig":"AAAA"})";

// Goes through the real parser, so the tests install what a parsed message would give. ASSERT_*
// needs a function returning void, hence EXPECT_TRUE, with the text in the failure output.
ct::records::Grant grant_of(const std::string& text) {
    auto grant = ct::records::parse_grant_json(text);
    EXPECT_TRUE(grant.ok()) << text;
    return *grant;
}

class GrantInstall : public store::testing::StoreTest {
  protected:
    // SQL parameters bind values, not identifiers, so the column name is spliced into the
    // statement while the jti is bound. Pass only column names written in the tests.
    std::optional<std::string> column(std::string_view name, std::string_view jti) {
        return text("SELECT " + std::string(name) + " FROM grants WHERE jti=?1", {SqlValue(std::string(jti))});
    }
    // Asks SQL itself, which answers 1 or 0, so that NULL is told apart from stored text such as
    // "[]".
    bool is_null(std::string_view name, std::string_view jti) {
        return number("SELECT " + std::string(name) + " IS NULL FROM grants WHERE jti=?1",
                      {SqlValue(std::string(jti))}) == 1;
    }
};

TEST_F(GrantInstall, AGrantIsStoredOnceAndASecondInstallIsAReplay) {
    const auto grant = grant_of(kInstalledGrant);
    const Json authority = json_of(R"({"approval_id":"a1","kind":"decision"})");
    ASSERT_EQ(code_of(insert_grant(store(), grant, authority, "s-1", 1718000100)), "ok");
    // Differs from the first call in authority, session and time, so a replay that overwrote any
    // of the three would show in the columns read below.
    EXPECT_EQ(code_of(insert_grant(store(), grant, json_of(R"({"other":true})"), std::nullopt, 1718000200)), "replay");

    const std::string jti = grant.jti;
    EXPECT_EQ(number("SELECT COUNT(*) FROM grants"), 1);
    EXPECT_EQ(column("iss", jti), "dev-a");
    EXPECT_EQ(column("iss_alg", jti), "ES256");
    EXPECT_EQ(column("aud", jti), "dev-b");
    EXPECT_EQ(column("level", jti), "device");
    EXPECT_EQ(column("max_tier", jti), "T1");
    EXPECT_EQ(column("credential", jti), "gh/main");
    EXPECT_EQ(column("hosts_json", jti), R"(["api.github.com"])");
    EXPECT_TRUE(is_null("methods_json", jti));
    EXPECT_TRUE(is_null("paths_json", jti));
    EXPECT_TRUE(is_null("agent", jti));
    EXPECT_EQ(column("budget_json", jti), R"({"calls":10,"per":"24h"})");
    // Stays NULL although the grant has a budget: installing records the limit in budget_json and
    // no remainder.
    EXPECT_TRUE(is_null("budget_left_json", jti));
    EXPECT_EQ(number("SELECT nbf FROM grants"), 1718000000);
    EXPECT_EQ(number("SELECT exp FROM grants"), 1718086400);
    EXPECT_EQ(column("origin", jti), "settings");
    EXPECT_EQ(column("sig", jti), "AAAA");
    // The time given to the first call, not the 1718000200 of the replay.
    EXPECT_EQ(number("SELECT installed_at FROM grants"), 1718000100);
    EXPECT_EQ(column("object_json", jti), ct::records::to_canonical_json(grant).value());
    // The first install's authority and session stay: a replay changes nothing.
    EXPECT_EQ(column("authority_json", jti), R"({"approval_id":"a1","kind":"decision"})");
    EXPECT_EQ(column("session_id", jti), "s-1");
}

TEST_F(GrantInstall, ARevokedJtiIsRefusedWithoutAnyRowOfIt) {
    const auto grant = grant_of(kInstalledGrant);
    // The revocation is there before any grant with this jti has been stored. Its time, 5, is
    // later than the install time, 1, and the install is refused all the same.
    exec("INSERT INTO revoked_jti (jti, revoked_at) VALUES (?1, 5)", {SqlValue(grant.jti)});
    EXPECT_EQ(code_of(insert_grant(store(), grant, Json::object(), std::nullopt, 1)), "revoked_grant");
    EXPECT_EQ(number("SELECT COUNT(*) FROM grants"), 0);
}

// Each case edits one member of the valid grant and reads back one column. An absent list becomes
// NULL while an empty one stays "[]", and list order is kept: ["/b","/a"] is not sorted.
TEST_F(GrantInstall, StoredFormsOfOptionalMembersTable) {
    struct Case {
        const char* name;
        const char* pointer;  // the member edited
        const char* value;    // its new JSON, or null to remove it
        const char* column;
        std::optional<std::string> stored;  // none: NULL
    };
    const Case cases[] = {
        {"no budget", "/budget", nullptr, "budget_json", std::nullopt},
        {"no budget, no left", "/budget", nullptr, "budget_left_json", std::nullopt},
        {"null budget", "/budget", "null", "budget_json", std::nullopt},
        {"absent hosts", "/scope/hosts", nullptr, "hosts_json", std::nullopt},
        {"empty hosts", "/scope/hosts", "[]", "hosts_json", "[]"},
        {"empty methods", "/scope/methods", "[]", "methods_json", "[]"},
        {"paths", "/scope/paths", R"(["/b","/a"])", "paths_json", R"(["/b","/a"])"},
        {"agent", "/scope/agent", R"("codex")", "agent", "codex"},
        {"no credential", "/scope/credential", nullptr, "credential", std::nullopt},
        {"no end", "/exp", "null", "exp", std::nullopt},
        {"RS256", "/iss_alg", R"("RS256")", "iss_alg", "RS256"},
        {"global level", "/scope/level", R"("global")", "level", "global"},
        {"T2", "/scope/max_tier", R"("T2")", "max_tier", "T2"},
    };
    // Numbers the jtis. All cases share one database, so a repeated jti would end in "replay"
    // instead of "ok".
    int n = 0;
    for (const Case& c : cases) {
        Json value = json_of(kInstalledGrant);
        const Json::json_pointer pointer(c.pointer);
        // A null pointer removes the member, whereas the text "null" sets it to JSON null. For
        // removal, "/scope/hosts" splits into the parent "/scope" and the key "hosts"; "/budget"
        // has the document root as its parent.
        if (c.value)
            value[pointer] = json_of(c.value);
        else
            value[pointer.parent_pointer()].erase(pointer.back());
        const std::string jti = "jti-" + std::to_string(n++);
        value["jti"] = ct::base::json::text(jti);
        const auto grant = grant_of(store::testing::compact(value));
        ASSERT_EQ(code_of(insert_grant(store(), grant, Json::object(), std::nullopt, 7)), "ok") << c.name;
        if (c.stored)
            EXPECT_EQ(column(c.column, jti), *c.stored) << c.name;
        else
            EXPECT_TRUE(is_null(c.column, jti)) << c.name;
    }
}

TEST_F(GrantInstall, ACallerRollbackRemovesTheRow) {
    const auto grant = grant_of(kInstalledGrant);
    {
        // Nothing commits this transaction, so leaving the block rolls it back. The insert must
        // therefore join the caller's transaction and not commit by itself.
        auto tx = store::begin_state_transaction(store(), metadata);
        ASSERT_TRUE(tx.ok());
        ASSERT_EQ(code_of(insert_grant(store(), grant, Json::object(), std::nullopt, 1)), "ok");
        EXPECT_EQ(number("SELECT COUNT(*) FROM grants"), 1);
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM grants"), 0);
    // "ok" and not "replay": the rollback left no trace of the jti.
    EXPECT_EQ(code_of(insert_grant(store(), grant, Json::object(), std::nullopt, 1)), "ok");
}

}  // namespace
}  // namespace ct::remote
