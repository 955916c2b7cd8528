// The relay client's reports on outbox envelopes, applied to a real approvals database:
// stages, the outbox rows they remove, what an inspection gives up, and the audit entry.
#include "ct-remote/relay/outbox_receipts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ct-records/canonical_request.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "store_fixture.hpp"
#include "support/real_remote_runtime.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::records::Envelope;
using ct::records::OutboundStage;
using store::SqlValue;
using store::testing::compact;
using store::testing::json_of;
using store::testing::kApprovalRequestText;
using store::testing::kCanonicalRequestText;

// Handed to the test runtime and used as the base of each `exp` here, so an offset alone decides
// whether an envelope has run out: -1 is expired, 0 and +600 are not.
constexpr std::int64_t kReceiptNow = 1'700'000'000;

// Pastes `id` and `type` into the JSON text without escaping, so pass plain words only. Only id,
// type and exp vary: two calls with the same three arguments give the same canonical text and
// would share one receipt hash.
Envelope envelope_of(const std::string& id, std::int64_t exp, const std::string& type = "grant") {
    const std::string text = R"({"v":1,"type":")" + type + R"(","id":")" + id +
                             R"(","account":"acct-1","from":"helper","to":"d2","created_at":1,"exp":)" +
                             std::to_string(exp) + R"(,"enc":"E","ct":"C","sig":"S"})";
    return ct::records::from_json<Envelope>(text).value();
}

// Folds success to "ok" and a failure to its code. The number of envelopes given up is lost here,
// so tests that care about it read value() instead.
std::string receipt_code(const ct::base::Result<std::uint64_t>& r) { return r ? "ok" : *r.error().code; }

class OutboxReceipts : public ::testing::Test {
  protected:
    // The downcast holds only while the runtime's store is a SqliteApprovalStore. The guard comes
    // from the caller, so the caller keeps the state locked for as long as it uses the returned
    // reference.
    store::RemoteStore& db(StateGuard& state) { return static_cast<store::SqliteApprovalStore&>(state.store()).db(); }

    // Takes the state lock itself and lets it go on return, so call it without holding a guard. A
    // failed ASSERT leaves only this helper; the test goes on with the envelope missing from the
    // outbox.
    void enqueue(const Envelope& envelope) {
        auto state = runtime().lock_remote_state();
        ASSERT_TRUE(state.ok());
        ASSERT_TRUE(store::enqueue_outbox_envelope(db(*state), envelope).ok());
    }

    // The receipt's stage and the number of outbox rows of the envelope.
    std::pair<std::optional<std::string>, std::int64_t> where(const Envelope& envelope) {
        auto state = runtime().lock_remote_state();
        // One text serves both lookups: the outbox row is found by the canonical JSON itself, the
        // receipt by the SHA-256 of that JSON. Any other serialization of the envelope would find
        // neither.
        const std::string text = ct::records::canonical_json_bytes(envelope).value();
        auto stage = store::query_texts(db(*state), "SELECT stage FROM remote_outbox_receipts WHERE envelope_hash=?1",
                                        {SqlValue(ct::records::sha256_hex(text))})
                         .value();
        const auto rows =
            store::query_integer(db(*state), "SELECT COUNT(*) FROM remote_outbox WHERE envelope_json=?1",
                                 {SqlValue(text)})
                .value();
        // A missing receipt becomes nullopt rather than an empty stage, so an envelope that was
        // never enqueued reads as {nullopt, 0} and cannot be mistaken for a pending one.
        return {stage.empty() ? std::nullopt : std::optional(stage.front()), rows};
    }

    // Inserts the approval row directly, in the given state. Both the row and its request expire
    // 600 seconds ahead, so in these tests the state and not the time decides whether its
    // envelopes are still needed.
    void add_approval(const std::string& id, std::string_view state_text) {
        Json request = json_of(kApprovalRequestText);
        request["approval_id"] = ct::base::json::text(id);
        request["exp"] = kReceiptNow + 600;
        auto state = runtime().lock_remote_state();
        ASSERT_TRUE(store::execute_sql_params(
                        db(*state),
                        "INSERT INTO pending_approvals (id, kind, digest, nonce, canonical_json, exp, state, created_at, "
                        "request_json, session_id, epoch) VALUES (?1, 'use', 'd', 'n', ?2, ?3, ?4, ?5, ?6, 's', 0)",
                        {SqlValue(id), SqlValue(kCanonicalRequestText), SqlValue(kReceiptNow + 600),
                         SqlValue(std::string(state_text)), SqlValue(kReceiptNow), SqlValue(compact(request))})
                        .ok());
    }

    // Holds no lock while it calls apply_outbox_receipt. The value of a successful result is the
    // number of envelopes given up, which is 0 for spooled and accepted reports.
    ct::base::Result<std::uint64_t> ack(std::vector<Envelope> envelopes, OutboundStage stage) {
        ct::records::RelayOutboundAckParams params;
        params.envelopes = std::move(envelopes);
        params.stage = stage;
        return apply_outbox_receipt(runtime(), params);
    }

    // "stage count retired_count" of each receipt entry of the chain.
    std::vector<std::string> audits() {
        // Each entry becomes one short string, for example "inspect 3 1" for three envelopes
        // reported and one given up, so a single comparison checks the number, order and content
        // of the entries.
        std::vector<std::string> out;
        for (const Json& entry : ct::test::real_audit_entries(runtime(), "relay_outbox_receipt"))
            out.push_back(ct::base::json::to_std(entry.at("stage").get<ct::base::json::String>()) + " " +
                          std::to_string(entry.at("count").get<std::uint64_t>()) + " " +
                          std::to_string(entry.at("retired_count").get<std::uint64_t>()));
        return out;
    }

    RemoteRuntime& runtime() { return *real->runtime; }

    // GoogleTest builds a new fixture object for each test, so each one starts with its own
    // runtime and none sees the outbox rows or audit entries of another.
    std::unique_ptr<ct::test::RealTestRuntime> real = ct::test::make_real_test_runtime(kReceiptNow);
};

using Where = std::pair<std::optional<std::string>, std::int64_t>;

// Tries both sides of the limit: 65 envelopes are refused as a whole, then the same list less its
// last one is taken. An empty report is refused with the same code as one that is too long.
TEST_F(OutboxReceipts, AtMostSixtyFourEnvelopesAreAcknowledgedAtOnce) {
    std::vector<Envelope> many;
    for (int i = 0; i < 65; ++i) {
        many.push_back(envelope_of("m" + std::to_string(i), kReceiptNow + 600));
        enqueue(many.back());
    }
    EXPECT_EQ(receipt_code(ack(many, OutboundStage::accepted)), "invalid_outbox_receipt");
    EXPECT_EQ(receipt_code(ack({}, OutboundStage::accepted)), "invalid_outbox_receipt");
    // The refusal comes before any change: the first envelope is still pending, although it alone
    // would have been within the limit.
    EXPECT_EQ(where(many.front()), Where("pending", 1));
    EXPECT_TRUE(audits().empty());
    const Envelope last = many.back();
    // Leaves m0 to m63, exactly 64 envelopes. m64 stays in the outbox and shows below that a
    // report touches only the envelopes it names.
    many.pop_back();
    // Accepted envelopes leave the outbox but are not counted as given up, so the result is 0
    // while the audit entry counts 64.
    EXPECT_EQ(ack(many, OutboundStage::accepted).value(), 0u);
    EXPECT_EQ(where(many.front()), Where("accepted", 0));
    EXPECT_EQ(where(many.back()), Where("accepted", 0));
    EXPECT_EQ(where(last), Where("pending", 1));
    EXPECT_EQ(audits(), std::vector<std::string>{"accepted 64 0"});
}

// Walks two envelopes through the stages at different speeds. A spooled envelope keeps its outbox
// row, since the relay has not taken it yet; accepting it removes the row and leaves only the
// receipt.
TEST_F(OutboxReceipts, StagesMoveOnlyForward) {
    const Envelope a = envelope_of("a", kReceiptNow + 600);
    const Envelope b = envelope_of("b", kReceiptNow + 600);
    enqueue(a);
    enqueue(b);
    EXPECT_EQ(ack({b}, OutboundStage::spooled).value(), 0u);
    EXPECT_EQ(where(b), Where("spooled", 1));
    EXPECT_EQ(ack({a}, OutboundStage::accepted).value(), 0u);
    // Spooled after accepted stays accepted; the report is still recorded.
    EXPECT_EQ(ack({a}, OutboundStage::spooled).value(), 0u);
    EXPECT_EQ(where(a), Where("accepted", 0));
    // Accepted twice: the receipt alone is found the second time.
    EXPECT_EQ(ack({a, b}, OutboundStage::accepted).value(), 0u);
    EXPECT_EQ(where(a), Where("accepted", 0));
    EXPECT_EQ(where(b), Where("accepted", 0));
    // Four reports give four entries, even the two that changed nothing for `a`. The first number
    // counts the envelopes named in the report, not those whose stage moved: the last report says
    // 2 although `a` was accepted before.
    EXPECT_EQ(audits(), (std::vector<std::string>{"spooled 1 0", "accepted 1 0", "spooled 1 0", "accepted 2 0"}));
}

// An inspection goes through the report in the order given, so the position of an envelope matters
// as much as its `exp`.
TEST_F(OutboxReceipts, AnInspectionGivesUpWhatIsNoLongerNeededAndStopsAtTheFirstLiveEnvelope) {
    const Envelope expired = envelope_of("x1", kReceiptNow - 1);
    const Envelope live = envelope_of("x2", kReceiptNow + 600);
    const Envelope after = envelope_of("x3", kReceiptNow - 1);
    for (const Envelope& e : {expired, live, after})
        enqueue(e);
    // x1 expired a second ago and is given up, x2 has 600 seconds left and ends the inspection,
    // and x3 is never reached although it has expired too. Hence 1 and not 2.
    EXPECT_EQ(ack({expired, live, after}, OutboundStage::inspect).value(), 1u);
    EXPECT_EQ(where(expired), Where("retired", 0));
    EXPECT_EQ(where(live), Where("pending", 1));
    EXPECT_EQ(where(after), Where("pending", 1));
    EXPECT_EQ(audits(), std::vector<std::string>{"inspect 3 1"});

    // Nothing given up: no entry. An envelope whose `exp` is now has not expired.
    const Envelope due_now = envelope_of("x4", kReceiptNow);
    enqueue(due_now);
    // The envelope due now stands first and stops the inspection at once, which again keeps the
    // expired x3 behind it in the outbox.
    EXPECT_EQ(ack({due_now, after}, OutboundStage::inspect).value(), 0u);
    EXPECT_EQ(where(due_now), Where("pending", 1));
    EXPECT_EQ(audits().size(), 1u);

    // One taken or given up already is given up (again) and counted.
    EXPECT_EQ(ack({live}, OutboundStage::accepted).value(), 0u);
    // With x2 accepted, nothing in the list is live any more: x2 was taken, x1 was given up
    // before, and x3 is reached at last and has expired. All three count, so the result is 3.
    EXPECT_EQ(ack({live, expired, after}, OutboundStage::inspect).value(), 3u);
    // The receipt moves on from accepted to retired, so retired ranks after accepted in the order
    // of stages.
    EXPECT_EQ(where(live), Where("retired", 0));
    EXPECT_EQ(where(after), Where("retired", 0));
}

TEST_F(OutboxReceipts, AnApprovalsEnvelopeFollowsItsApproval) {
    add_approval("ap-decided", "denied");
    add_approval("ap-waiting", "waiting");
    const Envelope decided = envelope_of("ap-decided", kReceiptNow + 600, "approval_request");
    // Shares its id with `decided` but differs in type and `exp`, so it is a separate envelope
    // with its own receipt. Both follow the one approval named by that id.
    const Envelope escalated = envelope_of("ap-decided", kReceiptNow + 700, "approval_escalate");
    const Envelope waiting = envelope_of("ap-waiting", kReceiptNow + 600, "approval_request");
    const Envelope orphan = envelope_of("ap-none", kReceiptNow + 600, "approval_request");
    for (const Envelope& e : {decided, escalated, waiting, orphan})
        enqueue(e);
    // A decided approval's envelopes go though their `exp` lies ahead; a waiting one's stay.
    EXPECT_EQ(ack({decided, escalated, waiting}, OutboundStage::inspect).value(), 2u);
    // Two are given up and the waiting one ends the inspection. It stands last in the report on
    // purpose: placed first, it would have kept the other two from being looked at.
    EXPECT_EQ(where(decided), Where("retired", 0));
    EXPECT_EQ(where(escalated), Where("retired", 0));
    EXPECT_EQ(where(waiting), Where("pending", 1));
    // No such approval: the whole report fails.
    EXPECT_EQ(receipt_code(ack({orphan}, OutboundStage::inspect)), "not_waiting");
    EXPECT_EQ(where(orphan), Where("pending", 1));
    // Only the inspection that succeeded has an entry; the failed one for the orphan left none.
    EXPECT_EQ(audits(), std::vector<std::string>{"inspect 3 2"});
}

TEST_F(OutboxReceipts, AnUnknownEnvelopeFailsTheWholeReport) {
    // Already expired, so an inspection would give it up before it meets the unknown envelope.
    // Finding it pending afterwards shows that the step was undone with the rest of the report.
    const Envelope a = envelope_of("u1", kReceiptNow - 5);
    const Envelope b = envelope_of("u2", kReceiptNow + 600);
    const Envelope unknown = envelope_of("u3", kReceiptNow + 600);
    enqueue(a);
    enqueue(b);
    for (const OutboundStage stage : {OutboundStage::spooled, OutboundStage::accepted, OutboundStage::inspect}) {
        SCOPED_TRACE(ct::records::enum_text(stage));
        // An inspection stops at the first live envelope. With `b` in the list it would end there
        // and never reach the unknown one, so `b` is left out for that stage.
        const std::vector<Envelope> report =
            stage == OutboundStage::inspect ? std::vector<Envelope>{a, unknown} : std::vector<Envelope>{a, b, unknown};
        EXPECT_EQ(receipt_code(ack(report, stage)), "unknown_outbox_receipt");
        EXPECT_EQ(where(a), Where("pending", 1));
        EXPECT_EQ(where(b), Where("pending", 1));
        // The failed report does not create a receipt for the envelope it did not know.
        EXPECT_EQ(where(unknown), Where(std::nullopt, 0));
    }
    EXPECT_TRUE(audits().empty());
}

// The stage change, the removal of the outbox row and the audit entry stand or fall together.
TEST_F(OutboxReceipts, AFailedAuditEntryUndoesTheReport) {
    const Envelope a = envelope_of("f1", kReceiptNow + 600);
    enqueue(a);
    ct::test::refuse_real_audit_appends(runtime());
    EXPECT_FALSE(ack({a}, OutboundStage::accepted).ok());
    // Pending with one row means both writes were rolled back: a stage kept without its audit
    // entry would show "accepted", a lost row would show 0.
    EXPECT_EQ(where(a), Where("pending", 1));
}

}  // namespace
}  // namespace ct::remote
