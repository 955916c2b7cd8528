// What "dev-a" gave out, as the owner reviews it: the grants it issued with revocation and
// peer usage, and its latest decisions on other devices' requests.
#include "ct-remote/grants/issued_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-remote/grants/grant_issue.hpp"
#include "issuing_peers.hpp"

namespace ct::remote::testing {
namespace {

using ct::test::code_of;

// Builds a ledger of five issued grants on device a and checks the JSON views made from it, page
// by page and grant by grant. The cases write usage reports, revocations and damaged objects
// straight into a's tables and then read through list_issued_grant_objects_page, so they show how
// the separate tables are joined into one view. The last case does the same for the list of recent
// decisions. The fixture is built anew for each test, so changes to the rows do not reach another
// one.
class IssuedViews : public IssuingPeersTest {
  protected:
    // Runs after the base class's constructor, so the peers exist already. googletest's fatal
    // assertions cannot be used in a constructor, hence EXPECT.
    IssuedViews() {
        for (const char* jti : {"g-1", "g-2", "g-3", "g-4", "g-5"}) {
            auto issued = issue_grant(a.runtime(), grant(jti, "*"), {b.record, c.record});
            EXPECT_TRUE(issued.ok()) << code_of(issued);
        }
    }
    // Returns up to limit + 1 views, as the page function does; it does not cut off the extra one.
    std::vector<Json> page(std::optional<std::string> after, std::uint16_t limit) {
        ct::records::GrantListParams params;
        params.after = std::move(after);
        params.limit = limit;
        auto views = list_issued_grant_objects_page(a.runtime(), params);
        EXPECT_TRUE(views.ok()) << code_of(views);
        return views ? *views : std::vector<Json>{};
    }
    Json view_of(const std::string& jti) {
        for (Json& view : page(std::nullopt, 100))
            if (view.at("jti") == ct::base::json::text(jti))
                return view;
        // The null returned here makes the caller's at() throw, so a missing view ends the test
        // instead of passing unnoticed.
        ADD_FAILURE() << "no view of " << jti;
        return nullptr;
    }
    static std::vector<std::string> jtis(const std::vector<Json>& views) {
        std::vector<std::string> out;
        for (const Json& view : views)
            out.emplace_back(view.at("jti").get<ct::base::json::String>());
        return out;
    }
    // last_used_at is set 5 s before the fetch, so a snapshot fetched at kIssueNow + 20 must show
    // kIssueNow + 15 in the view.
    static Json usage(std::int64_t uses, std::int64_t fetched, const char* device) {
        return Json{{"budget_left", nullptr}, {"uses_n", uses},       {"last_used_at", fetched - 5},
                    {"revoked_at", nullptr},  {"fetched_at", fetched}, {"device_id", device}};
    }
    // Stores fetched_at twice, in the snapshot and in its own column, from the same number so that
    // they cannot disagree. The text goes into the SQL unescaped, so a snapshot must not contain a
    // single quote.
    void report(const char* jti, const char* peer, const Json& snapshot) {
        a.exec(std::string("INSERT INTO issued_grant_usage VALUES('") + jti + "','" + peer + "','" +
               ct::base::json::to_std(ct::base::json::write_compact(snapshot)) + "'," +
               std::to_string(snapshot.at("fetched_at").get<std::int64_t>()) + ")");
    }
};

// The extra row tells a caller that another page follows: a limit of 3 gives four views. `after`
// is exclusive, so after g-2 the page starts at g-3, and after the last jti it is empty.
TEST_F(IssuedViews, PagesComeInJtiOrderWithOneRowMore) {
    EXPECT_EQ(jtis(page(std::nullopt, 3)), (std::vector<std::string>{"g-1", "g-2", "g-3", "g-4"}));
    EXPECT_EQ(jtis(page("g-2", 2)), (std::vector<std::string>{"g-3", "g-4", "g-5"}));
    EXPECT_TRUE(page("g-5", 10).empty());
}

TEST_F(IssuedViews, EachViewCarriesItsLedgerRevocationAndUsage) {
    // The older report is inserted first, so the view cannot pass by taking the first row it
    // finds.
    report("g-2", "dev-c", usage(1, kIssueNow + 10, "dev-c"));
    report("g-2", "dev-b", usage(4, kIssueNow + 20, "dev-b"));
    // A revocation row with NULL in its last column is still pending; g-4 has a value there and a
    // revoked_at in its object, so it counts as done.
    a.exec("INSERT INTO issued_grant_revocations VALUES('g-3',1,NULL)");
    a.exec("INSERT INTO issued_grant_revocations VALUES('g-4',1,2)");
    a.exec("UPDATE issued_grant_objects SET revoked_at=2 WHERE jti='g-4'");
    const std::string object = a.texts("SELECT object_json FROM issued_grant_objects WHERE jti='g-1'").front();

    const Json never = view_of("g-1");
    Json stored = ct::records::parse_json_strict(object).value();
    // Everything in the stored object must reach the view unchanged. revoked_at is left out here
    // and checked by itself below.
    for (const auto& [name, value] : stored.items()) {
        if (name != "revoked_at") {
            EXPECT_EQ(never.at(name), value) << name;
        }
    }
    EXPECT_EQ(never.at("ledger"), "issued");
    EXPECT_EQ(never.at("issued_at"), kIssueNow);
    EXPECT_TRUE(never.at("revoked_at").is_null());
    EXPECT_EQ(never.at("revocation_pending"), false);
    EXPECT_FALSE(never.contains("authority"));
    EXPECT_TRUE(never.at("usage").is_null());
    EXPECT_EQ(never.at("usage_status"), "not_fetched");
    for (const char* name : {"budget_left", "uses_n", "last_used_at"})
        EXPECT_TRUE(never.at(name).is_null()) << name;
    EXPECT_EQ(never.at("usage_by_device"), Json::array());

    const Json used = view_of("g-2");
    EXPECT_EQ(used.at("usage"), usage(4, kIssueNow + 20, "dev-b"));
    EXPECT_EQ(used.at("usage_status"), "snapshot");
    // The numbers come from the latest report, not from a sum over the devices, which would be 4 +
    // 1 = 5.
    EXPECT_EQ(used.at("uses_n"), 4);
    EXPECT_EQ(used.at("last_used_at"), kIssueNow + 15);
    EXPECT_TRUE(used.at("budget_left").is_null());
    EXPECT_EQ(used.at("usage_by_device"),
              Json::array({usage(4, kIssueNow + 20, "dev-b"), usage(1, kIssueNow + 10, "dev-c")}));

    const Json pending = view_of("g-3");
    EXPECT_EQ(pending.at("revocation_pending"), true);
    EXPECT_TRUE(pending.at("revoked_at").is_null());
    const Json revoked = view_of("g-4");
    EXPECT_EQ(revoked.at("revocation_pending"), false);
    EXPECT_EQ(revoked.at("revoked_at"), 2);
}

// Two conditions must both hold: the signature is empty and the origin starts with `approval:`.
// The prefix with nothing after it is enough, while `approval` without the colon is one character
// short.
TEST_F(IssuedViews, OnlyAnUnsignedGrantAdoptedFromAnApprovalNamesItsAuthority) {
    struct Case {
        const char* name;
        const char* sig;
        const char* origin;
        bool authority;
    };
    const std::vector<Case> cases = {
        {"unsigned, from an approval", "", "approval:01JAPPROVAL", true},
        {"signed, from an approval", "c2ln", "approval:01JAPPROVAL", false},
        {"unsigned, the prefix alone", "", "approval:", true},
        {"unsigned, shorter than the prefix", "", "approval", false},
        {"unsigned, from settings", "", "settings", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Sets both members on every row, so nothing of the previous row remains in g-5.
        a.exec(std::string("UPDATE issued_grant_objects SET object_json=json_set(object_json,'$.sig','") + k.sig +
               "','$.origin','" + k.origin + "') WHERE jti='g-5'");
        const Json view = view_of("g-5");
        EXPECT_EQ(view.contains("authority"), k.authority);
        if (k.authority) {
            EXPECT_EQ(view.at("authority"), "approval_decision");
        }
    }
}

TEST_F(IssuedViews, BadParametersAndBadRowsAreRefused) {
    // Limits of 0 and 101 lie just outside what is accepted, since view_of uses 100. The cursors
    // fail for a control character and for a length of 257.
    for (const auto& [after, limit] : std::vector<std::pair<std::optional<std::string>, std::uint16_t>>{
             {std::nullopt, 0}, {std::nullopt, 101}, {std::string("g\x01"), 5}, {std::string(257, 'g'), 5}}) {
        ct::records::GrantListParams params;
        params.after = after;
        params.limit = limit;
        EXPECT_EQ(code_of(list_issued_grant_objects_page(a.runtime(), params)), "invalid_page");
    }
    ct::records::GrantListParams params;
    params.limit = 10;
    // Changes the object and not the jti column, so the next UPDATE still finds the row. The limit
    // of 10 covers all five grants, and the one bad object makes the whole page fail instead of
    // being left out.
    a.exec("UPDATE issued_grant_objects SET object_json=json_set(object_json,'$.jti',7) WHERE jti='g-3'");
    EXPECT_EQ(code_of(list_issued_grant_objects_page(a.runtime(), params)), "invalid_grant");
    // The same member twice: a lenient parser would keep one of them, the strict one refuses the
    // text.
    a.exec("UPDATE issued_grant_objects SET object_json='{\"jti\":\"g-3\",\"jti\":\"g-3\"}' WHERE jti='g-3'");
    EXPECT_EQ(code_of(list_issued_grant_objects_page(a.runtime(), params)), "invalid_json");
}

TEST_F(IssuedViews, TheRecentDecisionsAreTheNewest200WithTheirHistory) {
    // Integer division gives neighbours the same time: 249/2 and 248/2 are both 124, so both rows
    // get 1124, while 250 gets 1125. Odd numbers are allowed and even ones denied.
    a.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250) "
           "INSERT INTO issued_approvals SELECT printf('ap-%03d',i),'dev-b','use','d',"
           "CASE WHEN i%2 THEN 'allow' ELSE 'deny' END,'quick',NULL,1000+i/2,printf('summary %d',i) FROM n");
    // Inserting in id order makes the history number equal to the number in the id, as 249 shows
    // below. ap-250 is left out to show a decision without history, whose decision_seq is null.
    a.exec("INSERT INTO approval_history(approval_id) SELECT approval_id FROM issued_approvals "
           "WHERE approval_id<>'ap-250' ORDER BY approval_id");
    auto recent = list_recent_issued_approvals(a.runtime());
    ASSERT_TRUE(recent.ok()) << code_of(recent);
    ASSERT_EQ(recent->size(), kRecentIssuedApprovals);
    // ap-249 and ap-248 share issued_at 1124: the greater id comes first.
    EXPECT_EQ(recent->at(0), (Json{{"approval_id", "ap-250"}, {"decision", "deny"}, {"summary", "summary 250"},
                                   {"issued_at", 1125}, {"decision_seq", nullptr}}));
    EXPECT_EQ(recent->at(1).at("approval_id"), "ap-249");
    EXPECT_EQ(recent->at(2).at("approval_id"), "ap-248");
    EXPECT_EQ(recent->at(1).at("issued_at"), recent->at(2).at("issued_at"));
    EXPECT_EQ(recent->at(1).at("decision_seq"), 249);
    // The newest 200 of 250 end at 250 - 200 + 1 = 51. ap-051 and ap-050 share issued_at 1025, so
    // the order by id also decides which of them makes the list.
    EXPECT_EQ(recent->back().at("approval_id"), "ap-051");
}

}  // namespace
}  // namespace ct::remote::testing
