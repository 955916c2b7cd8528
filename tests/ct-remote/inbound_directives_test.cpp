// Two runtimes in one process, each over its own approvals database and vault: A issues
// directives, B applies them, and the test carries the sealed envelopes between their
// outboxes and inbound handlers, by a small forwarder task or by hand.
#include "ct-remote/directives/inbound.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-remote/state/change_subscription.hpp"
#include "ct-remote/directives/issuing.hpp"
#include "ct-remote/relay/inbound_envelopes.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "engine_fixture.hpp"
#include "envelope_fixtures.hpp"
#include "support/real_remote_runtime.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::DirectiveOp;

// One device's runtime with its own folder, vault, identity key and approval keys.
struct Host {
    // Builds the host in the order its parts need: the device record from the keys made as member
    // initialisers, then vault and database, then the store, then the runtime that owns it. The
    // record carries this host's public keys, which is what a peer that trusts it works with.
    Host(std::string id, std::shared_ptr<ManualRemoteClock> shared_clock) : clock(std::move(shared_clock)) {
        Json own = ct::test::device_record_value(id);
        own["label"] = ct::base::json::text(id + " label");
        own["dk_pub"] = ct::records::to_value(identity->record_jwk());
        own["ak_q"] = quick->approval_key();
        own["ak_s"] = strong->approval_key();
        own["caps"] = json_of(R"(["execute","approve_quick","approve_strong"])");
        record = ct::records::from_value<ct::records::DeviceRecord>(own).value();
        auto vault = std::make_shared<ct::vault::Vault>(ct::vault::testing::make_unlocked_vault(vault_dir.path()));
        std::shared_ptr<ct::vault::AuthenticatedMetadataStore> metadata = ct::vault::make_vault_metadata_store(vault);
        auto opened = open_state_store(state_dir.path() / std::string(kStateFileName));
        EXPECT_TRUE(opened.ok());
        EXPECT_TRUE(metadata->reconcile_audit_checkpoint(AuditHead::genesis()).ok());
        auto owned = std::make_unique<SqliteApprovalStore>(
            SqliteStoreParts{std::move(*opened), metadata, std::make_shared<ct::test::AcceptingDirectory>(),
                             OutboundContext{id, std::string(kAccount), clock, identity}});
        // Kept before the move into parts: the runtime owns the store from then on, and the tests
        // reach its database through this pointer, which is good as long as the runtime lives.
        sqlite = owned.get();
        RuntimeParts parts;
        parts.store = std::move(owned);
        parts.clock = clock;
        parts.production = production;
        parts.own_device = JsonBox(std::move(own));
        parts.account_id = std::string(kAccount);
        parts.local_audit = metadata;
        parts.quick_signer = quick;
        parts.strong_signer = strong;
        runtime = std::make_shared<RemoteRuntime>(std::move(parts));
        trust(record);
    }
    // Trust runs one way: for an exchange, both hosts have to call this with the other's record.
    void trust(const ct::records::DeviceRecord& device) {
        auto state = runtime->lock_remote_state();
        EXPECT_EQ(code_of(insert_device(sqlite->db(), device, kAccount, 1)), "ok");
    }
    // Takes the state lock itself, as text, trust and take_outbox do. The tests therefore hold a
    // lock of their own just in an inner block or at the very end, after the last such call.
    std::int64_t number(std::string_view sql) {
        auto state = runtime->lock_remote_state();
        return query_integer(sqlite->db(), sql, {}).value();
    }
    std::optional<std::string> text(std::string_view sql) {
        auto state = runtime->lock_remote_state();
        const std::vector<std::string> rows = query_texts(sqlite->db(), sql, {}).value();
        return rows.empty() ? std::nullopt : std::optional<std::string>(rows.front());
    }
    // Takes every queued envelope out of the outbox, in order.
    std::vector<ct::records::Envelope> take_outbox() {
        // Reading and deleting happen under one lock, so an envelope queued in between cannot be
        // deleted unread. What is returned is the caller's to deliver late, twice or not at all.
        auto state = runtime->lock_remote_state();
        std::vector<ct::records::Envelope> out;
        const std::vector<std::string> queued =
            query_texts(sqlite->db(), "SELECT envelope_json FROM remote_outbox ORDER BY seq", {}).value();
        for (const std::string& text : queued)
            out.push_back(ct::records::from_value<ct::records::Envelope>(json_of(text)).value());
        EXPECT_TRUE(execute_sql_params(sqlite->db(), "DELETE FROM remote_outbox", {}).ok());
        return out;
    }
    std::vector<Json> audit(std::string_view op) { return ct::test::real_audit_entries(*runtime, op); }

    ct::vault::testing::TempDir state_dir;
    ct::vault::testing::TempDir vault_dir;
    std::shared_ptr<ManualRemoteClock> clock;
    std::shared_ptr<ct::test::TestIdentityKey> identity = std::make_shared<ct::test::TestIdentityKey>();
    std::shared_ptr<ct::test::KeySigner> quick = std::make_shared<ct::test::KeySigner>();
    std::shared_ptr<ct::test::KeySigner> strong = std::make_shared<ct::test::KeySigner>();
    std::shared_ptr<ct::test::ScriptedProduction> production = std::make_shared<ct::test::ScriptedProduction>();
    ct::records::DeviceRecord record;
    SqliteApprovalStore* sqlite = nullptr;
    // Declared last and so destroyed first, which lets the store go before the temporary folders
    // above are removed.
    std::shared_ptr<RemoteRuntime> runtime;
};

// A sleeper that passes its whole duration at once on the test's monotonic clock.
class PassingSleeper final : public ct::base::Sleeper {
  public:
    // Holds the same time point that the wait's now function reads, so a sleep is seen at once as
    // time gone by.
    explicit PassingSleeper(std::shared_ptr<std::chrono::steady_clock::time_point> now) : now_(std::move(now)) {}
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds duration) const override {
        *now_ += duration;
        co_return true;
    }

  private:
    std::shared_ptr<std::chrono::steady_clock::time_point> now_;
};

// A sleeper that only a change ends: the test's monotonic clock never moves.
class EndlessSleeper final : public ct::base::Sleeper {
  public:
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds) const override {
        // The expiry is as far off as the clock can express, so the wait ends by cancellation,
        // reported as false. If the expected answer fails to arrive, the test hangs in io.run()
        // and does not report a timeout.
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::duration::max());
        const auto [error] = co_await never.async_wait(ct::async::use_tuple);
        co_return !error;
    }
};

// Two hosts that trust each other and share one manual clock, so exp means the same on both sides.
// mono is a separate clock that times the issuer's wait, which is why a wait can run out while the
// envelopes stay fresh.
class InboundDirectives : public ::testing::Test {
  protected:
    std::shared_ptr<ManualRemoteClock> clock = std::make_shared<ManualRemoteClock>();
    Host a{"dev-a", clock};
    Host b{"dev-b", clock};
    std::shared_ptr<std::chrono::steady_clock::time_point> mono =
        std::make_shared<std::chrono::steady_clock::time_point>();

    InboundDirectives() {
        a.trust(b.record);
        b.trust(a.record);
        // Gives B a stored mode. The refusal test deletes this row, and its lock directive then
        // comes back with missing_state.
        set_mode(b, "per_use");
        // A knows B's state, so a set_mode that keeps B as strict needs only quick.
        ct::records::DirectiveStateWire known;
        known.mode = "per_use";
        known.unlock_ttl_s = 43200;
        auto state = a.runtime->lock_remote_state();
        EXPECT_EQ(code_of(put_setting_directive_state(a.sqlite->db(), "peer_settings:dev-b", known, "remote", 1)), "ok");
    }
    static void set_mode(Host& host, std::string_view mode) {
        auto state = host.runtime->lock_remote_state();
        ASSERT_EQ(code_of(put_setting_text(host.sqlite->db(), "mode", mode, "test", 1)), "ok");
    }
    // now reads the time point through a shared pointer, so it follows PassingSleeper's steps and
    // the deadline arrives without real waiting. With the endless sleeper time stands still, and a
    // result is what ends the wait.
    DirectiveWaitClock waiting(bool endless) {
        DirectiveWaitClock wait;
        wait.now = [mono = mono] { return *mono; };
        if (endless)
            wait.sleeper = std::make_shared<EndlessSleeper>();
        else
            wait.sleeper = std::make_shared<PassingSleeper>(mono);
        return wait;
    }
    ct::records::DirectiveIntent intent(DirectiveOp op, const std::string& args) {
        ct::records::DirectiveIntent out;
        out.aud = "dev-b";
        out.op = op;
        out.args.value = json_of(args);
        return out;
    }
    // Empties the sender's outbox into the receiver's handler and returns one code per envelope,
    // in queue order. Answers the receiver makes stay in its own outbox until a deliver the other
    // way.
    static std::vector<std::string> deliver(Host& from, Host& to) {
        std::vector<std::string> codes;
        for (const auto& envelope : from.take_outbox())
            codes.push_back(code_of(handle_inbound_envelope(*to.runtime, envelope)));
        return codes;
    }
    // Issues on A with a forwarder task that carries A's directive to B and B's answer back
    // once A's ledger has it.
    ct::base::Result<ct::records::DirectiveResult> round_trip(ct::records::DirectiveIntent i) {
        boost::asio::io_context io;
        std::optional<ct::base::Result<ct::records::DirectiveResult>> out;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // Subscribed before the outbox is counted, so a directive queued between the count
                // and the wait still wakes the task. The count is repeated after each change,
                // because a change need not be the directive.
                ChangeSubscription change(*a.runtime, co_await boost::asio::this_coro::executor);
                while (a.number("SELECT COUNT(*) FROM remote_outbox") == 0)
                    (void)co_await change.channel().async_receive(ct::async::use_tuple);
                // B seals its answer while handling the directive, so it is in B's outbox by the
                // time the second deliver runs. Neither call suspends, so the issuer's task goes
                // on after both.
                forwarded_to_b = deliver(a, b);
                forwarded_to_a = deliver(b, a);
            },
            boost::asio::detached);
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                out.emplace(co_await prepare_directive(a.runtime, std::move(i), waiting(true)));
            },
            boost::asio::detached);
        io.run();
        EXPECT_TRUE(out.has_value());
        return out ? std::move(*out) : ct::base::Result<ct::records::DirectiveResult>(ct::base::coded_error("none"));
    }
    std::vector<std::string> forwarded_to_b;
    std::vector<std::string> forwarded_to_a;
};

TEST_F(InboundDirectives, ADirectiveIsAppliedOnceAndItsResultEndsTheWait) {
    const auto result = round_trip(intent(DirectiveOp::set_mode, R"({"mode":"per_use"})"));
    ASSERT_TRUE(result.ok()) << code_of(result);
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(result->state.value, json_of(R"({"mode":"per_use"})"));
    EXPECT_EQ(forwarded_to_b, std::vector<std::string>{"ok"});
    EXPECT_EQ(forwarded_to_a, std::vector<std::string>{"ok"});
    EXPECT_EQ(*mono, std::chrono::steady_clock::time_point{});  // answered before any of the 10 s passed
    EXPECT_EQ(a.production->confirmations.at(0).second["minimum_level"], "quick");
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM directives WHERE iss='dev-a' AND op='set_mode'"), 1);
    // The fixture wrote this row with set_by test, so the new author shows that the directive was
    // applied although the mode is the same.
    EXPECT_EQ(b.text("SELECT set_by FROM settings WHERE key='mode'"), "remote:dev-a");
    // Reads as result_ok 1, then 1 for a summary that is NULL: a success leaves no text in the
    // ledger.
    EXPECT_EQ(a.text("SELECT result_ok || ' ' || (result_summary IS NULL) FROM issued_directives"), "1 1");
    const auto recorded = a.audit("directive_result");
    ASSERT_EQ(recorded.size(), 1U);
    EXPECT_EQ(recorded[0]["peer"], "dev-b");
    EXPECT_EQ(recorded[0]["ok"], true);
    auto state = a.runtime->lock_remote_state();
    EXPECT_TRUE(state->maps().directive_results.empty());  // taken by the issuer
}

TEST_F(InboundDirectives, ARefusalComesBackAsAnAnswerWithTheCode) {
    {
        auto state = b.runtime->lock_remote_state();
        ASSERT_TRUE(execute_sql_params(b.sqlite->db(), "DELETE FROM settings WHERE key='mode'", {}).ok());
    }
    const auto result = round_trip(intent(DirectiveOp::lock, "{}"));
    // The outer result is ok since an answer did arrive; the refusal is inside it, in ok and
    // error. An error out here would mean the exchange itself failed, such as by a timeout.
    ASSERT_TRUE(result.ok()) << code_of(result);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->error, "missing_state");
    EXPECT_TRUE(result->state.value.empty());
    // B's handler reports ok even though it refused the directive, for the refusal was answered.
    // The zero rows below show that a refused directive is not entered as applied.
    EXPECT_EQ(forwarded_to_b, std::vector<std::string>{"ok"});
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM directives"), 0);
    const auto rejected = b.audit("directive_rejected");
    ASSERT_EQ(rejected.size(), 1U);
    EXPECT_EQ(rejected[0]["reason"], "missing_state");
    EXPECT_EQ(rejected[0]["ok"], false);
    EXPECT_EQ(rejected[0]["approval_id"], ct::base::json::text(result->id));
    EXPECT_EQ(a.text("SELECT result_ok || ' ' || result_summary FROM issued_directives"), "0 missing_state");
}

TEST_F(InboundDirectives, WithoutAForwarderTheWaitEndsAndALateAnswerStillCounts) {
    boost::asio::io_context io;
    std::optional<ct::base::Result<ct::records::DirectiveResult>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // Nobody carries the envelope here, so the sleeper runs the wait up to its limit: mono
            // moves from 0 to exactly 10 s while the manual clock stays put.
            out.emplace(co_await prepare_directive(a.runtime, intent(DirectiveOp::query_status, "{}"), waiting(false)));
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(out);
    EXPECT_EQ(code_of(*out), "directive_result_timeout");
    EXPECT_EQ(*mono - std::chrono::steady_clock::time_point{}, std::chrono::seconds(10));
    // The row stays open with result_ok NULL after the timeout. That open row is what lets the
    // answer delivered below be accepted.
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM issued_directives WHERE result_ok IS NULL"), 1);

    const auto directives = a.take_outbox();
    ASSERT_EQ(directives.size(), 1U);
    EXPECT_EQ(code_of(handle_inbound_envelope(*b.runtime, directives[0])), "ok");
    const auto answers = b.take_outbox();
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0].type.text(), "directive_result");
    EXPECT_EQ(answers[0].exp, clock->now + 60);
    EXPECT_EQ(code_of(handle_inbound_envelope(*a.runtime, answers[0])), "ok");
    EXPECT_EQ(a.number("SELECT result_ok FROM issued_directives"), 1);
    // The status answer reached the ledger: A now knows B's state.
    EXPECT_EQ(a.text("SELECT mode FROM peer_state_cache WHERE peer='dev-b'"), "per_use");
    EXPECT_EQ(code_of(handle_inbound_envelope(*a.runtime, answers[0])), "already_consumed");
    {
        auto state = a.runtime->lock_remote_state();
        EXPECT_EQ(state->maps().directive_results.size(), 1U);  // left for nobody
    }

    // The same directive again: refused as a replay, and answered.
    EXPECT_EQ(code_of(handle_inbound_envelope(*b.runtime, directives[0])), "ok");
    const auto replay = b.take_outbox();
    // The ok from B means that it sent an answer, not that it ran the directive twice; the reason
    // is in the audit entry.
    ASSERT_EQ(replay.size(), 1U);
    EXPECT_EQ(b.audit("directive_rejected").back()["reason"], "replay");
}

TEST_F(InboundDirectives, AResultFromAnotherDeviceOrUnderAnotherIdIsUnexpected) {
    Host c{"dev-c", clock};
    // A knows this third device, so its result is judged by who was asked and not turned away as
    // coming from a stranger.
    a.trust(c.record);
    c.trust(a.record);
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            (void)co_await prepare_directive(a.runtime, intent(DirectiveOp::query_pending, "{}"), waiting(false));
        },
        boost::asio::detached);
    io.run();
    const std::string id = *a.text("SELECT id FROM issued_directives");
    ct::records::DirectiveResult forged;
    forged.id = id;
    forged.ok = true;
    // forged is captured by reference, so the id set further down changes what later calls seal.
    // The sending host's own store does the sealing; what is wrong is thus the sender or the id,
    // not the envelope's making.
    const auto seal = [&](Host& from, std::string envelope_id) {
        auto state = from.runtime->lock_remote_state();
        return seal_directive_result_for_device(from.sqlite->outbound(), a.record,
                                                ct::records::EnvelopeType::parse("directive_result"), envelope_id,
                                                clock->now + 60, forged)
            .value();
    };
    // Three mismatches in turn: the right id from the wrong device, the right device with an
    // envelope id unlike the body's, and ids that agree but belong to no issued row.
    EXPECT_EQ(code_of(handle_inbound_envelope(*a.runtime, seal(c, id))), "unexpected_directive_result");
    EXPECT_EQ(code_of(handle_inbound_envelope(*a.runtime, seal(b, "another-id"))), "unexpected_directive_result");
    forged.id = "never-issued";
    EXPECT_EQ(code_of(handle_inbound_envelope(*a.runtime, seal(b, "never-issued"))), "unexpected_directive_result");
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM issued_directives WHERE result_ok IS NULL"), 1);
    EXPECT_TRUE(a.audit("directive_result").empty());

    // A directive under another envelope id is refused and not answered.
    ct::records::Directive d;
    d.id = "dir-x";
    d.iss = "dev-a";
    d.iss_kind = ct::records::ApproverKind::parse("device");
    d.aud = "dev-b";
    d.op = DirectiveOp::lock;
    d.nonce = "n-x";
    d.exp = clock->now + 60;
    // Signed last, after the fields above are set. It is a genuine signature by A's quick key,
    // which leaves the envelope id as the one thing wrong.
    d.sig = ct::core::sign_directive(d, ct::records::SignatureAlgorithm::ES256, *a.quick).value();
    ct::records::Envelope wrong_id;
    {
        auto state = a.runtime->lock_remote_state();
        wrong_id = seal_for_device(a.sqlite->outbound(), b.record, ct::records::EnvelopeType::parse("directive"), "dir-y",
                                   d.exp, d)
                       .value();
    }
    // The envelope says dir-y, the directive inside dir-x. Earlier refusals made the handler
    // return ok and queue an answer; this one returns its code and queues nothing.
    EXPECT_EQ(code_of(handle_inbound_envelope(*b.runtime, wrong_id)), "invalid_directive");
    EXPECT_TRUE(b.take_outbox().empty());
}

}  // namespace
}  // namespace ct::remote::store::testing
