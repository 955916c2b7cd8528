// Listing received grants: the views joined from a real store, and pages built from rows
// within their byte budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-remote/grants/grants.hpp"
#include "ct-remote/grants/grant_match.hpp"
#include "ct-remote/grants/pages.hpp"
#include "grant_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::GrantListParams;

// No check happens here, so a test can pass a limit or cursor that the code under test must
// refuse. A nullopt `after` starts at the first row.
GrantListParams page_params(std::optional<std::string> after, std::uint16_t limit) {
    GrantListParams params;
    params.after = std::move(after);
    params.limit = limit;
    return params;
}

// A row of exactly `bytes` compact bytes, padded through an extra member.
Json row_of_size(const std::string& jti, std::size_t bytes) {
    // `bytes` must be at least the size of the row with an empty pad, because the subtraction
    // below is unsigned and would wrap.
    Json row = Json::object();
    row["jti"] = ct::base::json::text(jti);
    row["iss"] = "dev-phone";
    row["pad"] = "";
    // The frame is the row's size while "pad" is still empty, and each 'x' then adds one byte. For
    // jti "g-1" the frame is 40 bytes, so a row of 100 gets 60 of them.
    const std::size_t frame = ct::base::json::write_compact(row).size();
    row["pad"] = ct::base::json::text(std::string(bytes - frame, 'x'));
    EXPECT_EQ(ct::base::json::write_compact(row).size(), bytes);
    return row;
}

// The ids come back in page order, so comparing them with a list checks the order as well as the
// membership.
std::vector<std::string> page_ids(const Json& page) {
    std::vector<std::string> ids;
    for (const Json& row : page.at("grants"))
        ids.push_back(ct::base::json::to_std(row.at("jti").get_ref<const ct::base::json::String&>()));
    return ids;
}

class GrantPages : public EngineTest {
  protected:
    ct::test::PairingTestDevice& phone = pair("dev-phone");

    // The grant goes straight into the store, past the checks of an installation, with whatever
    // authority object the test passes. The jti is set before signing so that the signature covers
    // it. A failed assertion here ends only this helper, not the test that called it.
    void add(const std::string& jti, const Json& authority = json_of(R"({"kind":"grant","level":"quick"})")) {
        ct::records::Grant grant = phone_grant(phone.id());
        grant.jti = jti;
        grant = phone.sign_grant(std::move(grant), ct::records::ApprovalLevel::quick);
        ASSERT_EQ(code_of(insert_grant(store(), grant, authority, std::nullopt, 1)), "ok");
    }
};

// The row list is empty, so the parameters alone decide the result: a limit from 1 to 100, and a
// cursor of at most 256 bytes without control characters.
TEST(GrantPageParams, LimitsAndCursorsTable) {
    struct Case {
        const char* name;
        std::optional<std::string> after;
        std::uint16_t limit;
        const char* code;
    };
    // U+0085 and U+00A0 are both two bytes starting with C2, yet one is refused and the other
    // accepted. The check therefore has to look at code points; testing the lead byte alone would
    // treat both alike. An empty cursor is accepted, unlike an empty jti at installation.
    const Case cases[] = {
        {"limit 0", std::nullopt, 0, "invalid_page"},
        {"limit 101", std::nullopt, 101, "invalid_page"},
        {"limit 1", std::nullopt, 1, "ok"},
        {"limit 100", std::nullopt, 100, "ok"},
        {"after of 256 bytes", std::string(256, 'a'), 10, "ok"},
        {"after of 257 bytes", std::string(257, 'a'), 10, "invalid_page"},
        {"after with a tab", std::string("a\tb"), 10, "invalid_page"},
        {"after with U+0085", std::string("a\xC2\x85"), 10, "invalid_page"},
        {"after with U+007F", std::string("a\x7F"), 10, "invalid_page"},
        {"after with U+00A0", std::string("a\xC2\xA0"), 10, "ok"},
        {"empty after", std::string(), 10, "ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(code_of(render_grant_page({}, page_params(c.after, c.limit))), c.code) << c.name;
}

// The rows arrive shuffled, so the renderer itself has to sort them. The cursor is the last jti
// shown and is exclusive: "g-2" after the first page, "g-4" after the second, and null after
// "g-5".
TEST(GrantPageRender, FiveRowsPageByPageInJtiOrder) {
    const std::vector<std::string> shuffled{"g-3", "g-1", "g-5", "g-2", "g-4"};
    std::vector<Json> rows;
    for (const auto& jti : shuffled)
        rows.push_back(row_of_size(jti, 100));
    std::optional<std::string> cursor;
    std::vector<std::vector<std::string>> pages;
    // Three pages are expected and four rounds allowed, so a cursor that never becomes null fails
    // the comparison below instead of looping forever.
    for (int i = 0; i < 4; ++i) {
        const auto page = render_grant_page(rows, page_params(cursor, 2));
        ASSERT_TRUE(page.ok()) << code_of(page);
        pages.push_back(page_ids(*page));
        if (page->at("next_cursor").is_null())
            break;
        cursor = ct::base::json::to_std(page->at("next_cursor").get_ref<const ct::base::json::String&>());
    }
    EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"g-1", "g-2"}, {"g-3", "g-4"}, {"g-5"}}));
    // Exactly `limit` rows after the cursor: all of them, and no cursor.
    const auto last = render_grant_page(rows, page_params(std::string("g-3"), 2)).value();
    EXPECT_EQ(page_ids(last), (std::vector<std::string>{"g-4", "g-5"}));
    EXPECT_TRUE(last.at("next_cursor").is_null());
}

// Two separate size rules meet here. A row of up to 40960 bytes stays whole and a larger one is
// replaced by a summary. Rows are then added while they fit the page: 40000 + 8128 = 48128 bytes
// fit, while 48129 push the second row to the next page.
TEST(GrantPageRender, SizeRulesTable) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        std::vector<std::string> ids;
        bool first_summarised;
        // True when a row was left over; the cursor must then name the last row that did fit.
        bool more;
    };
    const Case cases[] = {
        {"40960 bytes whole", {40960}, {"r-0"}, false, false},
        {"40961 bytes summarised", {40961}, {"r-0"}, true, false},
        {"two of 30000", {30000, 30000}, {"r-0"}, false, true},
        {"up to the budget exactly", {40000, 8128}, {"r-0", "r-1"}, false, false},
        {"one byte over the budget", {40000, 8129}, {"r-0"}, false, true},
    };
    for (const Case& c : cases) {
        std::vector<Json> rows;
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            rows.push_back(row_of_size("r-" + std::to_string(i), c.sizes[i]));
        // A limit of 10 is above the row count of these cases, so bytes and not the limit end a
        // page.
        const auto page = render_grant_page(rows, page_params(std::nullopt, 10));
        ASSERT_TRUE(page.ok()) << c.name;
        EXPECT_EQ(page_ids(*page), c.ids) << c.name;
        EXPECT_EQ(page->at("grants").at(0).contains("object_omitted"), c.first_summarised) << c.name;
        EXPECT_EQ(page->at("next_cursor").is_null(), !c.more) << c.name;
        if (c.more) {
            EXPECT_EQ(page->at("next_cursor"), ct::base::json::text(c.ids.back())) << c.name;
        }
    }
}

// The row is far above 40960 bytes, so it is summarised. The whole object is compared, which also
// proves that "pad", the scope's "hosts" and the budget's "bucket" are dropped. Members the row
// lacks, "nbf" and "revoked_at", appear as null.
TEST(GrantPageRender, ASummaryKeepsTheListedMembers) {
    Json row = row_of_size("big", 50000);
    // Long texts are cut: 256 of these 300 characters remain.
    row["aud"] = ct::base::json::text(std::string(300, 'a'));
    // A member of the wrong type does not fail the page; a number where a text belongs becomes an
    // empty text.
    row["origin"] = 7;
    row["exp"] = 99;
    row["scope"] = json_of(R"({"level":"device","max_tier":"T1","hosts":["x"]})");
    row["budget_left"] = json_of(R"({"bucket":1,"calls_left":-1})");
    row["uses_n"] = 4;
    // This is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one, so the summary
    // shows null. The negative calls_left above ends as null too.
    row["last_used_at"] = json_of("18446744073709551615");
    const auto page = render_grant_page({row}, page_params(std::nullopt, 1)).value();
    const Json& summary = page.at("grants").at(0);
    EXPECT_EQ(summary, json_of(R"({"jti":"big","iss":"dev-phone","aud":")" + std::string(256, 'a') +
                               R"(","origin":"","exp":99,"nbf":null,"revoked_at":null,)"
                               R"("scope":{"level":"device","max_tier":"T1"},"budget_left":{"calls_left":null},)"
                               R"("uses_n":4,"last_used_at":null,"object_omitted":true})"));
}

// One bad row fails the whole page instead of being skipped, even beside a good one. In the raw
// literal the \t is a JSON escape, so the parser turns it into a real tab.
TEST(GrantPageRender, RowsWithoutAPrintableJtiFailThePage) {
    for (const char* bad : {R"({"iss":"x"})", R"({"jti":5})", R"({"jti":"a\tb"})"}) {
        std::vector<Json> rows{row_of_size("g-1", 100), json_of(bad)};
        EXPECT_EQ(code_of(render_grant_page(rows, page_params(std::nullopt, 5))), "invalid_grant") << bad;
    }
    // Met only after the walk stopped: not examined.
    std::vector<Json> late{row_of_size("g-1", 100), row_of_size("g-2", 100), json_of(R"({"jti":"g-3\u0001"})")};
    EXPECT_EQ(code_of(render_grant_page(late, page_params(std::nullopt, 1))), "ok");
}

TEST_F(GrantPages, ViewsJoinBudgetRevocationAuthorityAndUses) {
    add("g-a");
    add("g-b");
    add("g-c", json_of(R"({"kind":"approval_decision"})"));
    // An authority object without "kind" is still listed, with a null authority.
    add("g-d", json_of(R"({"level":"quick"})"));
    // The joined states are written by plain SQL, so this test depends on the listing alone and
    // not on the code that revokes or counts uses.
    exec("UPDATE grants SET revoked_at=77 WHERE jti='g-b'");
    exec("UPDATE grants SET budget_left_json='{\"bucket\":0,\"bytes_left\":null,\"calls_left\":3}' WHERE jti='g-a'");
    exec("INSERT INTO grant_use_stats (jti, uses_n, last_used_at) VALUES ('g-a', 2, 1718000050)");

    const auto views = list_grants_page(store(), page_params(std::nullopt, 2));
    ASSERT_TRUE(views.ok()) << code_of(views);
    // The extra view lets the renderer tell a full last page from one with more rows behind it.
    ASSERT_EQ(views->size(), 3u);  // limit + 1
    const Json& a = (*views)[0];
    EXPECT_EQ(a.at("jti"), "g-a");
    EXPECT_EQ(a.at("budget_left"), json_of(R"({"bucket":0,"bytes_left":null,"calls_left":3})"));
    EXPECT_EQ(a.at("uses_n"), 2);
    EXPECT_EQ(a.at("last_used_at"), 1718000050);
    EXPECT_EQ(a.at("authority"), "grant");
    EXPECT_EQ(a.at("ledger"), "installed");
    EXPECT_EQ(a.at("scope").at("credential"), "github/main");
    const Json& b = (*views)[1];
    EXPECT_EQ(b.at("revoked_at"), 77);
    // No use statistics were stored for g-b, so the missing row reads as zero uses and a null
    // time.
    EXPECT_EQ(b.at("uses_n"), 0);
    EXPECT_TRUE(b.at("last_used_at").is_null());
    EXPECT_TRUE(b.at("budget_left").is_null());
    EXPECT_EQ((*views)[2].at("authority"), "approval_decision");

    // The cursor is exclusive, so of the four grants only g-d remains.
    const auto rest = list_grants_page(store(), page_params(std::string("g-c"), 10)).value();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(rest[0].at("authority").is_null());
    // The listing refuses bad parameters itself, with the same code as the renderer.
    EXPECT_EQ(code_of(list_grants_page(store(), page_params(std::nullopt, 0))), "invalid_page");
    EXPECT_EQ(code_of(list_grants_page(store(), page_params(std::string(257, 'a'), 5))), "invalid_page");
}

TEST_F(GrantPages, AStoredRowThatIsNoGrantFailsTheListing) {
    add("g-a");
    struct Case {
        const char* object;
        const char* code;
    };
    const Case cases[] = {
        {"[1]", "invalid_grant"},
        {R"({"jti":5})", "invalid_grant"},
        {"{", "invalid_json"},
    };
    for (const Case& c : cases) {
        // The update has no WHERE clause, which is enough because the table holds one row. It
        // replaces the text of the previous case, so the cases do not build on each other. Text
        // that does not parse and JSON that is no grant give different codes.
        exec("UPDATE grants SET object_json=?1", {SqlValue(std::string(c.object))});
        EXPECT_EQ(code_of(list_grants_page(store(), page_params(std::nullopt, 5))), c.code) << c.object;
    }
}

}  // namespace
}  // namespace ct::remote::store::testing
