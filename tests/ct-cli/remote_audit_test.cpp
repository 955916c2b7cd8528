// The cross-device audit: the comparison on fixtures of entries, and the collection against a
// stand-in helper that answers this device's pages and the other devices' query directives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-cli/remote/audit.hpp"
#include "ct-cli/remote/audit_compare.hpp"
#include "remote_stand_in.hpp"

namespace ct::cli {
namespace {

using base::json::Json;
using testing::EnglishTexts;
using testing::failure;
using testing::ScriptedEnvironment;
using testing::ScriptedHelper;
using testing::success;

const std::string kHash(64, 'a');

std::vector<Json> entries_of(const std::string& json_array) { return Json::parse(json_array).get<std::vector<Json>>(); }

std::string finding_text(const AuditFinding& f) {
    std::string out = f.problem + " " + f.kind + "/" + f.id + "/" + f.issuer + "/" + f.receiver;
    for (const std::string& field : f.fields)
        out += " " + field;
    return out;
}

std::vector<std::string> findings_of(const AuditComparison& comparison) {
    std::vector<std::string> out;
    for (const AuditFinding& finding : comparison.findings)
        out.push_back(finding_text(finding));
    return out;
}

class RemoteAudit : public EnglishTexts {};

TEST_F(RemoteAudit, TheComparisonPairsIssuedAndReceivedRecords) {
    struct Case {
        const char* name;
        std::string a;  // device A's entries
        std::string b;  // device B's entries
        std::string c;  // device C's entries
        std::uint64_t matched;
        std::vector<std::string> findings;
    };
    const std::string issued = R"({"op":"grant_issued","jti":"g1","aud":"B","max_tier":2,"grant_hash":"h"})";
    const std::string installed = R"({"op":"grant_installed","jti":"g1","iss":"A","max_tier":2,"grant_hash":"h"})";
    for (const Case& c : std::vector<Case>{
             {"a matched grant", "[" + issued + "]", "[" + installed + "]", "[]", 1, {}},
             {"another hash", "[" + issued + "]",
              R"([{"op":"grant_installed","jti":"g1","iss":"A","max_tier":2,"grant_hash":"x"}])", "[]", 0,
              {"field_mismatch grant/g1/A/B grant_hash"}},
             {"a tier missing from both", R"([{"op":"grant_issued","jti":"g1","aud":"B","grant_hash":"h"}])",
              R"([{"op":"grant_installed","jti":"g1","iss":"A","grant_hash":"h"}])", "[]", 0,
              {"field_mismatch grant/g1/A/B max_tier"}},
             {"both fields differ", R"([{"op":"grant_issued","jti":"g1","aud":"B","max_tier":1,"grant_hash":"h"}])",
              R"([{"op":"grant_installed","jti":"g1","iss":"A","max_tier":2,"grant_hash":"x"}])", "[]", 0,
              {"field_mismatch grant/g1/A/B max_tier grant_hash"}},
             {"only the issuer's", "[" + issued + "]", "[]", "[]", 0, {"missing_receiver_record grant/g1/A/B"}},
             {"only the receiver's", "[]", "[" + installed + "]", "[]", 0, {"missing_issuer_record grant/g1/A/B"}},
             {"the issuer's twice", "[" + issued + "," + issued + "]", "[" + installed + "]", "[]", 0,
              {"duplicate_record grant/g1/A/B"}},
             {"to every device without recipients", R"([{"op":"grant_issued","jti":"g1","aud":"*","max_tier":2,"grant_hash":"h"}])",
              "[" + installed + "]", "[" + installed + "]", 2, {"missing_binding grant/g1/A/"}},
             {"to every device with recipients",
              R"([{"op":"grant_issued","jti":"g1","aud":"*","recipients":["B",7],"max_tier":2,"grant_hash":"h"}])", "[]",
              "[" + installed + "]", 1, {"missing_receiver_record grant/g1/A/B"}},
             {"audit queries and grants from approvals are not compared",
              R"([{"op":"directive_issued","id":"d1","peer":"B","directive_op":"query_audit"},)"
              R"({"op":"grant_installed","jti":"g9","iss":"B","approval_id":null}])",
              R"([{"op":"directive_applied","id":"d2","iss":"A","directive_op":"query_audit"},{"op":"other"},{"op":7}])",
              "[]", 0, {}},
             {"an approval decided on B for A",
              R"([{"op":"remote_approval_accepted","approval_id":"p1","approver_device":"B","digest":1,)"
              R"("approval_level":"x","decision":"allow","decision_hash":"d"}])",
              R"([{"op":"remote_approval_issued","approval_id":"p1","peer":"A","digest":1,"approval_level":"x",)"
              R"("decision":"allow","decision_hash":"d"}])",
              "[]", 1, {}},
             {"an integer digest against a float",
              R"([{"op":"remote_approval_denied","approval_id":"p1","approver_device":"B","digest":1,)"
              R"("approval_level":"x","decision":"deny","decision_hash":"d"}])",
              R"([{"op":"remote_approval_issued","approval_id":"p1","peer":"A","digest":1.0,"approval_level":"x",)"
              R"("decision":"deny","decision_hash":"d"}])",
              "[]", 0, {"field_mismatch approval/p1/B/A digest"}},
             {"a matched directive and objects equal in any order",
              R"([{"op":"directive_issued","id":"d1","peer":"B","directive_op":"lock","directive_hash":{"a":1,"b":2}}])",
              R"([{"op":"directive_applied","id":"d1","iss":"A","directive_op":"lock","directive_hash":{"b":2,"a":1}}])",
              "[]", 1, {}},
             {"approval findings first",
              "[" + issued + R"(,{"op":"directive_issued","id":"d1","peer":"B","directive_op":"lock"},)"
              R"({"op":"remote_approval_issued","approval_id":"p1","peer":"B"}])",
              "[]", "[]", 0,
              {"missing_receiver_record approval/p1/A/B", "missing_receiver_record directive/d1/A/B",
               "missing_receiver_record grant/g1/A/B"}},
         }) {
        SCOPED_TRACE(c.name);
        const std::vector<DeviceAuditEntries> devices = {
            {"A", entries_of(c.a)}, {"B", entries_of(c.b)}, {"C", entries_of(c.c)}};
        const AuditComparison comparison = compare_remote_audit(devices);
        EXPECT_EQ(comparison.matched, c.matched);
        EXPECT_EQ(findings_of(comparison), c.findings);
    }
}

// A page as the helper reads it; entries are [audit_seq, ts_unix] pairs written as objects.
std::string page_json(std::string_view device, const std::string& entries, std::uint64_t through,
                      std::string_view next_cursor = "null", std::string_view extra = "",
                      std::string_view hash = kHash) {
    return R"({"account_id":"acct","device_id":")" + std::string(device) + R"(","entries":)" + entries +
           R"(,"through":)" + std::to_string(through) + R"(,"next_cursor":)" + std::string(next_cursor) +
           R"(,"head":{"seq":)" + std::to_string(through) + R"(,"hash":")" + std::string(hash) +
           R"("},"checkpoint":"encrypted_store","history_complete":true)" + std::string(extra) + "}";
}

std::string query_answer(const std::string& page) {
    return R"({"result":{"id":"q","ok":true,"error":null,"state":)" + page + "}}";
}

std::string audit_entry(std::uint64_t seq, std::string_view rest = "") {
    return R"({"audit_seq":)" + std::to_string(seq) + R"(,"ts_unix":1700000000)" + std::string(rest) + "}";
}

class RemoteAuditRun : public EnglishTexts {
  protected:
    RemoteOutcome<RemoteSuccess> run(const std::vector<std::string>& words) { return scripted_.run(words); }
    void this_device(const std::string& entries = "[]", std::uint64_t through = 0) {
        helper_.result("remote.audit.list", page_json("A", entries, through));
    }
    void devices(const std::vector<std::string>& records) {
        helper_.result("remote.devices.list", testing::devices_json(records));
    }

    ScriptedHelper helper_;
    ScriptedEnvironment scripted_{helper_};
};

TEST_F(RemoteAuditRun, EveryDeviceIsQueriedAndTheSnapshotsCompared) {
    this_device("[" + audit_entry(1, R"(,"op":"grant_issued","jti":"g1","aud":"B","max_tier":1,"grant_hash":"h")") + "]", 1);
    devices({testing::device_json("A", "this"), testing::device_json("B", "phone")});
    helper_.result("remote.directive.issue",
                   query_answer(page_json(
                       "B", "[" + audit_entry(3, R"(,"op":"grant_installed","jti":"g1","iss":"A","max_tier":1,"grant_hash":"h")") + "]",
                       3)));
    const Report report = success<Report>(run({"audit", "--remote"}));
    EXPECT_TRUE(report.consistent());
    EXPECT_EQ(report.comparison.matched, 1U);
    ASSERT_EQ(report.endpoints.size(), 2U);
    EXPECT_EQ(report.endpoints[0].device_id, "A");
    EXPECT_EQ(report.endpoints[1].device_id, "B");
    EXPECT_EQ(report.endpoints[1].entries, 1U);
    EXPECT_EQ(report.endpoints[1].head.seq, 3U);
    const auto sent = nlohmann::json::parse(helper_.params_of("remote.directive.issue").at(0));
    EXPECT_EQ(sent["aud"], "B");
    EXPECT_EQ(sent["op"], "query_audit");
    EXPECT_EQ(sent["args"], (nlohmann::json{{"after", 0}, {"limit", 200}, {"since", 0}}));
}

TEST_F(RemoteAuditRun, RevokedDevicesAreNeverQueriedAndCannotBeSelected) {
    this_device();
    devices({testing::device_json("B", "phone", R"("execute")", R"(,"revoked":true)"),
             testing::device_json("C", "tablet", R"("execute")", R"(,"revoked":"yes")")});
    helper_.result("remote.directive.issue", query_answer(page_json("C", "[]", 0)));
    const Report report = success<Report>(run({"audit", "--remote"}));
    ASSERT_EQ(report.unavailable.size(), 1U);
    EXPECT_EQ(report.unavailable[0].device_id, "B");
    EXPECT_EQ(report.unavailable[0].reason, "revoked_device");
    EXPECT_FALSE(report.consistent());
    const auto sent = helper_.params_of("remote.directive.issue");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(nlohmann::json::parse(sent[0])["aud"], "C");

    this_device();
    devices({testing::device_json("B", "phone", R"("execute")", R"(,"revoked":true)")});
    EXPECT_EQ(failure(run({"audit", "--remote", "--device", "B"})).code, "unknown_device");
}

TEST_F(RemoteAuditRun, PagesThatBreakTheRulesMakeTheirDeviceUnavailable) {
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        std::string reason;
    };
    const std::string two = "[" + audit_entry(1) + "," + audit_entry(2) + "]";
    for (const Case& c : std::vector<Case>{
             {"a cursor that is not the last entry's", {page_json("B", two, 5, "1")}, "invalid_response"},
             {"a cursor equal to through", {page_json("B", two, 2, "2")}, "invalid_response"},
             {"a cursor on an empty page", {page_json("B", "[]", 5, "3")}, "invalid_response"},
             {"an entry numbered 0 on the first page", {page_json("B", "[" + audit_entry(0) + "]", 5)}, "invalid_response"},
             {"entries out of order", {page_json("B", "[" + audit_entry(2) + "," + audit_entry(2) + "]", 5)}, "invalid_response"},
             {"an entry past through", {page_json("B", "[" + audit_entry(6) + "]", 5)}, "invalid_response"},
             {"a float time", {page_json("B", R"([{"audit_seq":1,"ts_unix":1700000000.0}])", 5)}, "invalid_response"},
             {"a float sequence number", {page_json("B", R"([{"audit_seq":1.0,"ts_unix":1700000000}])", 5)},
              "invalid_response"},
             {"another device's page", {page_json("C", "[]", 0)}, "invalid_response"},
             {"a short head hash", {page_json("B", "[]", 0, "null", "", std::string(63, 'a'))}, "invalid_response"},
             {"a second page with another head hash",
              {page_json("B", "[" + audit_entry(1) + "]", 5, "1"), page_json("B", "[" + audit_entry(2) + "]", 5, "null", "", std::string(64, 'b'))},
              "invalid_response"},
             {"another account", {R"({"account_id":"other","device_id":"B","entries":[],"through":0,"next_cursor":null,)"
                                  R"("head":{"seq":0,"hash":")" + kHash + R"("},"checkpoint":"encrypted_store","history_complete":true})"},
              "account_mismatch"},
         }) {
        SCOPED_TRACE(c.name);
        this_device();
        devices({testing::device_json("B", "phone")});
        for (const std::string& page : c.pages)
            helper_.result("remote.directive.issue", query_answer(page));
        const Report report = success<Report>(run({"audit", "--remote"}));
        ASSERT_EQ(report.unavailable.size(), 1U);
        EXPECT_EQ(report.unavailable[0].device_id, "B");
        EXPECT_EQ(report.unavailable[0].reason, c.reason);
        EXPECT_EQ(report.endpoints.size(), 1U);
    }
}

TEST_F(RemoteAuditRun, PagesAreFollowedByTheirCursorWithTheFirstPagesBound) {
    helper_.result("remote.audit.list", page_json("A", "[" + audit_entry(1) + "]", 4, "1"));
    helper_.result("remote.audit.list", page_json("A", "[" + audit_entry(3) + "]", 4));
    devices({});
    const Report report = success<Report>(run({"audit", "--remote", "--limit", "1"}));
    EXPECT_EQ(report.endpoints.at(0).entries, 2U);
    EXPECT_EQ(helper_.params_of("remote.audit.list"),
              (std::vector<std::string>{R"({"after":0,"limit":1,"since":0})",
                                        R"({"after":1,"limit":1,"since":0,"through":4})"}));
    EXPECT_TRUE(report.consistent());
}

TEST_F(RemoteAuditRun, AFullerPageThanAskedIsAnIncompleteSnapshot) {
    this_device();
    devices({testing::device_json("B", "phone")});
    helper_.result("remote.directive.issue", query_answer(page_json("B", "[" + audit_entry(1) + "," + audit_entry(2) + "]", 2)));
    const Report report = success<Report>(run({"audit", "--remote", "--limit", "1"}));
    ASSERT_EQ(report.unavailable.size(), 1U);
    EXPECT_EQ(report.unavailable[0].reason, "audit_incomplete");

    // This device's own snapshot failing ends the audit.
    helper_.result("remote.audit.list", page_json("A", "[" + audit_entry(1) + "," + audit_entry(2) + "]", 2));
    const CliError error = failure(run({"audit", "--remote", "--limit", "1"}));
    EXPECT_EQ(error.code, "audit_incomplete");
    EXPECT_EQ(error.message, "Audit snapshot exceeded the query bound");
}

TEST_F(RemoteAuditRun, ARefusedQueryIsItsDevicesCode) {
    this_device();
    devices({testing::device_json("B", "phone"), testing::device_json("C", "tablet")});
    helper_.result("remote.directive.issue", R"({"result":{"id":"q","ok":false,"error":"forbidden","state":{}}})");
    helper_.result("remote.directive.issue", R"({"result":{"id":"q","ok":false,"error":null,"state":{}}})");
    const Report report = success<Report>(run({"audit", "--remote"}));
    ASSERT_EQ(report.unavailable.size(), 2U);
    EXPECT_EQ(report.unavailable[0].reason, "forbidden");
    EXPECT_EQ(report.unavailable[1].reason, "audit_rejected");
}

TEST_F(RemoteAuditRun, CheckpointsAndHistoryThatCannotBeTrustedAreReportedButStillCompared) {
    helper_.result("remote.audit.list",
                   R"({"account_id":"acct","device_id":"A","entries":[)" +
                       audit_entry(1, R"(,"op":"grant_issued","jti":"g1","aud":"A","max_tier":1,"grant_hash":"h")") + "," +
                       audit_entry(2, R"(,"op":"grant_installed","jti":"g1","iss":"A","max_tier":1,"grant_hash":"h")") +
                       R"(],"through":2,"next_cursor":null,"head":{"seq":2,"hash":")" + kHash +
                       R"("},"checkpoint":"none","history_complete":false})");
    devices({});
    const Report report = success<Report>(run({"audit", "--remote"}));
    EXPECT_EQ(report.comparison.matched, 1U);
    ASSERT_EQ(report.unavailable.size(), 2U);
    EXPECT_EQ(report.unavailable[0].reason, "audit_checkpoint_unavailable");
    EXPECT_EQ(report.unavailable[1].reason, "legacy_audit_history");
}

TEST_F(RemoteAuditRun, WithADeviceFindingsAboutUncollectedDevicesAreDropped) {
    this_device("[" + audit_entry(1, R"(,"op":"grant_issued","jti":"g1","aud":"C")") + "," +
                    audit_entry(2, R"(,"op":"grant_issued","jti":"g2","aud":7)") + "]",
                2);
    devices({testing::device_json("B", "phone"), testing::device_json("C", "tablet")});
    helper_.result("remote.directive.issue", query_answer(page_json("B", "[]", 0)));
    const Report report = success<Report>(run({"audit", "--remote", "--device", "B"}));
    EXPECT_EQ(findings_of(report.comparison), (std::vector<std::string>{"missing_binding grant/g2/A/"}));
    EXPECT_EQ(helper_.params_of("remote.directive.issue").size(), 1U);

    // Without the selection the third device's finding stays.
    this_device("[" + audit_entry(1, R"(,"op":"grant_issued","jti":"g1","aud":"C")") + "]", 1);
    devices({});
    EXPECT_EQ(findings_of(success<Report>(run({"audit", "--remote"})).comparison),
              (std::vector<std::string>{"missing_receiver_record grant/g1/A/C"}));
}

TEST_F(RemoteAuditRun, AnInconsistentReportPrintsOkFalse) {
    helper_.result("remote.audit.list", page_json("A", "[" + audit_entry(1, R"(,"op":"grant_issued","jti":"g1","aud":"C")") + "]", 1));
    devices({});
    const auto outcome = run({"--json", "audit", "--remote"});
    const Report& report = success<Report>(outcome);
    EXPECT_FALSE(report.consistent());
    ASSERT_FALSE(print_remote_json(scripted_.console, std::get<RemoteSuccess>(outcome), false, true));
    const auto line = nlohmann::json::parse(scripted_.console.out_text);
    EXPECT_EQ(line["ok"], false);
    EXPECT_EQ(line["command"], "audit");
    EXPECT_EQ(remote_exit_status("audit_findings"), 3);
}

}  // namespace
}  // namespace ct::cli
