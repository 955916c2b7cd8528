// The vault tools through the router against a scripted helper: the params each sends, the
// texts each answers, and the common helpers and reply records they are built from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/router.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-mcp/tools/replies.hpp"
#include "ct-mcp/unlock.hpp"
#include "ct-platform/protection_probe.hpp"
#include "fake_helper.hpp"
#include "session_support.hpp"
#include "tool_bench.hpp"
#include "support/staged_root.hpp"

namespace ct::mcp {
namespace {

namespace asio = boost::asio;
using ct::test::approval_session;
using ct::test::compact;
using ct::test::FakeHelper;
using ct::test::parsed;
using ct::test::ready_then_answer;
using ct::test::run_on;
using ct::test::ScriptedAnswers;
using nlohmann::json;
using ct::test::answers;
using ct::test::Answered;
using ct::test::failure;
using ct::test::result;
using ct::test::ToolBench;

// Answers are queued per operation and used in order: the first auditQuery gets the empty array,
// the second the failure. The calls must keep that order.
TEST(VaultTools, ListAndAuditLogSendTheirDefaultsAndShowTheReplyIndented) {
    ToolBench bench({ready_then_answer(answers({{"list", {result(json::array({{{"name", "o"}, {"type", "api"}}}))}},
                                               {"auditQuery", {result(json::array()), failure("bad since")}}}))});
    const Answered list = bench.call("credential_list");
    EXPECT_FALSE(list.is_error);
    EXPECT_EQ(list.text, "Credentials:\n[\n  {\n    \"name\": \"o\",\n    \"type\": \"api\"\n  }\n]");
    const Answered audit = bench.call("credential_audit_log");
    EXPECT_EQ(audit.text, "Audit log:\n[]");
    // The argument this_session_only goes out as this_session, and a limit of -5 is passed on as
    // it is, so judging it is left to the helper.
    const Answered filtered =
        bench.call("credential_audit_log", R"({"this_session_only":true,"limit":-5,"op":"get","purpose":"why"})");
    EXPECT_TRUE(filtered.is_error);
    EXPECT_EQ(filtered.text, "Error: bad since");
    // Arguments the agent leaves out are sent as null rather than dropped, except purpose, which
    // gets a default text of its own for each tool.
    EXPECT_EQ(bench.requests(),
              (std::vector<std::string>{
                  R"(list {"purpose":"List credentials","type":null})",
                  R"(auditQuery {"limit":null,"name":null,"op":null,"purpose":"Query the credential audit log","session":null,"since":null,"this_session":false,"type":null})",
                  R"(auditQuery {"limit":-5,"name":null,"op":"get","purpose":"why","session":null,"since":null,"this_session":true,"type":null})"}));
}

// The list's text is written from the helper's line when the line allows it and from the
// tree otherwise; either way it is the tree's indented form.
TEST(VaultTools, TheListIsShownAsTheTreeIndentsItWhicheverWayItsLineIsRead) {
    // The samples are an empty list, nested and empty objects with characters that need escapes,
    // text outside ASCII with control characters beside mixed scalar values, and a fraction. A
    // shortcut in the writing that treats one of them differently from the tree shows up here.
    const std::vector<json> lists = {
        json::array(),
        json::array({{{"attributes", {{"env", "prod"}, {"team", json::object()}}},
                      {"kind", "http"},
                      {"name", "a\"b\\c\n/\t"},
                      {"type", "api"}},
                     {{"kind", "static"}, {"name", ""}, {"type", "t"}}}),
        json::array({{{"name", "\u00e9\u4e2d\U0001F600\x7f\x01\x1f"}, {"type", "t"}, {"tags", {1, -2, true, nullptr}}}}),
        json::array({{{"count", 1.5}, {"name", "x"}}}),
    };
    std::vector<json> replies;
    // One reply is queued for each list, in the order in which the second loop calls the tool, so
    // a shown text always belongs to the list it is compared with.
    for (const json& list : lists)
        replies.push_back(result(list));
    ToolBench bench({ready_then_answer(answers({{"list", replies}}))});
    for (const json& list : lists) {
        const Answered shown = bench.call("credential_list");
        EXPECT_FALSE(shown.is_error);
        // The expected text is built by parsing the same JSON and indenting the tree, and the two
        // must agree byte for byte.
        EXPECT_EQ(shown.text, "Credentials:\n" + ct::base::json::to_std(ct::base::json::write_indented(parsed(list.dump()))))
            << list.dump();
    }
}

TEST(VaultTools, GetShowsOnlyTheValueAndFields) {
    // Five replies wait for five calls with the same arguments, so the reply alone makes the
    // difference between the texts below.
    ToolBench bench({ready_then_answer(answers(
        {{"get",
          {result({{"type", "api"}, {"name", "o"}, {"value", "sk"}}), result({{"type", "api"}}),
           result({{"fields", {{"b", "2"}, {"a", "1"}}}, {"value", nullptr}}), result({{"fields", {{"a", 1}}}}),
           result({{"status", "approval_denied"}})}}}))});
    const std::string args = R"({"type":"api","name":"o","purpose":"tidy up"})";
    // The type and name in the reply are dropped, and a reply without fields shows them as null,
    // so the shown object has the same two members each time.
    EXPECT_EQ(bench.call("credential_get", args).text, "Credential:\n{\n  \"fields\": null,\n  \"value\": \"sk\"\n}");
    // A reply with neither value nor fields is no error; both are shown as null.
    EXPECT_EQ(bench.call("credential_get", args).text, "Credential:\n{\n  \"fields\": null,\n  \"value\": null\n}");
    EXPECT_EQ(bench.call("credential_get", args).text,
              "Credential:\n{\n  \"fields\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  },\n  \"value\": null\n}");
    // Field values must be strings. The number 1 for field a makes the whole reply malformed, and
    // no part of it is shown as a credential.
    const Answered malformed = bench.call("credential_get", args);
    EXPECT_TRUE(malformed.is_error);
    EXPECT_TRUE(malformed.text.starts_with("Error: malformed response: ")) << malformed.text;
    // An approval status in place of a credential is an answer, not a failure: it is shown to the
    // agent with is_error false.
    const Answered denied = bench.call("credential_get", args);
    EXPECT_FALSE(denied.is_error);
    EXPECT_NE(denied.text.find(R"("status":"approval_denied")"), std::string::npos) << denied.text;
}

TEST(VaultTools, APendingGetShowsTheApprovalStatusAndStaysInTheCallsPendingSlot) {
    // The relay is offline, so the call does not wait for the owner in place.
    const json pending = {
        {"status", "approval_pending"}, {"approval_id", "A"}, {"expires_at", 4102444800LL}, {"relay", "offline"}};
    ToolBench bench({ready_then_answer(answers({{"get", {result(pending)}}}))});
    const Answered answered = bench.call("credential_get", R"({"type":"api","name":"o","purpose":"tidy up"})");
    EXPECT_FALSE(answered.is_error);
    // The pending status itself, with the agent's directions added.
    json shown = json::parse(answered.text);
    // The tool adds these two members for the agent. Once they are checked and erased, the rest
    // must equal the helper's reply exactly, so nothing else was added or lost.
    EXPECT_EQ(shown["wait_tool"], "credential_wait_approval");
    EXPECT_TRUE(shown["next_steps"].is_string());
    shown.erase("wait_tool");
    shown.erase("next_steps");
    EXPECT_EQ(shown, pending);
    // The checks below dereference the slot, so the test must stop here if the call left it empty.
    ASSERT_TRUE(bench.pending);
    EXPECT_EQ(bench.pending->tool, "credential_get");
    EXPECT_EQ(bench.pending->op, "get");
    // The slot keeps what is needed to repeat the request: the operation with the params sent to
    // the helper, and further down the arguments the agent gave. For this call the two are the
    // same.
    EXPECT_EQ(compact(*bench.pending->params), R"({"name":"o","purpose":"tidy up","type":"api"})");
    // The stored answer is the helper's own, without the wait_tool and next_steps that the shown
    // text carries.
    EXPECT_EQ(compact(*bench.pending->answer), pending.dump());
    // This value is above 2147483647, so the slot has to hold it in something wider than a signed
    // 32-bit integer.
    EXPECT_EQ(bench.pending->expires_at, 4102444800);
    ASSERT_TRUE(bench.pending->arguments);
    EXPECT_EQ(compact(**bench.pending->arguments), R"({"name":"o","purpose":"tidy up","type":"api"})");
}

TEST(VaultTools, LockAlwaysLocksAndSettingsTellViewsFromChanges) {
    // The three settings answers go in order to the view, the change and the forget. A refused
    // call that sent a request after all would use one up and shift the rest.
    ToolBench bench({ready_then_answer(answers({{"settings", {result({{"grant_mode", "per_use"}}), result(json::object()),
                                                              failure("approval required")}}}))});
    // Settings first: a change without a purpose sends nothing.
    const Answered refused = bench.call("credential_settings", R"({"grant_mode":"per_use"})");
    EXPECT_TRUE(refused.is_error);
    // This refusal is a plain sentence; the refusals of bad values below start with "Error: ".
    EXPECT_EQ(refused.text, "Changing settings requires a purpose.");
    // A mode or hours the helper refuses is refused before the unlock: nothing reaches it.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"grant_mode":"per-use","purpose":"p"})",
         "Error: grant_mode must be one of per_use / per_credential / per_session / remember"},
        {R"({"remember_hours":8761,"purpose":"p"})", "Error: remember_hours must be between 0 and 8760 (0 = forever)"},
        {R"({"grant_mode":"remember","remember_hours":-1,"purpose":"p"})",
         "Error: remember_hours must be between 0 and 8760 (0 = forever)"},
    };
    // The hours sit just outside the range on either side, 8761 and -1 against 0 to 8760. The last
    // case shows that a valid grant_mode does not save a bad number beside it.
    for (const auto& [arguments, text] : bad) {
        const Answered answered = bench.call("credential_settings", arguments);
        EXPECT_TRUE(answered.is_error) << arguments;
        EXPECT_EQ(answered.text, text) << arguments;
    }
    // No line at all on the first connection means that the four refused calls did not even start
    // an unlock.
    EXPECT_TRUE(bench.helper.lines(0).empty());
    // A forget of false changes nothing, so this counts as a view: it needs no purpose and is sent
    // with the default one.
    const Answered view = bench.call("credential_settings", R"({"forget":false})");
    EXPECT_EQ(view.text, "Current settings:\n{\n  \"grant_mode\": \"per_use\"\n}");
    // Zero hours is a value that was given, not a missing one, so this is a change and needs its
    // purpose. It goes out as 0.0.
    EXPECT_EQ(bench.call("credential_settings", R"({"remember_hours":0,"purpose":"keep"})").text,
              "Settings updated:\n{}");
    // forget true with a failing settings request still locks.
    const Answered forget = bench.call("credential_lock", R"({"forget":true})");
    // The failed request is what the agent hears about, though the vault is locked by then, as the
    // state below shows. A failure must not leave the vault open.
    EXPECT_TRUE(forget.is_error);
    EXPECT_EQ(forget.text, "Error: approval required");
    EXPECT_FALSE(session_lock_state(*bench.session).second["state"] == "unlocked");
    const Answered plain = bench.call("credential_lock", R"({"forget":false})");
    EXPECT_EQ(plain.text, "Vault locked.");
    EXPECT_FALSE(plain.is_error);
    const auto sent = bench.requests();
    // View, change and forget make three requests. The refused calls sent none, and neither did
    // the lock with forget false.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], R"(settings {"forget":false,"grant_mode":null,"purpose":"View vault settings","remember_hours":null})");
    EXPECT_EQ(sent[1], R"(settings {"forget":null,"grant_mode":null,"purpose":"keep","remember_hours":0.0})");
    EXPECT_EQ(sent[2], R"(settings {"forget":true,"purpose":"Lock and forget"})");
    // The session's single connection carried it all; locking afterwards did not open another.
    EXPECT_EQ(bench.helper.connections(), 1u);
}

TEST(VaultTools, UnlockSendsTheHintUnchangedAndGrantsTheKey) {
    // The first sessionInfo answer is an array where an object is expected, and the second is an
    // object with a session member of its own.
    ToolBench bench({ready_then_answer(answers(
        {{"list", {result(json::array({{{"type", "llm"}, {"name", "openai"}, {"kind", "static"}}}))}},
         {"grant", {result({{"granted", true}})}},
         {"sessionInfo", {result(json::array({1, 2})), result({{"grantMode", "per_use"}, {"session", "helper's"}})}}}))});
    const Answered unlocked = bench.call("credential_unlock", R"({"purpose":"work","name":" OpenAI "})");
    EXPECT_FALSE(unlocked.is_error) << unlocked.text;
    // With no object to show, the text falls back to the session's own id. The unlock itself still
    // counts as done.
    EXPECT_EQ(unlocked.text, "Vault unlocked.\n{\n  \"session\": \"" + bench.session->id + "\"\n}");
    // Here the helper's object is shown as it came, and its session member is not replaced by the
    // id of this session.
    EXPECT_EQ(bench.call("credential_unlock", R"({"purpose":"work"})").text,
              "Vault unlocked.\n{\n  \"grantMode\": \"per_use\",\n  \"session\": \"helper's\"\n}");
    const auto lines = bench.helper.lines(0);
    ASSERT_FALSE(lines.empty());
    // The first line on the connection carries the name with its spaces and capitals, just as the
    // agent wrote it.
    EXPECT_NE(lines[0].find(R"("name":" OpenAI ")"), std::string::npos) << lines[0];
    const auto sent = bench.requests();
    // The first call sends list, grant and sessionInfo; the second, which has no name to grant,
    // sends sessionInfo alone.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], R"(list {"purpose":"work"})");
    // The grant takes type and name from the listed row. The agent gave no type and wrote " OpenAI
    // ", which matched the row openai by its key, so llm/openai is what gets granted.
    EXPECT_NE(sent[1].find(R"("name":"openai")"), std::string::npos) << sent[1];
    EXPECT_NE(sent[1].find(R"("type":"llm")"), std::string::npos) << sent[1];
    EXPECT_EQ(sent[2], R"(sessionInfo {"purpose":"work"})");
}

TEST(VaultTools, TypesAreCreatedAndDeletedByTheirKey) {
    // Each operation has its own queue, so the four listTypes answers belong to the four
    // credential_delete_type calls in turn: empty, two credentials, another type, empty again.
    ToolBench bench({ready_then_answer(answers(
        {{"createType", {result({{"name", "api"}, {"created", false}}), result({{"name", "api"}, {"created", true}})}},
         {"listTypes",
          {result(json::array({{{"name", "api"}, {"count", 0}}})), result(json::array({{{"name", "api"}, {"count", 2}}})),
           result(json::array({{{"name", "web"}, {"count", 0}}})), result(json::array({{{"name", "api"}, {"count", 0}}}))}},
         {"deleteType", {result(true)}},
         {"exists", {result(3), result(false), result(true)}},
         {"delete", {result(true)}}}))});
    // The created flag in the reply chooses between the two texts, and the name shown is the
    // helper's "api", not the "API" that was sent.
    EXPECT_EQ(bench.call("credential_create_type", R"({"name":"API","purpose":"tidy up"})").text,
              "Credential type \"api\" already exists.");
    EXPECT_EQ(bench.call("credential_create_type", R"({"name":"API","purpose":"tidy up"})").text,
              "Created credential type \"api\".");
    const std::string remove = R"({"name":" API ","purpose":"tidy up"})";
    // Deleting a type lists the types first and looks for the key, here "api" for " API ". Only a
    // row with count 0 leads on to the question and then to deleteType.
    EXPECT_EQ(bench.call("credential_delete_type", remove).text, "Deleted credential type \"api\".");
    EXPECT_EQ(bench.dialogs, (std::vector<std::string>{"An AI agent wants to delete the credential type:\n\napi|Delete"}));
    const Answered full = bench.call("credential_delete_type", remove);
    EXPECT_TRUE(full.is_error);
    // A type that still holds credentials is refused before the user is asked.
    EXPECT_EQ(full.text, "Credential type \"api\" still contains 2 credential(s); delete them first.");
    EXPECT_EQ(bench.call("credential_delete_type", remove).text, "Credential type \"api\" not found.");
    bench.confirm = false;
    EXPECT_EQ(bench.call("credential_delete_type", remove).text, "The user declined the deletion.");
    // The first deletion and the declined one asked the user. The full type and the one not found
    // did not, or there would be more than two dialogs.
    EXPECT_EQ(bench.dialogs.size(), 2u);

    const std::string del = R"({"type":"API","name":"X","purpose":"tidy up"})";
    // The exists answers are used in turn: 3 is not a boolean and is malformed, false means not
    // found, and true lets the delete go out.
    EXPECT_TRUE(bench.call("credential_delete", del).text.starts_with("Error: malformed response: "));
    EXPECT_EQ(bench.call("credential_delete", del).text, "Credential \"api/x\" not found.");
    // bench.confirm is still false here and the deletion goes through, so this tool does not
    // depend on the answer that declined the type deletion above.
    EXPECT_EQ(bench.call("credential_delete", del).text, "Deleted credential \"api/x\".");

    std::vector<std::string> ops;
    // A recorded request is the operation, a space and the params, so cutting at the first space
    // leaves the operation.
    for (const std::string& request : bench.requests())
        ops.push_back(request.substr(0, request.find(' ')));
    // One deleteType among four listTypes, and one delete after three exists: a refusal at any
    // check sends no deletion.
    EXPECT_EQ(ops, (std::vector<std::string>{"createType", "createType", "listTypes", "deleteType", "listTypes",
                                             "listTypes", "listTypes", "exists", "exists", "exists", "delete"}));
    const auto sent = bench.requests();
    // The helper gets names and types as the agent wrote them, spaces and capitals included; the
    // trimmed lower-case key is for matching and for the texts.
    EXPECT_EQ(sent[0], R"(createType {"description":null,"name":"API","purpose":"tidy up"})");
    EXPECT_EQ(sent[3], R"(deleteType {"name":" API ","purpose":"tidy up"})");
    EXPECT_EQ(sent[10], R"(delete {"name":"X","purpose":"tidy up","type":"API"})");
}

TEST(VaultTools, ExportWritesOnlyAStaticValueToAPrivateFile) {
    ct::test::TempDir home("ct-home");
    const char* old_home = std::getenv("HOME");
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the environment changes.
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    const json x_row = {{"type", "api"}, {"name", "x"}, {"kind", "static"}};
    // A call with a type goes straight to get, and a call without one lists first. So calls two,
    // three and four use the three lists, and calls one, four, five and six use the four get
    // replies.
    ToolBench bench({ready_then_answer(answers(
        {{"list",
          {result(json::array({{{"type", "api"}, {"name", "x"}, {"kind", "oauth2"}}})),
           result(json::array({{{"type", "b"}, {"name", "x"}, {"kind", "static"}}, {{"type", "a"}, {"name", "x"}, {"kind", "static"}}})),
           result(json::array({x_row}))}},
         {"get",
          {result({{"type", "api"}, {"name", "x"}}),
           result({{"type", "api"}, {"name", "x"}, {"value", ""}, {"fields", {{"token", "t0k"}}}}),
           result({{"type", "api"}, {"name", "x"}, {"value", ""}, {"fields", {{"token", "t0k"}}}}),
           result({{"type", "api"}, {"name", "x"}, {"value", ""}})}}}))});
    const Answered oauth = bench.call("credential_export_file", R"({"type":"api","name":"x","purpose":"ssh in"})");
    EXPECT_TRUE(oauth.is_error);
    // The reply to this get has neither value nor fields, and that is how the tool knows there is
    // nothing raw to export.
    EXPECT_EQ(oauth.text, "Credential \"api/x\" is not a static credential; it has no raw value to export.");
    EXPECT_EQ(bench.call("credential_export_file", R"({"name":"x","purpose":"ssh in"})").text,
              "Error: No static credential named \"x\" found");
    // The name is matched by its key, so " X " finds x. Both rows are static, and their types are
    // named in the order of the list, b before a.
    EXPECT_EQ(bench.call("credential_export_file", R"({"name":" X ","purpose":"ssh in"})").text,
              "Error: Multiple credentials are named \"x\" (b, a); please specify type");
    // The one static row supplies the type. The main value is an empty string in this reply, which
    // does not matter because a field is asked for.
    const Answered written =
        bench.call("credential_export_file", R"({"name":"x","field":"token","purpose":"ssh in"})");
    EXPECT_FALSE(written.is_error) << written.text;
    const std::string header = "Written to a private file (content not returned to me):\n";
    // The text after the header is parsed as JSON next, so the test stops here if the header is
    // not there.
    ASSERT_TRUE(written.text.starts_with(header)) << written.text;
    const json shown = json::parse(written.text.substr(header.size()));
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown["note"].get<std::string>().starts_with("Readable only by your own account;"));
    const std::filesystem::path path = shown["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), home.path() / ".corsanth" / "run");
    // The name is built from the process id, digits, the session id, then type, name and field,
    // and 16 hex digits. The parts the test cannot know beforehand are matched by pattern.
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex(std::to_string(::getpid()) + R"(\.\d+-)" + bench.session->id +
                                            R"(-api-x-token-[0-9a-f]{16}\.key)")))
        << path;
    std::ifstream in(path);
    // The file holds the bare value, with no line break added at the end.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "t0k");
    EXPECT_EQ(written.text.find("t0k"), std::string::npos);
    // The error names the fields that exist, so the agent can choose again, but not their values.
    EXPECT_EQ(bench.call("credential_export_file", R"({"type":"api","name":"x","field":"nope","purpose":"ssh in"})").text,
              "Credential \"api/x\" has no field \"nope\" (available: token)");
    // An empty main value counts as none, and with no fields either the list of choices reads
    // "none".
    EXPECT_EQ(bench.call("credential_export_file", R"({"type":"api","name":"x","purpose":"ssh in"})").text,
              "Credential \"api/x\" has no main value; pass field to select one (available: none)");
    EXPECT_EQ(bench.call("credential_lock").text, "Vault locked.");
    // Locking the vault takes the exported file away, so its life ends with the unlocked session.
    EXPECT_FALSE(std::filesystem::exists(path));
    ::setenv("HOME", saved_home.c_str(), 1);
}

// A one-shot connection answering its single request with `answer`.
FakeHelper::Script one_shot(json answer) {
    // The answer is captured by copy, because the script runs after this function has returned. A
    // connection that ends without a line gets no reply.
    return [answer](ct::test::FakeConnection& c) {
        if (auto line = c.read_line())
            c.write(ct::test::reply_line(json::parse(*line), answer));
    };
}

TEST(VaultTools, StatusWhileLockedAsksNoSessionInfoAndReportsEveryFailureAsAMember) {
    // This script ends without answering, so the protection probe gets no report. The status then
    // shows null for it and puts the reason in protection_error.
    const FakeHelper::Script silent_probe = [](ct::test::FakeConnection&) {};
    // The scripts serve the connections in order: the probe, the remote status, then the pending
    // list. With the vault locked, each question opens a connection of its own.
    ToolBench bench({silent_probe, one_shot(failure("Remote helper unavailable")),
                     one_shot(result({{"pending", json::array()}}))});
    // An argument the tool does not know is ignored, not refused.
    const Answered status = bench.call("credential_status", R"({"anything":[1]})");
    EXPECT_FALSE(status.is_error);
    ASSERT_TRUE(status.text.starts_with("Status:\n")) << status.text;
    // The eight characters skipped are "Status:" and its line break; the rest is JSON.
    const json shown = json::parse(status.text.substr(8));
    EXPECT_EQ(shown["state"], "locked");
    EXPECT_TRUE(shown["vault_protection"].is_null());
    EXPECT_TRUE(shown["protection_error"].is_string());
    EXPECT_FALSE(shown.contains("grants"));
    // A failed remote status is filled in with an offline relay, no approvers and zero grants,
    // with the failure as status_error. It does not stop the pending list from being asked for and
    // shown.
    EXPECT_EQ(shown["remote_approval"],
              json::parse(R"({"approvers":[],"grants":0,"pending":[],"relay":"offline","runtime_budget_s":50,"status_error":"Remote helper unavailable","unattended":false})"));
    EXPECT_EQ(bench.helper.connections(), 3u);
    const auto pending = bench.helper.lines(2);
    ASSERT_EQ(pending.size(), 1u);
    // The pending list is asked for by the id of the parent process, so the expected text has to
    // be put together at run time.
    EXPECT_NE(pending[0].find(R"("op":"remote.pending.list","params":{"agent_pid":)" + std::to_string(::getppid()) + "}"),
              std::string::npos)
        << pending[0];
}

TEST(VaultTools, StatusShowsNoGrantsWhenTheSessionLocksBetweenItsTwoReadings) {
    // The helper answers sessionInfo without a protection report and ends the session at once;
    // the probe that follows waits until the session has taken that end, which puts the lock
    // between the tool's first and second reading of the lock state.
    const FakeHelper::Script answer_then_end = [](ct::test::FakeConnection& c) {
        // The first line is read before the ready message goes out. A connection that closes
        // without one is simply left.
        if (!c.read_line())
            return;
        c.write(ct::test::kReady);
        while (auto line = c.read_line()) {
            const auto request = json::parse(*line);
            const bool info = request["op"] == "sessionInfo";
            c.write(ct::test::reply_line(request, info ? result({{"grantMode", "per_use"}}) : result(json::array())));
            // Returning right after the sessionInfo reply ends the connection, which is what locks
            // the session. The earlier list request only gets its answer and the loop goes on.
            if (info)
                return;
        }
    };
    // The script must exist before the bench, and the session exists only once the bench does. So
    // the script holds a reference to this pointer, which is filled in afterwards.
    std::atomic<Session*> watched{nullptr};
    const FakeHelper::Script probe_once_locked = [&watched](ct::test::FakeConnection&) {
        (void)ct::test::eventually([&] { return session_lock_state(*watched.load()).second["state"] == "locked"; });
    };
    ToolBench bench({answer_then_end, probe_once_locked, one_shot(result({{"approval", json::object()}})),
                     one_shot(result({{"pending", json::array()}}))});
    // This must come before the status call, since the probe script dereferences the pointer
    // without a check for null.
    watched = bench.session.get();
    // The list call opens the vault over the first connection, so that the status call starts from
    // an unlocked session.
    ASSERT_FALSE(bench.call("credential_list", R"({"purpose":"open up"})").is_error);
    const Answered status = bench.call("credential_status");
    ASSERT_TRUE(status.text.starts_with("Status:\n")) << status.text;
    const json shown = json::parse(status.text.substr(8));
    EXPECT_EQ(shown["state"], "locked");
    // Although sessionInfo was answered with a grant mode, the grants are left out, because the
    // state shown beside them is locked.
    EXPECT_FALSE(shown.contains("grants"));
    EXPECT_TRUE(shown["vault_protection"].is_null());
    EXPECT_TRUE(shown["protection_error"].is_string());
    // That sessionInfo was asked for shows that the first reading still found the session
    // unlocked.
    EXPECT_EQ(bench.requests().back(), "sessionInfo null");
    // One connection for the session, then one each for the probe, the remote status and the
    // pending list.
    EXPECT_EQ(bench.helper.connections(), 4u);
}

TEST(VaultTools, StatusWhenUnlockedTakesProtectionAndGrantsFromSessionInfo) {
    // The report has to be one that parse_vault_protection accepts; the test checks that further
    // down. Keep it complete when the parser asks for more members.
    const json protection = json::parse(R"({
      "provider": "windows_hello", "tpm_backed": false, "recovery_configured": true, "device_binding": true,
      "migration_backup_present": false, "legacy_key_present": false, "hardware_required": false,
      "key_protection": {"scheme": "windows_hello_software", "hardware": "software", "evidence": "hello_metadata",
                         "authentication": "windows_hello", "summary": "software key"},
      "tpm": {"availability": "detected", "version": "2.0", "implementation": "unknown", "evidence": "linux_sysfs"},
      "remote_identity": {"pcp_ecdh": null, "pcp_ecdsa": null, "ready": false, "evidence": "pcp_machine_key_inventory"}
    })");
    // Two answers are queued for remote.status. The relay, the approver and the grants expected
    // below are those of the second.
    ToolBench bench({ready_then_answer(answers(
        {{"list", {result(json::array())}},
         {"sessionInfo", {result({{"grantMode", "per_use"}, {"vault_protection", protection}})}},
         {"remote.status", {result({{"approval", json::object()}}), result({{"relay", "online"}, {"approvers", json::array({"phone"})}, {"grants_n", 2}, {"unattended", true}})}},
         {"remote.pending.list", {result({{"pending", json::array()}})}}}))});
    ASSERT_FALSE(bench.call("credential_list", R"({"purpose":"open up"})").is_error);
    const Answered status = bench.call("credential_status");
    ASSERT_TRUE(status.text.starts_with("Status:\n")) << status.text;
    const json shown = json::parse(status.text.substr(8));
    EXPECT_EQ(shown["state"], "unlocked");
    EXPECT_EQ(shown["grants"]["grantMode"], "per_use");
    // The helper's grants_n appears as grants, and with nothing failed there is no status_error
    // member.
    EXPECT_EQ(shown["remote_approval"],
              json::parse(R"({"approvers":["phone"],"grants":2,"pending":[],"relay":"online","runtime_budget_s":50,"unattended":true})"));
    const auto sent = bench.requests();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1], "sessionInfo null");
    // A valid report from sessionInfo means no probe connection.
    ASSERT_TRUE(ct::platform::parse_vault_protection(ct::test::parsed(protection.dump())).ok());
    // The report is passed through whole, members that are null included.
    EXPECT_EQ(shown["vault_protection"], protection);
    EXPECT_FALSE(shown.contains("protection_error"));
    // While unlocked, the remote questions also go over the session's connection, where a locked
    // status opens one for each.
    EXPECT_EQ(bench.helper.connections(), 1u);
}

TEST(ToolCommon, ResolveCredentialTypeMatchesTheKeyAmongTheKinds) {
    struct Case {
        std::optional<std::string> type;
        std::string name;
        std::vector<std::string> kinds;
        json rows;
        std::string expected;
    };
    // With a type given, the rows do not matter: " Given " stays as written, while the name is
    // trimmed, even of the wide space U+3000. Without one, the rows decide, and only kinds on the
    // case's list count: oauth2 is passed over for {static} and found for {static, oauth2}. Names
    // match without regard to case beyond ASCII too, as Ä and ä show.
    const std::vector<Case> cases = {
        // The type as given, the name as the helper stores it.
        {"given", "x", {"static"}, json::array(), "given/x"},
        {" Given ", " X\u3000", {"static"}, json::array(), " Given /x"},
        {std::nullopt, " X ", {"static"},
         json::array({{{"type", "b"}, {"name", "x"}, {"kind", "static"}}, {{"type", "a"}, {"name", "x"}, {"kind", "static"}}}),
         "error: Multiple credentials are named \"x\" (b, a); please specify type"},
        {std::nullopt, "x", {"static"}, json::array({{{"type", "api"}, {"name", "x"}, {"kind", "oauth2"}}}),
         "error: No static credential named \"x\" found"},
        {std::nullopt, "X", {"static", "oauth2"}, json::array({{{"type", "api"}, {"name", "x"}, {"kind", "oauth2"}}}),
         "api/x"},
        {std::nullopt, "Ä", {"static"}, json::array({{{"type", "t"}, {"name", "ä"}, {"kind", "static"}}}), "t/ä"},
        {std::nullopt, "x", {"static"}, json::array({{{"type", "api"}, {"name", "x"}}}),
         "error: malformed response: missing field `kind` in struct Entry"},
    };
    ct::i18n::set_language("en");
    std::vector<json> lists;
    for (const Case& c : cases) {
        // Cases with a type send no list request. A reply queued for one would stay over and be
        // taken by the next case, which would then be judged against the wrong rows.
        if (!c.type)
            lists.push_back(result(c.rows));
    }
    FakeHelper helper({ready_then_answer(answers({{"list", lists}}))});
    auto session = approval_session(helper.endpoint());
    asio::io_context io;
    const ToolContext tool{session, "find", std::nullopt, nullptr};
    for (const Case& c : cases) {
        auto resolved = run_on(io, resolve_credential_type(tool, c.type, c.name, c.kinds));
        // Both outcomes become one string, so the table needs a single expected column: type/name
        // on success, "error: " and the message on failure.
        EXPECT_EQ(resolved ? resolved->type + "/" + resolved->name : "error: " + resolved.error().message, c.expected)
            << c.name;
    }
    lock_session(*session);
    helper.stop();
}

TEST(ToolCommon, ResultShapes) {
    ct::i18n::set_language("en");
    auto shown = json_text_result("Head:", parsed(R"({"b":[1],"a":"x"})"));
    // The text is the heading, a line break and the indented value with its keys in order, and
    // isError is written out even when it is false.
    EXPECT_EQ(compact(*shown.value),
              R"({"content":[{"text":"Head:\n{\n  \"a\": \"x\",\n  \"b\": [\n    1\n  ]\n}","type":"text"}],"isError":false})");
    EXPECT_EQ(compact(*finish_tool_result("boom").value),
              R"({"content":[{"text":"Error: boom","type":"text"}],"isError":true})");
    // The marker alone does not make an approval result. What follows has to be JSON; if it is
    // not, the whole message is shown as an ordinary error, marker included.
    EXPECT_EQ(compact(*finish_tool_result("[CORSANTH_APPROVAL_RESULT]not json").value),
              R"({"content":[{"text":"Error: [CORSANTH_APPROVAL_RESULT]not json","type":"text"}],"isError":true})");
    const auto approval = finish_tool_result(R"([CORSANTH_APPROVAL_RESULT]{"status":"approval_denied"})");
    // With valid JSON after the marker, even a denial is a normal result for the agent and not an
    // error.
    EXPECT_EQ((*approval.value)["isError"], false);
    // The word before the message follows the language, down to the full-width colon. English is
    // set again right away for the checks and tests that follow.
    ct::i18n::set_language("zh");
    EXPECT_EQ(compact(*finish_tool_result("x").value), R"({"content":[{"text":"错误：x","type":"text"}],"isError":true})");
    ct::i18n::set_language("en");
    // The key drops surrounding blanks, U+3000 and tab among them, and lower-cases letters outside
    // ASCII as well.
    EXPECT_EQ(type_name_key("\u3000 ÄPI\t"), "äpi");
}

TEST(ReplyRecords, ObjectAndArrayFormsWithOptionalMembers) {
    struct Case {
        std::string reply;
        std::string expected;  // "ok ..." or the error text
    };
    // The reply is folded into one line of text, with "-" for a member that is absent or null, so
    // an absent fields and an empty one ("0") can be told apart.
    auto credential = [](const std::string& text) {
        auto r = read_credential_reply(parsed(text));
        if (!r)
            return r.error().message;
        return std::string("ok value=") + (r->value ? std::string(r->value->view()) : "-") +
               " fields=" + (r->fields ? std::to_string(r->fields->size()) : "-");
    };
    // A record may come as an object or as an array in member order, value before fields. In the
    // array form both places must be there, so [null] fails, while an object may leave members
    // out. The expected "x" stands for any refusal.
    const std::vector<Case> cases = {
        {R"({"value":null})", "ok value=- fields=-"},
        {R"({"value":"v","other":1})", "ok value=v fields=-"},
        {R"(["v",{"a":"1"}])", "ok value=v fields=1"},
        {R"([null])", "x"},
        {R"({"fields":{"a":1}})", "x"},
        {R"("text")", "x"},
    };
    for (const Case& c : cases) {
        const std::string got = credential(c.reply);
        // Only the refusal is checked for these, so the wording of the error is free to change.
        if (c.expected == "x")
            EXPECT_FALSE(got.starts_with("ok")) << c.reply;
        else
            EXPECT_EQ(got, c.expected) << c.reply;
    }
    auto raw = read_raw_reply(parsed(R"({"type":"t","name":"n"})"));
    ASSERT_TRUE(raw.ok());
    // Flags missing from the reply read as false, whereas a missing type, two lines on, is an
    // error that names the field.
    EXPECT_FALSE(raw->type_created);
    EXPECT_FALSE(raw->replaced);
    EXPECT_EQ(read_raw_reply(parsed(R"({"name":"n"})")).error().message, "missing field `type` in struct R");
    // In the array form, optional members still take their places, here as two nulls at the end.
    auto exported = read_export_reply(parsed(R"(["t","n",null,null])"));
    ASSERT_TRUE(exported.ok());
    EXPECT_EQ(exported->type, "t");
    // A count has to be a whole number; 1.5 is refused, not rounded.
    EXPECT_FALSE(read_type_entries(parsed(R"([{"name":"a","count":1.5}])")).ok());
    // A single entry outside an array is refused too, since the reply must be a list.
    EXPECT_FALSE(read_type_entries(parsed(R"({"name":"a","count":1})")).ok());
    // The outer array is the list and the inner one an entry in array form, so "a" is the name and
    // 3 the count.
    auto types = read_type_entries(parsed(R"([["a",3]])"));
    ASSERT_TRUE(types.ok());
    EXPECT_EQ(types->at(0).count, 3);
}

}  // namespace
}  // namespace ct::mcp
