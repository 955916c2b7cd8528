// The owner's directive to one paired device through the dispatcher into "dev-a", with its
// peers' real runtimes answering (or not): from an intent, or a finished unsigned directive
// that the owner confirms as it stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-records/directive.hpp"
#include "ct-remote/directives/application.hpp"
#include "ct-remote/ops/directive_issue.hpp"
#include "owner_ops_peers.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::Directive;
using ct::records::DirectiveOp;
using ct::records::RemoteOp;
using ct::test::code_of;

std::string directive_answer_code(const RemoteAnswer& answer) { return answer.ok ? "ok" : answer.code; }

class DirectiveIssueOps : public OwnerOpsPeersTest {
  protected:
    DirectiveIssueOps() {
        for (IssuingPeer* peer : {&a, &b, &c})
            set_mode(*peer);
    }
    // Through the operation itself, for a wait on the test's clock.
    RemoteAnswer issue_waiting(Json params, bool carrying) {
        return ct::test::run_task(directive_issue_op(params, runtime_a(), wait_clock(carrying)));
    }
    static Json intent(const std::string& aud, const std::string& op, const std::string& args = "{}") {
        Json out = Json::object();
        out["kind"] = "directive";
        out["aud"] = ct::base::json::text(aud);
        out["op"] = ct::base::json::text(op);
        out["args"] = Json::parse(args);
        return out;
    }
    Directive unsigned_directive(const std::string& aud, DirectiveOp op, const std::string& args = "{}") {
        Directive d;
        d.id = "dir-ops-" + std::to_string(++made_);
        d.iss = "dev-a";
        d.iss_kind = ct::records::ApproverKind::parse("device");
        d.iss_alg = a.strong->record_key().alg;
        d.aud = aud;
        d.op = op;
        d.args.value = Json::parse(args);
        d.nonce = "nonce-" + std::to_string(made_);
        d.exp = kIssueNow + 60;
        return d;
    }
    std::int64_t issued_directives() { return a.number("SELECT COUNT(*) FROM issued_directives"); }
    int made_ = 0;
};

TEST_F(DirectiveIssueOps, AnIntentForAllOfSeveralExecutorsAsksNoOne) {
    const RemoteAnswer answer = call(RemoteOp::directive_issue, intent("*", "lock"));
    EXPECT_EQ(directive_answer_code(answer), "directive_requires_single_peer");
    EXPECT_TRUE(owner().confirmations.empty());
    EXPECT_EQ(issued_directives(), 0);
    EXPECT_EQ(a.outbox().size(), 0u);

    EXPECT_EQ(directive_answer_code(call(RemoteOp::directive_issue, Json::parse(R"({"aud":"dev-b"})"))), "invalid_json");
    EXPECT_EQ(directive_answer_code(call(RemoteOp::directive_issue, intent("dev-z", "lock"))), "wrong_recipient");
    EXPECT_TRUE(owner().confirmations.empty());
}

TEST_F(DirectiveIssueOps, AnIntentForThisDeviceIsAppliedAtOnce) {
    const RemoteAnswer answer = call(RemoteOp::directive_issue, intent("dev-a", "set_mode", R"({"mode":"per_session"})"));
    ASSERT_TRUE(answer.ok) << answer.code;
    ASSERT_EQ(answer.result.size(), 1u);
    const Json& result = answer.result.at("result");
    EXPECT_EQ(result.at("ok"), true);
    EXPECT_EQ(result.at("id"), ct::base::json::text(a.texts("SELECT id FROM issued_directives").at(0)));
    EXPECT_EQ(a.texts("SELECT json_extract(value_json,'$') FROM settings WHERE key='mode'"),
              std::vector<std::string>{"per_session"});
    ASSERT_EQ(owner().confirmations.size(), 1u);
    EXPECT_EQ(owner().confirmations[0].first, "issue_directive");
    EXPECT_EQ(a.outbox().size(), 0u);
    EXPECT_EQ(a.number("SELECT result_ok FROM issued_directives"), 1);
}

TEST_F(DirectiveIssueOps, AnIntentForAPeerIsAnsweredByThatPeer) {
    const RemoteAnswer answer = issue_waiting(intent("dev-b", "query_status"), true);
    ASSERT_TRUE(answer.ok) << answer.code;
    EXPECT_EQ(answer.result.at("result").at("ok"), true);
    EXPECT_TRUE(answer.result.at("result").at("state").is_object());
    EXPECT_EQ(carried_codes, (std::vector<std::string>{"ok", "ok"}));
    EXPECT_EQ(a.texts("SELECT peer||' '||op||' '||result_ok FROM issued_directives"),
              std::vector<std::string>{"dev-b query_status 1"});
}

TEST_F(DirectiveIssueOps, AnUnsignedDirectiveIsConfirmedAsItStands) {
    struct Case {
        const char* name;
        std::function<void(Directive&)> edit;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"another issuer", [](Directive& d) { d.iss = "dev-b"; }, "wrong_sender"},
        {"issued as an account", [](Directive& d) { d.iss_kind = ct::records::ApproverKind::parse("account"); },
         "wrong_sender"},
        {"ending 601 s ahead", [](Directive& d) { d.exp = kIssueNow + 601; }, "expired"},
        {"ended a second ago", [](Directive& d) { d.exp = kIssueNow - 1; }, "expired"},
        {"for every executor", [](Directive& d) { d.aud = "*"; }, "directive_requires_single_peer"},
        {"another algorithm", [](Directive& d) { d.iss_alg = ct::records::SignatureAlgorithm::RS256; },
         "unsupported_algorithm"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Directive d = unsigned_directive("dev-b", DirectiveOp::lock);
        k.edit(d);
        const Json params = ct::records::unsigned_directive_to_value(d);
        const std::size_t asked = owner().confirmations.size();
        EXPECT_EQ(directive_answer_code(call(RemoteOp::directive_issue, params)), k.code);
        ASSERT_EQ(owner().confirmations.size(), asked + 1);  // asked first, whatever follows
        EXPECT_EQ(owner().confirmations.back().first, "issue_directive");
        EXPECT_EQ(owner().confirmations.back().second, params);
    }
    owner().confirmation = std::string("user_cancelled");
    EXPECT_EQ(directive_answer_code(
                  call(RemoteOp::directive_issue,
                       ct::records::unsigned_directive_to_value(unsigned_directive("dev-b", DirectiveOp::lock)))),
              "user_cancelled");
    Json signed_already = ct::records::unsigned_directive_to_value(unsigned_directive("dev-b", DirectiveOp::lock));
    signed_already["sig"] = "abc";
    EXPECT_EQ(directive_answer_code(call(RemoteOp::directive_issue, signed_already)), "invalid_json");
    EXPECT_EQ(issued_directives(), 0);
    EXPECT_EQ(a.outbox().size(), 0u);
}

TEST_F(DirectiveIssueOps, AnUnsignedDirectiveWithoutIdOrNonceGetsThemAndIsSignedAtTheOwnersLevel) {
    Directive d = unsigned_directive("dev-b", DirectiveOp::query_status);
    d.id.clear();
    d.nonce.clear();
    const RemoteAnswer answer = issue_waiting(ct::records::unsigned_directive_to_value(d), true);
    ASSERT_TRUE(answer.ok) << answer.code;
    EXPECT_EQ(answer.result.at("result").at("ok"), true);
    const Directive sent =
        ct::records::parse_directive_json(a.texts("SELECT object_json FROM issued_directive_objects").at(0)).value();
    EXPECT_EQ(sent.id.size(), 26u);
    EXPECT_EQ(answer.result.at("result").at("id"), ct::base::json::text(sent.id));
    EXPECT_FALSE(sent.nonce.empty());
    EXPECT_EQ(code_of(directive_signature_check(sent, a.strong->record_key())), "ok");
}

TEST_F(DirectiveIssueOps, APeerThatDoesNotAnswerInTenSecondsTimesOutAndTheEnvelopeStays) {
    const auto started = *mono;
    const RemoteAnswer answer = issue_waiting(intent("dev-b", "lock"), false);
    EXPECT_EQ(directive_answer_code(answer), "directive_result_timeout");
    EXPECT_EQ(*mono - started, std::chrono::seconds(10));
    const auto queued = a.outbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].to, "dev-b");
    EXPECT_EQ(queued[0].type.text(), "directive");
    EXPECT_EQ(a.texts("SELECT peer||' '||op||' '||ifnull(result_ok,'-') FROM issued_directives"),
              std::vector<std::string>{"dev-b lock -"});
}

}  // namespace
}  // namespace ct::remote::testing
