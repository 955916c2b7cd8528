// Directives per device with the choice of target devices, and the grant commands with the
// unattended confirmation at the terminal, against a stand-in helper on a real socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-cli/remote/directives.hpp"
#include "ct-cli/remote/grants.hpp"
#include "remote_stand_in.hpp"

namespace ct::cli {
namespace {

using testing::device_json;
using testing::devices_json;
using testing::failure;
using testing::kTestNow;
using testing::ScriptedEnvironment;
using testing::ScriptedHelper;
using testing::success;

// Both suites compare messages and prompts word for word in English, which is why they share this
// base. Directive and selection tests hang on this fixture, grant issuing, listing and revoking on
// the next.
class RemoteDirectives : public testing::EnglishTexts {};
class RemoteGrants : public testing::EnglishTexts {};

// Expected for an unknown target and also for "*" when no executor is left, so the selection test
// and the command test share one text.
const std::string kNotFound = "Device not found; run corsanth devices list";

std::vector<records::DeviceRecord> devices_of(const std::vector<std::string>& devices) {
    auto read = read_devices_list(test::parsed(devices_json(devices)));
    if (!std::holds_alternative<DevicesListResult>(read))
        throw std::runtime_error("devices do not read");
    return std::get<DevicesListResult>(read).devices;
}

// Folds either outcome into one string so a table can hold both: the error code, or the ids joined
// by single spaces in the order chosen. C and D give "C D"; an empty selection would give "",
// which no row expects.
std::string chosen_ids(const RemoteOutcome<std::vector<records::DeviceRecord>>& chosen) {
    if (const auto* error = std::get_if<CliError>(&chosen))
        return error->code;
    std::string out;
    for (const auto& device : std::get<std::vector<records::DeviceRecord>>(chosen))
        out += (out.empty() ? "" : " ") + device.device_id;
    return out;
}

// The id is put in quotes here, but error and state are pasted as raw JSON. A text error must
// therefore bring its own quotes, as in R"("not_waiting")", while the default stays a bare null.
std::string directive_answer(std::string_view id, bool ok, std::string_view error = "null",
                             std::string_view state = "{}") {
    return R"({"result":{"id":")" + std::string(id) + R"(","ok":)" + (ok ? "true" : "false") + R"(,"error":)" +
           std::string(error) + R"(,"state":)" + std::string(state) + "}}";
}

TEST_F(RemoteDirectives, SelectionByIdThenLabelAndNeverRevoked) {
    // Each device sets up one rule: B shares A's label but is revoked, X's id equals D's label, D
    // has a null "revoked", and the twins differ in whether "revoked" is false or absent, which
    // must make no difference.
    const auto devices = devices_of({
        device_json("A", "Phone", R"("approve_quick")"),
        device_json("B", "Phone", R"("execute")", R"(,"revoked":true)"),
        device_json("C", "Laptop", R"("execute","sync")"),
        device_json("X", "other", R"("approve_quick")"),
        device_json("D", "X", R"("execute")", R"(,"revoked":null)"),
        device_json("T1", "Twin", R"("approve_quick")", R"(,"revoked":false)"),
        device_json("T2", "Twin", R"("approve_quick")"),
    });
    // The executor filter belongs to "*" alone: "Phone" finds A, which can't execute. A revoked
    // device can't be reached by its id either. Matching is case-sensitive, and an empty target
    // matches nothing. T2's id still works where its label is ambiguous.
    const std::pair<std::string, std::string> cases[] = {
        {"Phone", "A"},        // B shares the label but is revoked
        {"B", "unknown_device"},
        {"C", "C"},
        {"Laptop", "C"},
        {"X", "X"},            // the id wins over D's label
        {"*", "C D"},          // executors only; null is not revoked
        {"Twin", "ambiguous_device"},
        {"T2", "T2"},
        {"phone", "unknown_device"},
        {"", "unknown_device"},
    };
    for (const auto& [target, expected] : cases)
        EXPECT_EQ(chosen_ids(select_devices(target, devices)), expected) << target;

    // A can't execute and B is revoked, so nothing is left for "*". That must be an error and not
    // an empty selection, which a caller could take for success.
    const auto none = select_devices("*", devices_of({device_json("A", "Phone", R"("approve_quick")"),
                                                      device_json("B", "Box", R"("execute")", R"(,"revoked":true)")}));
    // ASSERT rather than EXPECT, because the std::get below would throw on a list of devices.
    ASSERT_TRUE(std::holds_alternative<CliError>(none));
    EXPECT_EQ(std::get<CliError>(none).message, kNotFound);
    const auto twins = select_devices("Twin", devices);
    EXPECT_EQ(std::get<CliError>(twins).message, "The device label is ambiguous; use a device id");
    // An ambiguous label ends the program with status 2, unlike a cancelled confirmation, which
    // gives 6 further down.
    EXPECT_EQ(remote_exit_status(std::get<CliError>(twins).code), 2);
}

TEST_F(RemoteDirectives, NoExecutorMeansNothingIsSent) {
    ScriptedHelper helper;
    // The one device can approve but not execute. No directive answer is queued, since none may be
    // asked for.
    helper.result("remote.devices.list", devices_json({device_json("A", "Phone", R"("approve_quick")")}));
    ScriptedEnvironment scripted(helper);
    const CliError error = failure(scripted.run({"remote", "*", "lock"}));
    EXPECT_EQ(error.code, "unknown_device");
    EXPECT_EQ(error.message, kNotFound);
    // The device list is the single call made: selection fails before a directive goes out.
    EXPECT_EQ(helper.ops(), std::vector<std::string>{"remote.devices.list"});
}

// Answers for one operation are queued and handed out in call order, so r1, r2 and r3 belong to
// E1, E2 and E3. E2 refuses, which must end the run with E3's answer still in the queue.
TEST_F(RemoteDirectives, OneDirectivePerDeviceInOrderUntilOneRefuses) {
    ScriptedHelper helper;
    helper.result("remote.devices.list",
                  devices_json({device_json("E1", "a"), device_json("E2", "b"), device_json("E3", "c")}));
    helper.result("remote.directive.issue", directive_answer("r1", true, "null", R"({"locked":true})"));
    // Not ok and without an error code of its own, so the command has to fall back to
    // executor_rejected.
    helper.result("remote.directive.issue", directive_answer("r2", false));
    helper.result("remote.directive.issue", directive_answer("r3", true));
    ScriptedEnvironment scripted(helper);
    const CliError error = failure(scripted.run({"remote", "*", "lock"}));
    EXPECT_EQ(error.code, "executor_rejected");
    EXPECT_EQ(error.message, "The executor or helper rejected the operation (executor_rejected)");
    // Devices that answered ok before the failure are listed, so the user knows where the lock
    // took effect. The refusing device isn't among them.
    EXPECT_EQ(error.completed_devices, std::vector<std::string>{"E1"});
    // Two requests for three devices show that E3 was never asked. The expected texts have their
    // members in byte order: args, aud, kind, op.
    EXPECT_EQ(helper.params_of("remote.directive.issue"),
              (std::vector<std::string>{R"({"args":{},"aud":"E1","kind":"directive","op":"lock"})",
                                        R"({"args":{},"aud":"E2","kind":"directive","op":"lock"})"}));
}

// Three runs over the same two executors: the second device refuses with its own code, the call
// for the second device fails, and both answer ok.
TEST_F(RemoteDirectives, ADeviceCodeOrACallFailureNamesTheDevicesAnswered) {
    {
        ScriptedHelper helper;
        helper.result("remote.devices.list", devices_json({device_json("E1", "a"), device_json("E2", "b")}));
        helper.result("remote.directive.issue", directive_answer("r1", true));
        // Here the refusal carries a code, which must come through as it is and not be replaced by
        // executor_rejected.
        helper.result("remote.directive.issue", directive_answer("r2", false, R"("not_waiting")"));
        ScriptedEnvironment scripted(helper);
        // No device is named, yet the directive goes to E1 and then E2: revoke-all addresses the
        // executors just as "*" does.
        const CliError error = failure(scripted.run({"grant", "revoke-all"}));
        EXPECT_EQ(error.code, "not_waiting");
        EXPECT_EQ(error.completed_devices, std::vector<std::string>{"E1"});
        EXPECT_EQ(helper.params_of("remote.directive.issue").front(),
                  R"({"args":{},"aud":"E1","kind":"directive","op":"revoke_all_grants"})");
    }
    {
        ScriptedHelper helper;
        helper.result("remote.devices.list", devices_json({device_json("E1", "a"), device_json("E2", "b")}));
        helper.result("remote.directive.issue", directive_answer("r1", true));
        // The helper refuses the call itself, so there is no directive result to read. The error
        // must still name E1, which had already answered.
        helper.add("remote.directive.issue", testing::helper_refuses("relay_offline"));
        ScriptedEnvironment scripted(helper);
        const CliError error = failure(scripted.run({"remote", "*", "lock"}));
        EXPECT_EQ(error.code, "relay_offline");
        EXPECT_EQ(error.completed_devices, std::vector<std::string>{"E1"});
    }
    {
        ScriptedHelper helper;
        helper.result("remote.devices.list", devices_json({device_json("E1", "a"), device_json("E2", "b")}));
        helper.result("remote.directive.issue", directive_answer("r1", true, "null", R"({"n":1})"));
        helper.result("remote.directive.issue", directive_answer("r2", true, "null", R"({"n":2})"));
        ScriptedEnvironment scripted(helper);
        auto outcome = scripted.run({"remote", "*", "status"});
        const auto& results = success<RemoteResults>(outcome).results;
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].device_id, "E1");
        EXPECT_EQ(results[1].device_id, "E2");
        // The differing "n" values show that each state stays with its own device; swapped results
        // would give 1 here.
        EXPECT_EQ(test::compact(results[1].result.state.value), R"({"n":2})");
    }
}

// The cursor "c1" of the first page becomes "after" in the second request. The second page has no
// next_cursor, which ends the paging, and the user sees one entry for the device instead of two.
TEST_F(RemoteDirectives, GrantPagesAreJoinedIntoOneEntry) {
    ScriptedHelper helper;
    helper.result("remote.devices.list", devices_json({device_json("E1", "a")}));
    helper.result("remote.directive.issue",
                  directive_answer("r1", true, "null", R"({"grants":[{"jti":"g1"}],"next_cursor":"c1","x":1})"));
    helper.result("remote.directive.issue", directive_answer("r2", true, "null", R"({"grants":[{"jti":"g2"}]})"));
    ScriptedEnvironment scripted(helper);
    auto outcome = scripted.run({"remote", "E1", "grants"});
    const auto& results = success<RemoteResults>(outcome).results;
    ASSERT_EQ(results.size(), 1u);
    // Grants are appended in page order. The rest, such as "x" and the id r1, comes from the first
    // answer, while next_cursor is set to null because nothing is left to fetch.
    EXPECT_EQ(test::compact(results[0].result.state.value),
              R"({"grants":[{"jti":"g1"},{"jti":"g2"}],"next_cursor":null,"x":1})");
    EXPECT_EQ(results[0].result.id, "r1");
    EXPECT_EQ(helper.params_of("remote.directive.issue"),
              (std::vector<std::string>{R"({"args":{},"aud":"E1","kind":"directive","op":"query_grants"})",
                                        R"({"args":{"after":"c1"},"aud":"E1","kind":"directive","op":"query_grants"})"}));
}

// A broken follow-up page must fail the whole query; returning the grants gathered so far would
// pass off a partial list as complete.
TEST_F(RemoteDirectives, BrokenGrantPagesAreInvalidResponses) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
    };
    // The repeated cursor runs c1, c2, c1, so comparing with the previous cursor alone would miss
    // the loop. A later page that isn't ok gives invalid_response, not the executor_rejected that
    // a first refusal without a code gives.
    const Case cases[] = {
        {"repeated cursor",
         {directive_answer("r1", true, "null", R"({"grants":[],"next_cursor":"c1"})"),
          directive_answer("r2", true, "null", R"({"grants":[],"next_cursor":"c2"})"),
          directive_answer("r3", true, "null", R"({"grants":[],"next_cursor":"c1"})")}},
        {"page not ok",
         {directive_answer("r1", true, "null", R"({"grants":[],"next_cursor":"c1"})"),
          directive_answer("r2", false, "null", R"({"grants":[]})")}},
        {"page grants not an array",
         {directive_answer("r1", true, "null", R"({"grants":[],"next_cursor":"c1"})"),
          directive_answer("r2", true, "null", R"({"grants":{}})")}},
        {"first grants missing",
         {directive_answer("r1", true, "null", R"({"next_cursor":"c1"})"),
          directive_answer("r2", true, "null", R"({"grants":[]})")}},
    };
    for (const Case& c : cases) {
        // A fresh helper per case keeps unused answers of one case from being served to the next.
        ScriptedHelper helper;
        helper.result("remote.devices.list", devices_json({device_json("E1", "a")}));
        for (const auto& answer : c.answers)
            helper.result("remote.directive.issue", answer);
        ScriptedEnvironment scripted(helper);
        EXPECT_EQ(failure(scripted.run({"remote", "E1", "grants"})).code, "invalid_response") << c.name;
        // As many calls as queued answers pins down when the fault is noticed. With the first
        // page's grants missing, the second page is still fetched, so that case makes two calls.
        EXPECT_EQ(helper.params_of("remote.directive.issue").size(), c.answers.size()) << c.name;
    }
}

TEST_F(RemoteDirectives, AnAuditQuerySendsTheInstantItsTextNames) {
    ScriptedHelper helper;
    // Each run reads the device list anew before its directive, so both answers are queued twice.
    for (int i = 0; i < 2; ++i) {
        helper.result("remote.devices.list", devices_json({device_json("A", "a")}));
        helper.result("remote.directive.issue", directive_answer("r", true));
    }
    ScriptedEnvironment scripted(helper);
    success<RemoteResults>(scripted.run({"remote", "A", "audit"}));
    success<RemoteResults>(scripted.run({"remote", "A", "audit", "--since", "2023-11-14T00:00:00Z", "--limit", "7"}));
    const auto sent = helper.params_of("remote.directive.issue");
    ASSERT_EQ(sent.size(), 2u);
    // Without options the query covers the last 86400 seconds, one day back from the test's now,
    // and asks for at most 100 entries.
    EXPECT_EQ(sent[0], R"({"args":{"limit":100,"since":)" + std::to_string(kTestNow - 86400) +
                           R"(},"aud":"A","kind":"directive","op":"query_audit"})");
    // Midnight UTC of 2023-11-14 is 1699920000 in Unix seconds. The executor gets that number, not
    // the text typed.
    EXPECT_EQ(sent[1], R"({"args":{"limit":7,"since":1699920000},"aud":"A","kind":"directive","op":"query_audit"})");

    // A since text that is not a text is refused before anything is asked.
    remote_command::Remote broken{"A", records::DirectiveOp::query_audit, test::parsed(R"({"since_text":5})")};
    EXPECT_EQ(failure(run_directive(scripted.env, broken)).code, "invalid_response");
    // Two runs of two calls each make four; the broken command adds none, not even a device list.
    EXPECT_EQ(helper.ops().size(), 4u);
}

// Grants.

const std::string kGrant = R"({"kind":"grant","jti":"JTI","iss":"H","iss_alg":"ES256","iss_kind":"device",)"
                           R"("aud":"AUD","scope":{"level":"device","max_tier":"T1"},"nbf":1,"exp":null,)"
                           R"("origin":"settings","sig":"AAAA"})";

// Fills the upper-case placeholders in a copy of kGrant; the lower-case keys "jti" and "aud" don't
// match the search. The jti goes in first and stands before the audience, so it must not itself
// contain "AUD".
std::string issued(std::string_view jti, std::string_view aud) {
    std::string grant = kGrant;
    grant.replace(grant.find("JTI"), 3, jti);
    grant.replace(grant.find("AUD"), 3, aud);
    return R"({"grant":)" + grant + "}";
}

// The helper's answer to an unattended issue that still needs confirming. expires_at is in Unix
// seconds, and left is the number of confirmations still to come: 2 in the first answer, 1 in the
// second.
std::string confirmation(std::string_view token, std::int64_t expires_at, std::string_view device,
                         std::string_view label, int left) {
    return R"({"confirmation_token":")" + std::string(token) + R"(","expires_at":)" + std::to_string(expires_at) +
           R"(,"device_id":")" + std::string(device) + R"(","label":")" + std::string(label) +
           R"(","confirmations_left":)" + std::to_string(left) + "}";
}

// The two confirmation answers of one unattended target, its window 100 s from the test's now.
void confirms(ScriptedHelper& helper, std::string_view device, std::string_view label) {
    // Confirmations and finished grants share the queue of remote.grant.issue, so a test must call
    // this before it queues issued(). The tokens "E1-t1" and "E1-t2" let the tests see which
    // answer a later request refers to.
    helper.result("remote.grant.issue", confirmation(std::string(device) + "-t1", kTestNow + 100, device, label, 2));
    helper.result("remote.grant.issue", confirmation(std::string(device) + "-t2", kTestNow + 100, device, label, 1));
}

// The phone is there to be passed over: "*" with unattended must prompt for E1 and E2 and never
// for P.
const std::string kExecutors = devices_json({device_json("E1", "Laptop"), device_json("E2", "Server"),
                                             device_json("P", "Phone", R"("approve_quick")")});

// Ends without a line break because the answer is typed on the same line. Prompts therefore run
// straight into each other in err_text.
std::string first_prompt(std::string_view label) {
    return "Unattended (including sensitive operations): type executor label " + std::string(label) + " to confirm: ";
}
// The differing ending tells the owner that this is the second question and not a repeat after a
// wrong entry.
std::string second_prompt(std::string_view label) {
    return "Unattended (including sensitive operations): type executor label " + std::string(label) + " again (2/2): ";
}

// With "--to *" the helper gets a single grant whose audience is "*", not one per executor. That
// is why the notice about later pairings is needed and appears once.
TEST_F(RemoteGrants, AGlobalGrantWritesTheNoticeOnceAndIssuesOneGrant) {
    ScriptedHelper helper;
    helper.result("remote.devices.list", kExecutors);
    helper.result("remote.grant.issue", issued("g1", "*"));
    ScriptedEnvironment scripted(helper);
    auto outcome = scripted.run({"grant", "--to", "*", "--credential", "a/b", "--until", "1h"});
    const auto& grants = success<GrantsIssued>(outcome).grants;
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].jti, "g1");
    EXPECT_EQ(scripted.console.err_text, "This global grant also applies to executors paired in the future.\n");
    EXPECT_EQ(helper.ops(), (std::vector<std::string>{"remote.devices.list", "remote.grant.issue"}));
    // "1h" ends 3600 seconds after nbf, which is the test's now. The source is "preauthorization"
    // because the grant command was used; the remote commands below send "settings".
    EXPECT_EQ(helper.params_of("remote.grant.issue")[0],
              R"({"aud":"*","exp":)" + std::to_string(kTestNow + 3600) + R"(,"kind":"grant","nbf":)" +
                  std::to_string(kTestNow) +
                  R"(,"origin":"settings","scope":{"credential":"a/b","level":"credential","max_tier":"T1"},)"
                  R"("source":"preauthorization"})");
}

// Unlike a global grant, this gives each executor a grant of its own. Both first confirmations and
// both second prompts are settled before either grant is issued, so cancelling at the last
// executor leaves nothing half granted.
TEST_F(RemoteGrants, UnattendedForEveryExecutorAsksTwicePerExecutor) {
    ScriptedHelper helper;
    helper.result("remote.devices.list", kExecutors);
    confirms(helper, "E1", "Laptop");
    confirms(helper, "E2", "Server");
    helper.result("remote.grant.issue", issued("g1", "E1"));
    helper.result("remote.grant.issue", issued("g2", "E2"));
    ScriptedEnvironment scripted(helper);
    for (const char* label : {"Laptop", "Laptop", "Server", "Server"})
        scripted.console.timed_lines.push_back({label, {}});
    auto outcome = scripted.run({"remote", "*", "unattended", "--include-sensitive", "--until", "8h"});
    const auto& grants = success<GrantsIssued>(outcome).grants;
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(scripted.console.err_text, first_prompt("Laptop") + second_prompt("Laptop") + first_prompt("Server") +
                                             second_prompt("Server"));
    // Each wait is limited to what remains of the confirmation window. The clock stands still
    // here, so all four limits are the full 100 seconds.
    EXPECT_EQ(scripted.console.line_limits, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(100)));

    const auto sent = helper.params_of("remote.grant.issue");
    // Six calls: for each executor one bare request and one with its first token, then one final
    // request each with the second token.
    ASSERT_EQ(sent.size(), 6u);
    const std::string scope = R"("scope":{"level":"device","max_tier":"T2"},"source":"settings"})";
    const std::string head = R"("exp":)" + std::to_string(kTestNow + 8 * 3600) + R"(,"kind":"grant","nbf":)" +
                             std::to_string(kTestNow) + R"(,"origin":"settings",)";
    // The first request has no token and is answered by a confirmation, not a grant. The later
    // ones repeat the same scope and times, adding the typed label and the latest token.
    EXPECT_EQ(sent[0], R"({"aud":"E1",)" + head + scope);
    EXPECT_EQ(sent[1], R"({"aud":"E1","confirm":"Laptop","confirmation_token":"E1-t1",)" + head + scope);
    EXPECT_EQ(sent[2], R"({"aud":"E2",)" + head + scope);
    // E1's final request comes fifth, after E2's confirmations at positions 2 and 3. Sending it
    // straight after E1's own prompts would break the rule that nothing is issued until every
    // target is confirmed.
    EXPECT_EQ(sent[4], R"({"aud":"E1","confirm":"Laptop","confirmation_token":"E1-t2",)" + head + scope);
    EXPECT_EQ(sent[5], R"({"aud":"E2","confirm":"Server","confirmation_token":"E2-t2",)" + head + scope);
}

// An allow stays at tier T1 and so needs no confirmation. No end is given either, and the grant
// then lasts one hour; the label "Laptop" is sent as the id E1.
TEST_F(RemoteGrants, AnAllowForOneDeviceAsksNothing) {
    ScriptedHelper helper;
    helper.result("remote.devices.list", kExecutors);
    helper.result("remote.grant.issue", issued("g1", "E1"));
    ScriptedEnvironment scripted(helper);
    success<GrantsIssued>(scripted.run({"remote", "Laptop", "allow", "--all"}));
    EXPECT_EQ(scripted.console.err_text, "");
    // No timed read took place, so the command didn't wait silently for input.
    EXPECT_TRUE(scripted.console.line_limits.empty());
    EXPECT_EQ(helper.params_of("remote.grant.issue"),
              std::vector<std::string>{R"({"aud":"E1","exp":)" + std::to_string(kTestNow + 3600) +
                                       R"(,"kind":"grant","nbf":)" + std::to_string(kTestNow) +
                                       R"(,"origin":"settings","scope":{"level":"device","max_tier":"T1"},)"
                                       R"("source":"settings"})"});
}

TEST_F(RemoteGrants, TheIntentByTheTable) {
    // Parses real command words, then builds the intent with now fixed at 1000, so "1m" must end
    // at 1060. Words that don't parse as a grant make std::get throw and fail the test.
    const auto intent_of = [](const std::vector<std::string>& words, std::string_view aud) {
        auto parsed = parse_remote_args(words);
        const auto& issue = std::get<remote_command::GrantIssue>(std::get<RemoteInvocation>(parsed).command);
        return test::compact(records::to_value(std::get<records::GrantIntent>(grant_intent(issue, aud, 1000))));
    };
    // The value form holds its members in byte order; the texts below are in declaration order.
    const auto sorted = [](std::string_view text) { return test::compact(test::parsed(text)); };
    // With audience "*" the level is "global", where a named device gives "device".
    // Comma-separated methods become an array.
    EXPECT_EQ(intent_of({"remote", "*", "allow", "--all", "--until", "1m", "--hosts", "a.example", "--methods",
                         "GET,POST", "--paths", "/x", "--agent", "claude"},
                        "*"),
              sorted(R"({"source":"settings","kind":"grant","aud":"*","scope":{"level":"global","hosts":["a.example"],)"
              R"("methods":["GET","POST"],"paths":["/x"],"agent":"claude","max_tier":"T1"},)"
              R"("nbf":1000,"exp":1060,"origin":"settings"})"));
    // The budget "5/1h" splits into the number 5 and the period, which stays the text "1h". It
    // stands beside the scope, not in it.
    EXPECT_EQ(intent_of({"grant", "--to", "D", "--credential", "t/n", "--until", "1m", "--budget", "5/1h"}, "D"),
              sorted(R"({"source":"preauthorization","kind":"grant","aud":"D","scope":{"level":"credential",)"
              R"("credential":"t/n","max_tier":"T1"},"budget":{"calls":5,"per":"1h"},"nbf":1000,"exp":1060,)"
              R"("origin":"settings"})"));
    // Unattended with sensitive operations is the row that raises max_tier to T2.
    EXPECT_EQ(intent_of({"remote", "D", "unattended", "--include-sensitive", "--until", "1m"}, "D"),
              sorted(R"({"source":"settings","kind":"grant","aud":"D","scope":{"level":"device","max_tier":"T2"},)"
              R"("nbf":1000,"exp":1060,"origin":"settings"})"));
    // A standing grant sends "exp" as an explicit null instead of leaving it out. The credential
    // is the same as above, but the remote command makes the source "settings".
    EXPECT_EQ(intent_of({"remote", "D", "allow", "--credential", "t/n", "--standing"}, "D"),
              sorted(R"({"source":"settings","kind":"grant","aud":"D","scope":{"level":"credential","credential":"t/n",)"
              R"("max_tier":"T1"},"nbf":1000,"exp":null,"origin":"settings"})"));
}

// Issuing for both twins or picking one would give rights to a device the user may not have meant,
// so the command must stop after reading the list.
TEST_F(RemoteGrants, ALabelOfTwoDevicesIsRefusedBeforeAnyGrant) {
    ScriptedHelper helper;
    helper.result("remote.devices.list", devices_json({device_json("E1", "Twin"), device_json("E2", "Twin")}));
    ScriptedEnvironment scripted(helper);
    EXPECT_EQ(failure(scripted.run({"grant", "--to", "Twin", "--credential", "a/b", "--until", "1h"})).code, "ambiguous_device");
    EXPECT_EQ(helper.ops(), std::vector<std::string>{"remote.devices.list"});
}

// Cancelling is judged after the first confirmation answer, so one issue call has been made, but
// no token has been sent back and no grant exists.
TEST_F(RemoteGrants, AnotherLabelOrNoAnswerCancelsAfterOneConfirmationCall) {
    struct Case {
        const char* name;
        std::optional<std::string> typed;
        bool console = true;
    };
    // The label is compared exactly, without trimming: "Laptop " fails. In the last case the right
    // label is waiting, but without a console it must not count.
    const Case cases[] = {
        {"another device's label", std::string("Server")},
        {"a label with a space", std::string("Laptop ")},
        {"no answer in time", std::nullopt},
        {"no console", std::string("Laptop"), false},
    };
    for (const Case& c : cases) {
        ScriptedHelper helper;
        helper.result("remote.devices.list", kExecutors);
        confirms(helper, "E1", "Laptop");
        ScriptedEnvironment scripted(helper);
        scripted.console.stdin_console = c.console;
        scripted.console.timed_lines.push_back({c.typed, {}});
        const CliError error = failure(scripted.run({"remote", "E1", "unattended", "--include-sensitive", "--until", "1h"}));
        EXPECT_EQ(error.code, "user_cancelled") << c.name;
        EXPECT_EQ(error.message, "Cancelled; no authorization was issued") << c.name;
        EXPECT_EQ(remote_exit_status(error.code), 6);
        EXPECT_EQ(helper.params_of("remote.grant.issue").size(), 1u) << c.name;
        // Without a console the prompt isn't written either, since nobody could answer it.
        EXPECT_EQ(scripted.console.err_text, c.console ? first_prompt("Laptop") : "") << c.name;
    }
}

// Two deadlines run while the owner types: the confirmation window, 100 seconds from the start,
// and the end of the grant itself, 60 seconds with "1m".
TEST_F(RemoteGrants, TimePassingWhileTheOwnerTypesExpires) {
    struct Case {
        const char* name;
        std::int64_t first_typing;   // seconds the first answer takes
        std::int64_t second_typing;
        const char* until;
        std::size_t issue_calls;
        const char* message;
    };
    const char* const window = "Secondary confirmation has expired";
    // In turn: 10 + 95 = 105 is past 100; exactly 100 already counts as over; 61 is past the
    // grant's 60 though the window is open; 10 + 55 = 65 is past 60 as well. That last one comes
    // after the second answer and has a message of its own.
    const Case cases[] = {
        {"window over during the second answer", 10, 95, "1h", 2, window},
        {"window over during the first answer", 100, 0, "1h", 1, window},
        {"grant end passed during the first answer", 61, 0, "1m", 1, window},
        {"grant end passed during the second answer", 10, 55, "1m", 2, "The grant has expired; start again"},
    };
    for (const Case& c : cases) {
        ScriptedHelper helper;
        helper.result("remote.devices.list", kExecutors);
        confirms(helper, "E1", "Laptop");
        ScriptedEnvironment scripted(helper);
        auto& clock = scripted.clock;
        // Typing is simulated by moving the clock, which counts in milliseconds, when the line is
        // read. The lambdas hold references to the clock and the case, and both outlive the run in
        // this iteration.
        scripted.console.timed_lines.push_back({"Laptop", [&] { clock.advance(c.first_typing * 1000); }});
        scripted.console.timed_lines.push_back({"Laptop", [&] { clock.advance(c.second_typing * 1000); }});
        const CliError error =
            failure(scripted.run({"remote", "E1", "unattended", "--include-sensitive", "--until", c.until}));
        EXPECT_EQ(error.code, "expired") << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
        // One call means the first token was never sent; two means the second wasn't. In neither
        // case does a late answer reach the helper.
        EXPECT_EQ(helper.params_of("remote.grant.issue").size(), c.issue_calls) << c.name;
    }
}

// Once the final requests start, earlier grants stand even if a later one fails, so the error must
// name their devices for the user to revoke.
TEST_F(RemoteGrants, AFailedIssueNamesTheTargetsAlreadyIssued) {
    ScriptedHelper helper;
    helper.result("remote.devices.list",
                  devices_json({device_json("E1", "Laptop"), device_json("E2", "Server"), device_json("E3", "Box")}));
    confirms(helper, "E1", "Laptop");
    confirms(helper, "E2", "Server");
    confirms(helper, "E3", "Box");
    helper.result("remote.grant.issue", issued("g1", "E1"));
    helper.result("remote.grant.issue", issued("g2", "E2"));
    helper.add("remote.grant.issue", testing::helper_refuses("grant_exhausted"));
    ScriptedEnvironment scripted(helper);
    for (const char* label : {"Laptop", "Laptop", "Server", "Server", "Box", "Box"})
        scripted.console.timed_lines.push_back({label, {}});
    const CliError error = failure(scripted.run({"remote", "*", "unattended", "--include-sensitive", "--until", "8h"}));
    EXPECT_EQ(error.code, "grant_exhausted");
    EXPECT_EQ(error.completed_devices, (std::vector<std::string>{"E1", "E2"}));
    // Three targets with two confirmation calls each make six, and three final requests follow,
    // the last of them refused: nine.
    EXPECT_EQ(helper.params_of("remote.grant.issue").size(), 9u);
}

TEST_F(RemoteGrants, AConfirmationAnswerThatBreaksTheRulesIsAnInvalidResponse) {
    ScriptedHelper helper;
    helper.result("remote.devices.list", kExecutors);
    // The request is for E1, but the answer names E2 under E1's label. Going on would have the
    // owner confirm one device for a token tied to another.
    helper.result("remote.grant.issue", confirmation("t1", kTestNow + 100, "E2", "Laptop", 2));
    ScriptedEnvironment scripted(helper);
    EXPECT_EQ(failure(scripted.run({"remote", "E1", "unattended", "--include-sensitive", "--until", "1h"})).code,
              "invalid_response");
    // The mismatch is caught before the prompt, so the owner is never asked.
    EXPECT_EQ(scripted.console.err_text, "");
}

TEST_F(RemoteGrants, TheListFollowsTextCursorsOnce) {
    {
        ScriptedHelper helper;
        helper.result("remote.grant.list", R"({"grants":[{"jti":"j1","aud":"E1","exp":null}],"next_cursor":"c1"})");
        // This cursor is null, which ends the listing. The extra members expected below, "n" and
        // the null next_cursor, come from this last page.
        helper.result("remote.grant.list", R"({"grants":[{"jti":"j2","aud":"E2","exp":5}],"next_cursor":null,"n":2})");
        ScriptedEnvironment scripted(helper);
        auto outcome = scripted.run({"grant", "list"});
        const auto& listed = success<GrantListResult>(outcome);
        ASSERT_EQ(listed.grants.size(), 2u);
        EXPECT_EQ(listed.grants[1].jti, "j2");
        EXPECT_EQ(test::compact(listed.extra_fields), R"({"n":2,"next_cursor":null})");
        // The first request has no "after" member at all, rather than a null one.
        EXPECT_EQ(helper.params_of("remote.grant.list"), (std::vector<std::string>{"{}", R"({"after":"c1"})"}));
    }
    {
        // Both pages name c1, so the second points back to itself. The command must give up after
        // two calls instead of asking forever.
        ScriptedHelper helper;
        helper.result("remote.grant.list", R"({"grants":[],"next_cursor":"c1"})");
        helper.result("remote.grant.list", R"({"grants":[],"next_cursor":"c1"})");
        ScriptedEnvironment scripted(helper);
        EXPECT_EQ(failure(scripted.run({"grant", "list"})).code, "invalid_response");
        EXPECT_EQ(helper.ops().size(), 2u);
    }
    {
        // A cursor that is not a text ends the listing.
        ScriptedHelper helper;
        helper.result("remote.grant.list", R"({"grants":[],"next_cursor":7})");
        ScriptedEnvironment scripted(helper);
        success<GrantListResult>(scripted.run({"grant", "list"}));
        EXPECT_EQ(helper.ops().size(), 1u);
    }
}

// The helper's answer needs no particular members, just to be an object. The jti in the result is
// therefore the one from the command line.
TEST_F(RemoteGrants, ARevokeSendsTheJtiAndWantsAnObject) {
    ScriptedHelper helper;
    helper.result("remote.grant.revoke", R"({"whatever":[1]})");
    helper.result("remote.grant.revoke", "true");
    ScriptedEnvironment scripted(helper);
    EXPECT_EQ(success<GrantRevoked>(scripted.run({"grant", "revoke", "J1"})).jti, "J1");
    EXPECT_EQ(failure(scripted.run({"grant", "revoke", "J2"})).code, "invalid_response");
    // Both requests went out, so the second failure comes from the answer "true" and not from a
    // check of the arguments.
    EXPECT_EQ(helper.params_of("remote.grant.revoke"),
              (std::vector<std::string>{R"({"jti":"J1"})", R"({"jti":"J2"})"}));
}

}  // namespace
}  // namespace ct::cli
