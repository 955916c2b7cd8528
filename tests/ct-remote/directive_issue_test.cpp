// Issuing directives from a real runtime whose own device holds quick and strong keys: the
// one recipient, the minimum level and the owner's confirmation, the signature, the ledger
// and the outbox, the result wait on a hand-driven monotonic clock, and directives to this
// device itself.
#include "ct-remote/directives/issuing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-remote/directives/application.hpp"
#include "directive_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalLevel;
using ct::records::Directive;
using ct::records::DirectiveOp;

// A monotonic clock that moves only when the wait sleeps: each sleep passes at once.
struct HandClock {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::milliseconds> sleeps;
};

class InstantSleeper final : public ct::base::Sleeper {
  public:
    explicit InstantSleeper(std::shared_ptr<HandClock> clock) : clock_(std::move(clock)) {}
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds duration) const override {
        clock_->sleeps.push_back(duration);
        clock_->now += duration;
        co_return true;
    }

  private:
    std::shared_ptr<HandClock> clock_;
};

class DirectiveIssue : public DirectiveTest {
  protected:
    std::shared_ptr<ct::test::KeySigner> quick = std::make_shared<ct::test::KeySigner>();
    std::shared_ptr<ct::test::KeySigner> strong = std::make_shared<ct::test::KeySigner>();
    std::shared_ptr<HandClock> hand = std::make_shared<HandClock>();

    DirectiveIssue() {
        Json own = engine_own_device();
        own["ak_q"] = quick->approval_key();
        own["ak_s"] = strong->approval_key();
        own["caps"] = json_of(R"(["execute","approve_quick","approve_strong"])");
        own_record = ct::records::from_value<ct::records::DeviceRecord>(own).value();
        EXPECT_EQ(code_of(insert_device(store(), own_record, kAccount, 1)), "ok");
        rebuild(own);
        pair("dev-phone", {.execute = true});
    }
    void rebuild(Json own) { build_runtime({}, nullptr, std::move(own), quick, strong); }
    DirectiveWaitClock hand_wait() {
        DirectiveWaitClock wait;
        wait.now = [hand = hand] { return hand->now; };
        wait.sleeper = std::make_shared<InstantSleeper>(hand);
        return wait;
    }
    ct::records::DirectiveIntent intent(std::string aud, DirectiveOp op, const std::string& args) {
        ct::records::DirectiveIntent out;
        out.aud = std::move(aud);
        out.op = op;
        out.args.value = json_of(args);
        return out;
    }
    ct::base::Result<ct::records::DirectiveResult> prepare(ct::records::DirectiveIntent i) {
        return ct::test::run_task(prepare_directive(runtime, std::move(i), hand_wait()));
    }
    ct::base::Result<ct::records::DirectiveResult> issue(Directive d, ApprovalLevel level) {
        return ct::test::run_task(issue_directive_and_wait(runtime, std::move(d), level, hand_wait()));
    }
    Directive own_directive(DirectiveOp op, const std::string& args, std::string aud = std::string(kOwnDevice)) {
        return directive(op, args, std::string(kOwnDevice), std::move(aud));
    }
    Directive stored_directive(const std::string& id) {
        return ct::records::parse_directive_json(
                   *text("SELECT object_json FROM issued_directive_objects WHERE id=?1", {SqlValue(id)}))
            .value();
    }
    std::string only_issued_id() { return text("SELECT id FROM issued_directives").value_or(""); }

    ct::records::DeviceRecord own_record;
};

TEST_F(DirectiveIssue, AnAudienceOfTwoIsRefusedBeforeAnyPrompt) {
    pair("dev-tab", {.execute = true});
    EXPECT_EQ(code_of(prepare(intent("*", DirectiveOp::lock, "{}"))), "directive_requires_single_peer");
    EXPECT_TRUE(production->confirmations.empty());
    // This device executes too; with it and the tablet kept out of objects to every peer,
    // preparation finds the phone alone, while the issuing step counts every executing device.
    ASSERT_EQ(code_of(put_setting_bool(store(), "global_excluded:dev-own", true, "test", 1)), "ok");
    ASSERT_EQ(code_of(put_setting_bool(store(), "global_excluded:dev-tab", true, "test", 1)), "ok");
    EXPECT_EQ(code_of(prepare(intent("*", DirectiveOp::lock, "{}"))), "directive_requires_single_peer");
    EXPECT_EQ(production->confirmations.size(), 1U);
    EXPECT_EQ(number("SELECT COUNT(*) FROM issued_directives"), 0);
    EXPECT_EQ(outbox_count(), 0);
}

TEST_F(DirectiveIssue, WithoutAPeerStateTheOwnerConfirmsStrongAndTheWaitEndsAfterTenSeconds) {
    const auto result = prepare(intent("dev-phone", DirectiveOp::set_mode, R"({"mode":"per_use"})"));
    EXPECT_EQ(code_of(result), "directive_result_timeout");
    ASSERT_EQ(production->confirmations.size(), 1U);
    const auto& [operation, details] = production->confirmations[0];
    EXPECT_EQ(operation, "issue_directive");
    EXPECT_EQ(details["minimum_level"], "strong");
    EXPECT_FALSE(details["directive"].contains("sig"));
    EXPECT_EQ(details["directive"]["iss_kind"], "device");
    EXPECT_EQ(details["directive"]["exp"], clock->now + 60);

    const std::string id = only_issued_id();
    EXPECT_EQ(text("SELECT peer || ' ' || op || ' ' || issued_at || ' ' || (result_ok IS NULL) FROM issued_directives"),
              "dev-phone set_mode " + std::to_string(clock->now.load()) + " 1");
    const Directive sent = stored_directive(id);
    EXPECT_EQ(code_of(directive_signature_check(sent, strong->record_key())), "ok");
    EXPECT_EQ(outbox_count(), 1);
    EXPECT_EQ(text("SELECT json_extract(envelope_json,'$.type') || ' ' || json_extract(envelope_json,'$.id') FROM "
                   "remote_outbox"),
              "directive " + id);
    const auto issued = last_entry("directive_issued");
    ASSERT_TRUE(issued);
    EXPECT_EQ((*issued)["peer"], "dev-phone");
    EXPECT_EQ((*issued)["directive_op"], "set_mode");
    EXPECT_EQ((*issued)["directive_hash"],
              ct::base::json::text(ct::records::sha256_hex(ct::records::canonical_json_bytes(sent).value())));
    EXPECT_EQ(hand->sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(10000)});
}

TEST_F(DirectiveIssue, AQuickDirectiveIsSignedQuickEvenWhenTheOwnerConfirmedStrong) {
    ct::records::DirectiveStateWire peer;
    peer.mode = "per_use";
    peer.unlock_ttl_s = 600;
    ASSERT_EQ(code_of(put_setting_directive_state(store(), "peer_settings:dev-phone", peer, "remote", 1)), "ok");
    EXPECT_EQ(code_of(prepare(intent("dev-phone", DirectiveOp::set_mode, R"({"mode":"per_use"})"))),
              "directive_result_timeout");
    EXPECT_EQ(production->confirmations.at(0).second["minimum_level"], "quick");
    const Directive sent = stored_directive(only_issued_id());
    EXPECT_EQ(code_of(directive_signature_check(sent, quick->record_key())), "ok");
    EXPECT_EQ(code_of(directive_signature_check(sent, strong->record_key())), "invalid_signature");

    production->confirmation = ct::core::ApprovalLevel::quick;
    EXPECT_EQ(code_of(prepare(intent("dev-phone", DirectiveOp::set_unlock_ttl, R"({"seconds":601})"))),
              "insufficient_level");
    production->confirmation = std::string("user_cancelled");
    EXPECT_EQ(code_of(prepare(intent("dev-phone", DirectiveOp::lock, "{}"))), "user_cancelled");
    EXPECT_EQ(code_of(prepare(intent("dev-phone", DirectiveOp::set_mode, R"({"mode":"all"})"))), "invalid_directive");
    EXPECT_EQ(code_of(prepare(intent("dev-none", DirectiveOp::lock, "{}"))), "wrong_recipient");
    EXPECT_EQ(number("SELECT COUNT(*) FROM issued_directives"), 1);
}

TEST_F(DirectiveIssue, WithoutAQuickKeyTheMinimumBecomesStrong) {
    Json own = engine_own_device();
    own["ak_s"] = strong->approval_key();
    own["caps"] = json_of(R"(["execute","approve_strong"])");
    rebuild(own);
    EXPECT_EQ(code_of(prepare(intent("dev-phone", DirectiveOp::lock, "{}"))), "directive_result_timeout");
    EXPECT_EQ(production->confirmations.at(0).second["minimum_level"], "strong");
    EXPECT_EQ(code_of(directive_signature_check(stored_directive(only_issued_id()), strong->record_key())), "ok");
}

TEST_F(DirectiveIssue, ADirectiveToThisDeviceIsAppliedAndRecordedAtOnce) {
    set_mode("per_use");
    const auto result = prepare(intent("dev-own", DirectiveOp::notify, R"({"policy":"both"})"));
    ASSERT_TRUE(result.ok()) << code_of(result);
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(result->state.value, json_of(R"({"notify":"both"})"));
    EXPECT_EQ(outbox_count(), 0);
    EXPECT_EQ(text("SELECT result_ok || ' ' || (result_summary IS NULL) FROM issued_directives"), "1 1");
    const auto recorded = last_entry("directive_result");
    ASSERT_TRUE(recorded);
    EXPECT_EQ((*recorded)["peer"], "dev-own");
    EXPECT_EQ((*recorded)["ok"], true);
    EXPECT_EQ((*recorded)["id"], ct::base::json::text(result->id));
    EXPECT_EQ(text("SELECT value_json FROM settings WHERE key='notify'"), R"("both")");
    EXPECT_TRUE(hand->sleeps.empty());

    // A refusal on this device: its code, and the ledger row keeps no result.
    exec("DELETE FROM settings WHERE key='mode'");
    EXPECT_EQ(code_of(prepare(intent("dev-own", DirectiveOp::lock, "{}"))), "missing_state");
    EXPECT_EQ(number("SELECT COUNT(*) FROM issued_directives WHERE result_ok IS NULL"), 1);
    EXPECT_EQ(last_entry("directive_rejected")->at("reason"), "missing_state");
}

TEST_F(DirectiveIssue, TheIssuingChecksComeInOrder) {
    set_mode("per_use");
    const std::int64_t now = clock->now;
    const struct {
        const char* name;
        std::function<void(Directive&)> edit;
        ApprovalLevel level;
        const char* code;
    } cases[] = {
        {"another issuer", [](Directive& d) { d.iss = "dev-phone"; }, ApprovalLevel::quick, "wrong_sender"},
        {"an org", [](Directive& d) { d.iss_kind = ct::records::ApproverKind::parse("org"); }, ApprovalLevel::quick,
         "wrong_sender"},
        {"no audience", [](Directive& d) { d.aud = "dev-none"; }, ApprovalLevel::quick, "directive_requires_single_peer"},
        {"wrong algorithm", [](Directive& d) { d.iss_alg = ct::records::SignatureAlgorithm::RS256; },
         ApprovalLevel::quick, "unsupported_algorithm"},
        {"expired", [&](Directive& d) { d.exp = now - 1; }, ApprovalLevel::quick, "expired"},
        {"601 s ahead", [&](Directive& d) { d.exp = now + 601; }, ApprovalLevel::quick, "expired"},
        {"600 s ahead", [&](Directive& d) { d.exp = now + 600; }, ApprovalLevel::quick, "ok"},
        {"exp now, no id or nonce",
         [&](Directive& d) {
             d.exp = now;
             d.id.clear();
             d.nonce.clear();
         },
         ApprovalLevel::strong, "ok"},
    };
    for (const auto& c : cases) {
        Directive d = own_directive(DirectiveOp::query_pending, "{}");
        c.edit(d);
        EXPECT_EQ(code_of(issue(d, c.level)), c.code) << c.name;
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM issued_directives WHERE result_ok=1"), 2);
    const std::string generated = *text("SELECT id FROM issued_directives ORDER BY rowid DESC LIMIT 1");
    EXPECT_EQ(generated.size(), 26U);
    EXPECT_EQ(code_of(directive_signature_check(stored_directive(generated), strong->record_key())), "ok");

    rebuild(engine_own_device());  // no key at all
    EXPECT_EQ(code_of(issue(own_directive(DirectiveOp::query_pending, "{}"), ApprovalLevel::quick)),
              "unsupported_authority");
}

}  // namespace
}  // namespace ct::remote::store::testing
