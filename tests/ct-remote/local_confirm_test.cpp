// The owner's confirmation at this computer over the helper's real production object: a
// scripted agent interface answering each dialog kind with a canned reply, and live sessions
// (of a scripted process table) whose confirm operation answers as the test says.
#include "ct-remote/approvals/local_confirm.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-platform/agent_dialogs.hpp"
#include "ct-remote/runtime/helper_production.hpp"
#include "ct-vault/temp_dir.hpp"
#include "scripted_inspector.hpp"
#include "support/in_memory_remote.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::core::ApprovalLevel;
using ct::test::run_task;

// Each dialog kind answered with its canned reply; every dialog asked is kept.
class CannedDialogs final : public RemoteUi {
  public:
    // The request is recorded before the reply is looked up, so a dialog that nobody prepared
    // still shows in asked. A kind with no canned reply answers remote_ui_unavailable, which lets
    // a test play an agent that cannot show that dialog.
    boost::asio::awaitable<ct::base::Result<JsonBox>> send(std::string kind, JsonBox payload) const override {
        asked.emplace_back(kind, *payload);
        const auto found = replies.find(kind);
        if (found == replies.end())
            co_return ct::base::coded_error("remote_ui_unavailable");
        co_return found->second;
    }
    // Keyed by dialog kind. A reply is not used up by being sent: it answers every later dialog of
    // its kind until a test replaces or erases it.
    std::map<std::string, ct::base::Result<JsonBox>> replies;
    // In the order asked, across all kinds. It is mutable because the interface makes send const.
    mutable std::vector<std::pair<std::string, Json>> asked;
};

// Folds a result into one string so that the tables can list levels and error codes side by side.
// An error without a code reads "(no code)", and a level other than strong reads "quick".
std::string outcome_of(const ct::base::Result<ApprovalLevel>& result) {
    if (!result)
        return result.error().code.value_or("(no code)");
    return *result == ApprovalLevel::strong ? "strong" : "quick";
}

class LocalConfirm : public ::testing::Test {
  protected:
    // Declared before production, because members are initialised in order and production takes
    // the inspector in its constructor.
    std::shared_ptr<ct::test::ScriptedInspector> inspector = std::make_shared<ct::test::ScriptedInspector>();
    std::shared_ptr<HelperProduction> production = std::make_shared<HelperProduction>(inspector);
    std::shared_ptr<CannedDialogs> dialogs = std::make_shared<CannedDialogs>();
    // The time stays fixed unless a test moves it, and it reaches the approval dialog as "now", so
    // the expected payload there repeats this number.
    std::shared_ptr<ct::test::TestClock> clock = std::make_shared<ct::test::TestClock>(1'718'000'000);
    // What the sessions' confirm operation answers, and the messages it was asked.
    ct::base::Status session_answer;
    // One entry for each time a session opened by open_session was asked to confirm.
    std::vector<std::string> session_messages;

    void SetUp() override {
        // The prompts are compared word for word, so the language is pinned here. Tests that
        // switch to Chinese rely on TearDown to drop the choice before the next test.
        ct::i18n::set_language("en");
    }
    void TearDown() override { ct::i18n::forget_language_for_tests(); }

    // A failed ASSERT in this helper or in open_session returns from the helper only; the calling
    // test goes on with its next line.
    void connect_agent() { ASSERT_TRUE(production->install_remote_ui(dialogs)); }
    // insert_or_assign replaces an earlier reply of the same kind, where a plain insert would keep
    // the old one and a table loop would test its first row again and again.
    void reply(const std::string& kind, const char* text) { dialogs->replies.insert_or_assign(kind, JsonBox(Json::parse(text))); }

    // Puts the process in the scripted table, then registers a live session for it whose
    // confirmation is answered by the fixture rather than by an owner.
    void open_session(const std::string& id, std::uint32_t pid = 4242) {
        inspector->run(pid);
        auto handle = std::make_shared<SessionHandle>();
        handle->context.session = id;
        // session_answer is read when the session is asked, not when it is opened, so a test may
        // change it between confirmations. The coroutine reaches the fixture through the closure's
        // own capture, so the closure must stay alive until the coroutine has finished.
        handle->confirm = [this](std::string message) -> boost::asio::awaitable<ct::base::Status> {
            session_messages.push_back(std::move(message));
            co_return session_answer;
        };
        ASSERT_TRUE(production->register_live_session(id, 1000, pid, 3600, std::move(handle)));
    }

    // Runs one whole confirmation to its end and returns the level or error code as text. The same
    // production object fills the first two parts, so a session registered or an agent installed
    // on it is what the confirmation finds.
    std::string confirm(const std::string& operation, const char* request) {
        return outcome_of(run_task(
            confirm_locally(LocalConfirmParts{production.get(), production.get(), clock}, operation, Json::parse(request))));
    }
};

// Shows which code belongs to which lack. A request that names no session fails as
// session_unavailable, and a session_id that is not a string counts as naming none, while a string
// that matches no live session gives session_expired.
TEST_F(LocalConfirm, WithoutAnAgentOrASessionNobodyCanBeAsked) {
    EXPECT_EQ(confirm("pair_start", "{}"), "session_unavailable");
    EXPECT_EQ(confirm("local_approval", R"({"session_id":7})"), "session_unavailable");
    EXPECT_EQ(confirm("local_approval", R"({"session_id":"gone"})"), "session_expired");
}

TEST_F(LocalConfirm, ARequestNamingASessionIsConfirmedThroughThatSessionEvenWithTheAgentConnected) {
    connect_agent();
    // This reply would also lead to "strong", so the level alone cannot show which way the request
    // went. The empty dialog list and the one session message below prove that it was the session.
    reply("authenticate", R"({"outcome":"approved"})");
    open_session("s-1");
    EXPECT_EQ(confirm("local_approval", R"({"session_id":"s-1","tier":"T1"})"), "strong");
    EXPECT_TRUE(dialogs->asked.empty());
    ASSERT_EQ(session_messages.size(), 1u);
    // The session gets one text: the operation's title, a line break, then the whole request as
    // compact JSON, session_id included.
    EXPECT_EQ(session_messages[0], "Approve Corsanth operation\n{\"session_id\":\"s-1\",\"tier\":\"T1\"}");
}

// Text that is a JSON object is judged by its code: the four listed local_approval codes pass
// unchanged and an unknown one becomes local_approval_unavailable. Other text is searched for a
// timeout phrase without regard to case, so "Timed Out" matches but "time out" does not. What
// matches nothing, the empty text too, is unavailable.
TEST_F(LocalConfirm, ASessionsRefusalIsMappedByItsCodeThenByWhatItSays) {
    open_session("s-1");
    struct Case {
        std::string failure;
        const char* code;
    };
    const std::vector<Case> cases = {
        {R"({"code":"local_approval_denied"})", "local_approval_denied"},
        {R"({"code":"local_approval_cancelled","message":"no"})", "local_approval_cancelled"},
        {R"({"code":"local_approval_failed"})", "local_approval_failed"},
        {R"({"code":"local_approval_timeout"})", "local_approval_timeout"},
        {R"({"code":"something_else"})", "local_approval_unavailable"},
        {"Timed Out", "local_approval_timeout"},
        {"the request TIMEOUT passed", "local_approval_timeout"},
        {"认证超时", "local_approval_timeout"},
        {"time out", "local_approval_unavailable"},
        {"no agent", "local_approval_unavailable"},
        {"", "local_approval_unavailable"},
    };
    for (const Case& c : cases) {
        session_answer = ct::base::Error::other(c.failure);
        EXPECT_EQ(confirm("local_approval", R"({"session_id":"s-1"})"), c.code) << c.failure;
        // The mapping is also called directly, so a failing row shows whether the mapping itself
        // is wrong or the way the session's error reaches it.
        EXPECT_EQ(session_confirm_failure_code(c.failure), c.code) << c.failure;
    }
}

// An aud of "*" needs two agreements, first to the global dialog and then to the ordinary grant
// prompt. The rows cover the first dialog going wrong, the last part covers both being accepted.
TEST_F(LocalConfirm, AGlobalGrantAsksTheGlobalDialogFirstAndItsRefusalEndsTheConfirmation) {
    connect_agent();
    // The bounds give 3700 - 100 = 3600 seconds, the duration expected in the second dialog's
    // message.
    const char* global = R"({"intent":{"aud":"*","nbf":100,"exp":3700}})";
    struct Case {
        const char* reply;
        const char* outcome;
    };
    // Both ok and confirmed must be real booleans. A confirmed of "yes" is a malformed response,
    // while an ok of "true" counts as not ok and, with no known error beside it, becomes
    // remote_ui_unavailable. A known error such as remote_request_expired passes through, but
    // remote_action_cancelled is reported as user_cancelled.
    const std::vector<Case> cases = {
        {R"({"ok":true,"confirmed":false})", "user_cancelled"},
        {R"({"ok":true,"confirmed":"yes"})", "invalid_remote_response"},
        {R"({"ok":false,"error":"remote_action_cancelled"})", "user_cancelled"},
        {R"({"ok":false,"error":"who_knows"})", "remote_ui_unavailable"},
        {R"({"ok":false,"error":"remote_request_expired"})", "remote_request_expired"},
        {R"({"ok":"true","confirmed":true})", "remote_ui_unavailable"},
        {R"([])", "invalid_remote_response"},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so that the count below is this row's dialogs and not the sum so
        // far.
        dialogs->asked.clear();
        reply("remote_confirm_global", c.reply);
        EXPECT_EQ(confirm("issue_grant", global), c.outcome) << c.reply;
        // Exactly one dialog proves that the refusal stopped the confirmation. No "confirm" reply
        // exists yet, but a second dialog would still be counted, since send records before it
        // looks for a reply.
        ASSERT_EQ(dialogs->asked.size(), 1u) << c.reply;
        EXPECT_EQ(dialogs->asked[0].first, "remote_confirm_global");
        EXPECT_EQ(dialogs->asked[0].second, Json::object());
    }
    dialogs->asked.clear();
    reply("remote_confirm_global", R"({"ok":true,"confirmed":true})");
    reply("confirm", R"({"confirmed":true})");
    // Accepting both dialogs yields strong without any authentication dialog: the list holds just
    // the global question and the grant prompt.
    EXPECT_EQ(confirm("issue_grant", global), "strong");
    ASSERT_EQ(dialogs->asked.size(), 2u);
    EXPECT_EQ(dialogs->asked[1].first, "confirm");
    EXPECT_EQ(dialogs->asked[1].second["message"],
              "Confirm issuing remote authorization\nGrant duration: 3600 seconds\nExecutor: *");
}

// Calls the prompt builder directly, so no agent is needed. Each row expects either the full text
// the owner would read or the code that stops the grant before anything is shown.
TEST_F(LocalConfirm, GrantPromptsAreWrittenExactlyOrRefused) {
    struct Case {
        std::string operation;
        Json request;
        std::string expected;  // the message, or the refusal's code
    };
    // Too long for a credential, which is refused as invalid_grant rather than cut short in the
    // prompt.
    const std::string long_name(4097, 'a');
    // One character over the longest aud accepted: the row with 256 characters below gets its
    // prompt, this one gets wrong_recipient.
    const std::string long_aud(257, 'd');
    // The duration is exp - nbf and must be above zero, so 100 to 100 and 100 to 99 are refused. A
    // missing or null exp means until revoked and needs no nbf, but an exp without nbf is refused.
    // Both must be integers, so 3700.0 and "3700" fail, as do a value above the signed 64-bit
    // range and the pair of extremes whose difference would overflow.
    const std::vector<Case> cases = {
        {"issue_grant", Json::parse(R"({"intent":{"nbf":100,"exp":100,"aud":"dev-1"}})"), "invalid_grant"},
        {"issue_grant", Json::parse(R"({"intent":{"nbf":100,"exp":99,"aud":"dev-1"}})"), "invalid_grant"},
        {"issue_grant", Json::parse(R"({"intent":{"nbf":100,"exp":3700,"aud":"dev-1"}})"),
         "Confirm issuing remote authorization\nGrant duration: 3600 seconds\nExecutor: dev-1"},
        {"prepare_grant", Json::parse(R"({"intent":{"aud":"dev-1"}})"),
         "Confirm remote unattended authorization\nGrant duration: until revoked\nExecutor: dev-1"},
        {"issue_grant", Json::parse(R"({"intent":{"exp":null,"aud":"dev-1"}})"),
         "Confirm issuing remote authorization\nGrant duration: until revoked\nExecutor: dev-1"},
        {"issue_grant",
         Json::parse(R"({"intent":{"scope":{"max_tier":"T2","credential":"github/main"},"nbf":0,"exp":60,"aud":"dev-1"}})"),
         "Confirm issuing remote authorization\nIncludes sensitive operations (T2)\nCredential: github/main\n"
         "Grant duration: 60 seconds\nExecutor: dev-1"},
        {"issue_grant", Json::parse(R"({"intent":{"exp":3700,"aud":"dev-1"}})"), "invalid_grant"},
        {"issue_grant", Json::parse(R"({"intent":{"nbf":100,"exp":3700.0,"aud":"dev-1"}})"), "invalid_grant"},
        {"issue_grant", Json::parse(R"({"intent":{"nbf":100,"exp":"3700","aud":"dev-1"}})"), "invalid_grant"},
        {"issue_grant", Json::parse(R"({"intent":{"nbf":100,"exp":18446744073709551615,"aud":"dev-1"}})"),
         "invalid_grant"},
        {"issue_grant", Json::parse(R"({"intent":{"nbf":-9223372036854775808,"exp":9223372036854775807,"aud":"d"}})"),
         "invalid_grant"},
        {"issue_grant", Json{{"intent", {{"scope", {{"credential", long_name}}}, {"aud", "dev-1"}}}}, "invalid_grant"},
        {"issue_grant", Json{{"intent", {{"scope", {{"credential", "git\thub"}}}, {"aud", "dev-1"}}}}, "invalid_grant"},
        {"issue_grant", Json{{"intent", {{"aud", long_aud}}}}, "wrong_recipient"},
        {"issue_grant", Json{{"intent", {{"aud", std::string(256, 'd')}}}},
         "Confirm issuing remote authorization\nGrant duration: until revoked\nExecutor: " + std::string(256, 'd')},
        {"issue_grant", Json::parse(R"({"intent":{"aud":""}})"), "wrong_recipient"},
        {"issue_grant", Json::parse(R"({"intent":{}})"), "wrong_recipient"},
    };
    for (const Case& c : cases) {
        const auto prompt = build_confirm_prompt(c.operation, c.request);
        // Message and code share one string, so a prompt built where a refusal was due shows its
        // text in the failure output.
        const std::string got = prompt ? prompt->message : prompt.error().code.value_or("(no code)");
        EXPECT_EQ(got, c.expected) << c.request.dump();
        if (prompt) {
            // Each grant prompt built here asks for strong, with or without T2 in its scope.
            EXPECT_EQ(prompt->level, ApprovalLevel::strong);
        }
    }
}

// Checks that the lines and their order match the English prompts, with only the wording changed,
// and that values such as github/main and the aud are left untranslated.
TEST_F(LocalConfirm, ChinesePromptsAndTitlesUseTheirOwnTexts) {
    ct::i18n::set_language("zh");
    const auto prompt = build_confirm_prompt(
        "issue_grant",
        Json::parse(R"({"intent":{"scope":{"max_tier":"T2","credential":"github/main"},"nbf":0,"exp":60,"aud":"d"}})"));
    ASSERT_TRUE(prompt.ok());
    EXPECT_EQ(prompt->message, "确认签发远程授权\n含敏感操作（T2）\n凭证：github/main\n授权期限：60 秒\n执行端：d");
    const auto forever = build_confirm_prompt("prepare_grant", Json::parse(R"({"intent":{"aud":"d"}})"));
    ASSERT_TRUE(forever.ok());
    EXPECT_EQ(forever->message, "确认启用远程无人值守授权\n授权期限：直到撤销\n执行端：d");
    const auto directive = build_confirm_prompt(
        "issue_directive", Json::parse(R"({"minimum_level":"quick","directive":{"op":"lock","aud":"d"}})"));
    ASSERT_TRUE(directive.ok());
    EXPECT_EQ(directive->message, "锁定远程凭证库\n执行端：d");
    EXPECT_EQ(confirm_title("remote_settings"), "确认更改 Corsanth 授权设置");
    // An operation without a title of its own gets the general one, so an unknown name still
    // yields readable text.
    EXPECT_EQ(confirm_title("anything"), "确认 Corsanth 远程操作");

    connect_agent();
    reply("authenticate", R"({"outcome":"approved"})");
    EXPECT_EQ(confirm("revoke_device", "{}"), "strong");
    // For an operation with no prompt of its own, the title becomes the reason in the
    // authentication dialog. The label of the cancel button follows the language too.
    EXPECT_EQ(dialogs->asked.back().second, Json::parse(R"({"reason":"确认移除远程设备","cancel":"取消"})"));
}

// The level, the operation and the recipient of a directive are checked before the owner is asked,
// so that nobody is asked to agree to something that would be refused afterwards.
TEST_F(LocalConfirm, DirectivesNeedAKnownLevelBeforeAnyDialog) {
    connect_agent();
    // The agent would agree to anything asked, so the refusals that follow can only come from the
    // checks made before the dialog.
    reply("confirm", R"({"confirmed":true})");
    EXPECT_EQ(confirm("issue_directive", R"({"minimum_level":"medium","directive":{"op":"lock","aud":"d"}})"),
              "insufficient_level");
    // A missing minimum_level is refused just like an unknown one; no default is assumed.
    EXPECT_EQ(confirm("issue_directive", R"({"directive":{"op":"lock","aud":"d"}})"), "insufficient_level");
    EXPECT_EQ(confirm("issue_directive", R"({"minimum_level":"quick","directive":{"op":"explode","aud":"d"}})"),
              "invalid_directive");
    EXPECT_EQ(confirm("issue_directive", R"({"minimum_level":"quick","directive":{"op":"lock","aud":""}})"),
              "wrong_recipient");
    EXPECT_TRUE(dialogs->asked.empty());

    // The confirm dialog answers only yes or no. The level reported is the directive's
    // minimum_level: quick here, and strong for the next directive through the same dialog.
    EXPECT_EQ(confirm("issue_directive", R"({"minimum_level":"quick","directive":{"op":"lock","aud":"dev-2"}})"),
              "quick");
    EXPECT_EQ(dialogs->asked.back().second,
              Json::parse(R"({"message":"Lock the remote vault\nExecutor: dev-2","ok_label":"Confirm"})"));
    EXPECT_EQ(confirm("issue_directive",
                      R"({"minimum_level":"strong","directive":{"op":"revoke_all_grants","aud":"dev-2"}})"),
              "strong");
    EXPECT_EQ(dialogs->asked.back().second["message"], "Revoke all remote grants\nExecutor: dev-2");

    // Only a boolean counts as an answer: false is the owner's cancellation, while 1 or a missing
    // field is a malformed response and never a yes.
    for (const auto& [answer, outcome] : std::vector<std::pair<const char*, const char*>>{
             {R"({"confirmed":false})", "user_cancelled"}, {R"({"confirmed":1})", "invalid_remote_response"},
             {R"({})", "invalid_remote_response"}}) {
        reply("confirm", answer);
        EXPECT_EQ(confirm("issue_directive", R"({"minimum_level":"quick","directive":{"op":"notify","aud":"d"}})"),
                  outcome)
            << answer;
    }
    // Without a directive the operation asks for authentication.
    reply("authenticate", R"({"outcome":"approved"})");
    // The result is strong although the request asked for quick, because an approved
    // authentication counts as strong whatever minimum was named.
    EXPECT_EQ(confirm("issue_directive", R"({"minimum_level":"quick"})"), "strong");
    EXPECT_EQ(dialogs->asked.back().first, "authenticate");
}

TEST_F(LocalConfirm, TheAuthenticationDialogsOutcomes) {
    connect_agent();
    // The three known failures keep separate codes. An unknown word, a value that is not a string
    // and a missing outcome all become authentication_unavailable, so an unclear answer never
    // approves.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"outcome":"approved"})", "strong"},
        {R"({"outcome":"cancelled"})", "authentication_cancelled"},
        {R"({"outcome":"timeout"})", "authentication_timeout"},
        {R"({"outcome":"failed"})", "authentication_failed"},
        {R"({"outcome":"maybe"})", "authentication_unavailable"},
        {R"({"outcome":7})", "authentication_unavailable"},
        {R"({})", "authentication_unavailable"},
    };
    for (const auto& [answer, outcome] : cases) {
        reply("authenticate", answer);
        EXPECT_EQ(confirm("pair_start", "{}"), outcome) << answer;
    }
    EXPECT_EQ(dialogs->asked.back().second,
              Json::parse(R"({"reason":"Confirm adding a remote device","cancel":"Cancel"})"));
    // Without a canned reply the dialog itself fails, and that error comes through unchanged as
    // remote_ui_unavailable, distinct from authentication_unavailable for an answer that was not
    // understood.
    dialogs->replies.erase("authenticate");
    EXPECT_EQ(confirm("pair_start", "{}"), "remote_ui_unavailable");
}

// The agent's reply must repeat the approval_id, the decision and the scope of the request; only
// then does the confirmation give a level.
TEST_F(LocalConfirm, ADecisionOnThisComputerMustEchoTheRequest) {
    connect_agent();
    // The request offers two scopes and asks for per_session, but scope_option settles on per_use.
    // The dialog must therefore show per_use both as the only option and as the requested scope.
    const char* request = R"({"request":{"approval_id":"a-1","kind":"use","min_level":"quick",
        "scope_options":["per_use","per_session"],"requested_scope":"per_session"},
        "scope_option":"per_use","decision":"allow","scope":{"mode":"per_use","level":"quick"},"unattended":true})";
    reply("remote_approval",
          R"({"ok":true,"decision":{"approval_id":"a-1","decision":"allow","scope":{"mode":"per_use","level":"quick"}}})");
    EXPECT_EQ(confirm("remote_decide", request), "quick");
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].first, "remote_approval");
    // The context is built here, not copied whole from the request: "now" is the test clock's time
    // and "unattended" comes from the request's top level.
    EXPECT_EQ(dialogs->asked[0].second,
              Json::parse(R"({"request":{"approval_id":"a-1","kind":"use","min_level":"quick",
                  "scope_options":["per_use"],"requested_scope":"per_use"},
                  "context":{"now":1718000000,"unattended":true}})"));

    struct Case {
        const char* reply;
        const char* outcome;
    };
    // The first three rows each spoil one part of the echo: another approval_id, the opposite
    // decision, a scope without its level. An ok reply with no decision at all is just as invalid.
    const std::vector<Case> cases = {
        {R"({"ok":true,"decision":{"approval_id":"a-2","decision":"allow","scope":{"mode":"per_use","level":"quick"}}})",
         "invalid_remote_response"},
        {R"({"ok":true,"decision":{"approval_id":"a-1","decision":"deny","scope":{"mode":"per_use","level":"quick"}}})",
         "invalid_remote_response"},
        {R"({"ok":true,"decision":{"approval_id":"a-1","decision":"allow","scope":{"mode":"per_use"}}})",
         "invalid_remote_response"},
        {R"({"ok":true})", "invalid_remote_response"},
        {R"({"ok":false,"error":"remote_action_cancelled"})", "user_cancelled"},
        {R"({"ok":false,"error":"nonsense"})", "remote_ui_unavailable"},
    };
    for (const Case& c : cases) {
        reply("remote_approval", c.reply);
        EXPECT_EQ(confirm("remote_decide", request), c.outcome) << c.reply;
    }

    // A strong minimum, a strong request, a kind other than use or a standing scope each need strong.
    reply("remote_approval",
          R"({"ok":true,"decision":{"approval_id":"a-1","decision":"allow","scope":{"mode":"standing","level":"quick"}}})");
    // The owner's echo says quick, yet the outcome is strong because the scope is standing. The
    // level follows from what is granted, not from the level written in the scope.
    EXPECT_EQ(confirm("remote_decide", R"({"request":{"approval_id":"a-1","kind":"use"},"decision":"allow",
        "scope":{"mode":"standing","level":"quick"}})"),
              "strong");
    // Indexing a missing key yields null here, so this holds both when unattended was left out and
    // when it was sent as null.
    EXPECT_EQ(dialogs->asked.back().second["context"]["unattended"], nullptr);
    reply("remote_approval",
          R"({"ok":true,"decision":{"approval_id":"a-1","decision":"allow","scope":{"mode":"per_use","level":"quick"}}})");
    EXPECT_EQ(confirm("remote_decide", R"({"request":{"approval_id":"a-1","kind":"admin"},"decision":"allow",
        "scope":{"mode":"per_use","level":"quick"}})"),
              "strong");
    // Here only the minimum_level beside the request is strong; the kind and the scope alone would
    // have allowed quick.
    EXPECT_EQ(confirm("remote_decide", R"({"request":{"approval_id":"a-1","kind":"use"},"minimum_level":"strong",
        "decision":"allow","scope":{"mode":"per_use","level":"quick"}})"),
              "strong");
    // The request named no min_level, so this one was filled in with the level worked out, and the
    // dialog shows the owner the strength really needed.
    EXPECT_EQ(dialogs->asked.back().second["request"]["min_level"], "strong");
}

// The owner at the agent link: answers each authentication as told, noting whether the
// session's permit was held meanwhile.
class LinkOwner final : public ct::core::OwnerAgent {
  public:
    // Shares the lock given to session_confirm_operation, so that authenticate can test from
    // inside the call whether it is held.
    explicit LinkOwner(std::shared_ptr<ct::async::AsyncLock> permit) : permit_(std::move(permit)) {}
    boost::asio::awaitable<ct::base::Status> authenticate(std::string reason) override {
        reasons.push_back(std::move(reason));
        // try_lock fails when somebody holds the permit, so a failure is noted as true. If it
        // succeeds the permit was free and is now ours, and it must be given back at once or the
        // probe itself would block later confirmations.
        permit_held.push_back(!permit_->try_lock());
        if (!permit_held.back())
            permit_->unlock();
        co_return answer;
    }
    // Answers no, so a session confirmation that came this way instead of through authenticate
    // could not succeed.
    boost::asio::awaitable<ct::base::Result<bool>> confirm(std::string, std::string) override { co_return false; }
    // A default Status is success; the tests assign an error to make the authentication fail.
    ct::base::Status answer;
    std::vector<std::string> reasons;
    std::vector<bool> permit_held;

  private:
    std::shared_ptr<ct::async::AsyncLock> permit_;
};

// Uses the real session operation instead of the fixture's scripted one, to check the chain from
// the request through permit and gate to the owner and back to a code.
TEST_F(LocalConfirm, ASessionsConfirmationIsTheOwnersAuthenticationUnderItsPermitAndTheUnlockGate) {
    ct::vault::testing::TempDir data;
    auto permit = std::make_shared<ct::async::AsyncLock>();
    auto owner = std::make_shared<LinkOwner>(permit);
    inspector->run(4242);
    auto handle = std::make_shared<SessionHandle>();
    handle->confirm = session_confirm_operation(permit, data.path(), owner);
    ASSERT_TRUE(production->register_live_session("s-1", 1000, 4242, 3600, std::move(handle)));

    EXPECT_EQ(confirm("local_approval", R"({"session_id":"s-1"})"), "strong");
    ASSERT_EQ(owner->reasons.size(), 1u);
    EXPECT_EQ(owner->reasons[0], "Approve Corsanth operation\n{\"session_id\":\"s-1\"}");
    EXPECT_TRUE(owner->permit_held[0]);
    EXPECT_TRUE(permit->try_lock());  // released afterwards
    // The try_lock above took the permit, so it has to be released or the next confirmation would
    // find it held.
    permit->unlock();

    // Plain text without a JSON code, so it is mapped by the words "timed out".
    owner->answer = ct::base::Error::other("Authentication timed out");
    EXPECT_EQ(confirm("local_approval", R"({"session_id":"s-1"})"), "local_approval_timeout");
    // Right after a failed one the gate refuses without asking the agent.
    owner->answer = {};
    EXPECT_EQ(confirm("local_approval", R"({"session_id":"s-1"})"), "local_approval_unavailable");
    // Still two although three confirmations were made: the last one never reached the owner, even
    // though the owner would now have answered with success.
    EXPECT_EQ(owner->reasons.size(), 2u);
}

// The agent answering "denied" is the owner's denial at this computer, whatever its text
// lists, in either language; another failure text naming a denial is not.
TEST_F(LocalConfirm, TheAgentsDenialIsTheOwnersDenialHere) {
    // The agent's failure text is fetched after the language is set, so each round tests the
    // denial in its own language.
    for (const char* language : {"en", "zh"}) {
        ct::i18n::set_language(language);
        ct::vault::testing::TempDir data;
        auto permit = std::make_shared<ct::async::AsyncLock>();
        auto owner = std::make_shared<LinkOwner>(permit);
        owner->answer = ct::base::Error::denied(ct::platform::agent_authentication_failed_text());
        inspector->run(4242);
        auto handle = std::make_shared<SessionHandle>();
        handle->confirm = session_confirm_operation(permit, data.path(), owner);
        // The handle is passed without being moved, because the test later swaps its confirm
        // operation and needs the pointer to end the session.
        ASSERT_TRUE(production->register_live_session("s-1", 1000, 4242, 3600, handle));
        EXPECT_EQ(confirm("local_approval", R"({"session_id":"s-1"})"), "local_approval_denied") << language;

        // A second directory for the second operation, to keep the first failure's gate out of it.
        // A refusal by the gate gives local_approval_unavailable as well, which would let the
        // check below pass for the wrong reason.
        ct::vault::testing::TempDir other;
        handle->confirm = session_confirm_operation(permit, other.path(), owner);
        // The same kind of error as before with other words, which shows that the error kind alone
        // does not make it the owner's denial.
        owner->answer = ct::base::Error::denied("denied by policy");
        EXPECT_EQ(confirm("local_approval", R"({"session_id":"s-1"})"), "local_approval_unavailable") << language;
        // Ends the session so that the next round can register "s-1" again with a fresh handle.
        production->end_live_session("s-1", handle.get());
    }
    ct::i18n::set_language("en");
}

}  // namespace
}  // namespace ct::remote
