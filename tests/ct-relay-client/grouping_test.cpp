/*
 * Tests how the front of an outbound queue is cut into the batch that one request can carry.
 * classify_envelope() sorts a single text into approval, decision, cancel or other, and group()
 * counts the leading texts that may travel together and describes the first of them. One test
 * checks where a run ends and which errors stop it, the other which header values survive for a
 * class.
 */
#include "ct-relay-client/link/grouping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_test_kit.hpp"

namespace ct::relay_client {
namespace {

using test::envelope_text;
using test::outcome;

// Gives the table a readable name to compare. The switch has no default label, so a compiler can
// warn when an enumerator is added without a name here; `?` covers a value outside the
// enumeration.
const char* class_name(EnvelopeClass kind) {
    switch (kind) {
        case EnvelopeClass::approval: return "approval";
        case EnvelopeClass::decision: return "decision";
        case EnvelopeClass::cancel: return "cancel";
        case EnvelopeClass::other: return "other";
    }
    return "?";
}

TEST(OutboundGrouping, TheLeadingRunIsOneRequestsWorth) {
    // Two devices' copies of one request differ in their sealed part only.
    const std::string request_a1 = envelope_text("A", "approval_request", 100, 300);
    const std::string request_a2 = envelope_text("A", "approval_request", 100, 301);
    struct Case {
        const char* name;
        std::vector<std::string> envelopes;
        std::string outcome;
        // The defaults let rows that expect an error stop after the outcome, and they are also the
        // expected values for whatever a class does not keep.
        const char* kind = "";
        std::size_t count = 0;
        std::string id{};
        std::int64_t exp = 0;
    };
    // An approval run goes on while id, type and expiry stay the same: A, A, B gives 2, and an
    // expiry of 101 after 100 ends it at 1. Decisions and cancellations go alone, even before
    // another cancellation; others collect up to an envelope of another class. Reading stops there
    // too: in m1, d1, `{` the broken third text goes unnoticed and the count is 1, whereas a
    // broken text right after m1 fails the whole call. An empty list is queue_corrupt, not an
    // empty run.
    const std::vector<Case> cases = {
        {"a decision goes alone", {envelope_text("d1", "approval_decision"), envelope_text("m1")}, "ok", "decision", 1,
         "d1"},
        {"a cancellation goes alone", {envelope_text("c1", "approval_cancel"), envelope_text("c2", "approval_cancel")},
         "ok", "cancel", 1, "c1"},
        {"one request for two devices, then another",
         {request_a1, request_a2, envelope_text("B", "approval_request", 100)}, "ok", "approval", 2, "A", 100},
        {"a request and its escalation differ in type",
         {request_a1, envelope_text("A", "approval_escalate", 100)}, "ok", "approval", 1, "A", 100},
        {"the same request with another expiry", {request_a1, envelope_text("A", "approval_request", 101)}, "ok",
         "approval", 1, "A", 100},
        {"an escalation run", {envelope_text("E", "approval_escalate", -7), envelope_text("E", "approval_escalate", -7)},
         "ok", "approval", 2, "E", -7},
        {"others until a cancellation",
         {envelope_text("m1"), envelope_text("m2"), envelope_text("c1", "approval_cancel")}, "ok", "other", 2},
        {"others until a request", {envelope_text("m1"), request_a1}, "ok", "other", 1},
        {"types are compared exactly",
         {envelope_text("m1", "Approval_request"), envelope_text("m2", "approval_decision ")}, "ok", "other", 2},
        {"nothing walked past the run is read", {envelope_text("m1"), envelope_text("d1", "approval_decision"), "{"},
         "ok", "other", 1},
        {"a text that is not JSON inside the run", {envelope_text("m1"), "not json"}, "relay_protocol_error"},
        {"a text that is not JSON first", {"not json", envelope_text("m1")}, "relay_protocol_error"},
        {"a header key of another type", {R"({"id":"m1","type":"message","exp":"100"})"}, "relay_protocol_error"},
        {"a header key missing", {envelope_text("m1"), R"({"id":"m2","type":"message"})"}, "relay_protocol_error"},
        {"no envelopes", {}, "queue_corrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = group(c.envelopes);
        // outcome() puts success and failure into one text, `ok` or the error's code, so a single
        // comparison serves both kinds of row.
        ASSERT_EQ(outcome(run), c.outcome);
        if (!run.ok())
            continue;
        // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
        EXPECT_STREQ(class_name(run->first.kind), c.kind);
        EXPECT_EQ(run->count, c.count);
        EXPECT_EQ(run->first.id, c.id);
        EXPECT_EQ(run->first.exp, c.exp);
    }
}

TEST(OutboundGrouping, EachClassKeepsOnlyWhatItNeeds) {
    auto approval = classify_envelope(envelope_text("A", "approval_escalate", 9));
    ASSERT_TRUE(approval.ok());
    EXPECT_EQ(approval->kind, EnvelopeClass::approval);
    EXPECT_EQ(approval->type, "approval_escalate");
    EXPECT_EQ(approval->exp, 9);
    // An expiry of 9 goes in and 0 comes out: a decision keeps its id, while type and expiry stay
    // at their defaults.
    auto decision = classify_envelope(envelope_text("D", "approval_decision", 9));
    ASSERT_TRUE(decision.ok());
    EXPECT_EQ(decision->id, "D");
    EXPECT_EQ(decision->type, "");
    EXPECT_EQ(decision->exp, 0);
    // A type without a class of its own becomes `other`, which does not even keep the id; the
    // member `extra` is passed over.
    auto other = classify_envelope(R"({"id":"m","type":"presence_hint","exp":1,"extra":[1]})");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->kind, EnvelopeClass::other);
    EXPECT_EQ(other->id, "");
    // A repeated `id` is refused rather than settled by taking the first or the last.
    EXPECT_EQ(outcome(classify_envelope(R"({"id":"m","type":"x","exp":1,"id":"n"})")), "relay_protocol_error");
}

}  // namespace
}  // namespace ct::relay_client
