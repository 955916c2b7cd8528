// The written forms and readers of the remote records, pinned as one table of edge cases over
// the records that carry them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ct-records/approval_decision.hpp"
#include "ct-records/auth.hpp"
#include "ct-records/device.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/envelope.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/relay_bodies.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::edit;
using test::error_of;
using test::kDecisionText;
using test::kEnvelopeText;
using test::removed;
using test::text_of;
using test::tree;

// The grant omits budget and confirm but gives exp and the scope's hosts as null, so one text
// covers both ways a value can be missing.
const std::string kGrantSerializers =
    R"({"kind":"grant","jti":"j1","iss":"dev-a","iss_alg":"ES256","iss_kind":"device","aud":"dev-b",)"
    R"("scope":{"level":"device","hosts":null,"max_tier":"T1"},"nbf":1,"exp":null,"origin":"settings","sig":""})";
// WrittenForms compares the writer's output with this text byte for byte, so its member order and
// its lack of spaces are part of the expected value.
const std::string kProof =
    R"({"action":"revoke_device","account":"acc","by":"d1","device_id":"d2","challenge":"c"})";

// Counts top-level members only: the written text is parsed again, and a nested object such as
// quorum adds one whatever it holds.
std::size_t member_count(const ct::base::json::String& compact) { return tree(text_of(compact)).size(); }

template <class T>
std::function<std::string()> serializers_reads(std::string text) {
    // The text is captured by value because the closure outlives this call. The read runs when the
    // table's loop calls it, not while the table is built.
    return [text] { return error_of(from_json<T>(text)); };
}

TEST(RemoteSerializers, WrittenForms) {
    const auto decision = from_json<ApprovalDecision>(kDecisionText).value();
    // An unset quorum or reason is left out and not written as null: ten members here, twelve once
    // both are given below.
    EXPECT_EQ(member_count(to_json(decision)), 10u);
    const auto full = from_json<ApprovalDecision>(
        edit(edit(kDecisionText, "/quorum", R"({"m":2,"n":2,"sigs":[]})"), "/reason", R"("ok")"));
    ASSERT_TRUE(full.ok()) << full.error().message;
    EXPECT_EQ(member_count(to_json(*full)), 12u);
    // Position 0 pins the start of the text, so members come in a fixed order that is not
    // alphabetical: digest and nonce stand before decision.
    EXPECT_EQ(text_of(to_json(decision)).find(R"({"approval_id":"a","digest":"d","nonce":"n","decision":"allow",)"), 0u);

    const auto grant = from_json<Grant>(kGrantSerializers).value();
    const std::string grant_text = text_of(to_json(grant));
    // An exp given as null is written as null, while budget and confirm, which the input did not
    // have, must not appear anywhere in the text, nested scope included.
    EXPECT_NE(grant_text.find(R"("exp":null)"), std::string::npos);
    EXPECT_EQ(grant_text.find("budget"), std::string::npos);
    EXPECT_EQ(grant_text.find("confirm"), std::string::npos);

    const auto attestation = from_json<Attestation>(R"({"kind":"sgx_quote","doc":null})").value();
    // The null doc is kept in both forms. Only the order differs, since the canonical form sorts
    // keys and puts doc before kind.
    EXPECT_EQ(text_of(to_json(attestation)), R"({"kind":"sgx_quote","doc":null})");
    EXPECT_EQ(to_canonical_json(attestation).value(), R"({"doc":null,"kind":"sgx_quote"})");

    const auto proof = from_json<DeviceDeleteProof>(edit(kProof, "/note", "[1]")).value();
    // Cutting the closing brace of kProof and appending the extra shows that unknown members
    // follow the named ones.
    EXPECT_EQ(text_of(to_json(proof)), kProof.substr(0, kProof.size() - 1) + R"(,"note":[1]})");
}

TEST(RemoteSerializers, ReadersTable) {
    // A policy reads as a plain string or as a map of one key to null, and its name must match
    // exactly, so Both and prefer_local are refused. In the ttl rows -1 is an integer out of range
    // while 1.5 is the wrong type, hence the two different messages.
    const struct {
        const char* name;
        std::function<std::string()> read;
        const char* error;  // "ok" when it reads
    } cases[] = {
        {"proof", serializers_reads<DeviceDeleteProof>(kProof), "ok"},
        {"proof with an extra", serializers_reads<DeviceDeleteProof>(edit(kProof, "/x", "1")), "ok"},
        {"proof revoke_devices", serializers_reads<DeviceDeleteProof>(edit(kProof, "/action", R"("revoke_devices")")),
         "unknown variant `revoke_devices`, expected `revoke_device`"},
        {"proof without challenge", serializers_reads<DeviceDeleteProof>(edit(kProof, "/challenge", removed)),
         "missing field `challenge`"},
        {"proof as an array", serializers_reads<DeviceDeleteProof>(R"(["revoke_device","acc","d1","d2","c"])"),
         "invalid type: sequence, expected struct DeviceDeleteProof"},
        {"notify both", serializers_reads<NotifyArgs>(R"({"policy":"both"})"), "ok"},
        {"notify both as a unit map", serializers_reads<NotifyArgs>(R"({"policy":{"both":null}})"), "ok"},
        {"notify Both", serializers_reads<NotifyArgs>(R"({"policy":"Both"})"),
         "unknown variant `Both`, expected one of `prefer-local`, `always-phone`, `both`"},
        {"notify prefer_local", serializers_reads<NotifyArgs>(R"({"policy":"prefer_local"})"),
         "unknown variant `prefer_local`, expected one of `prefer-local`, `always-phone`, `both`"},
        {"notify a map of two", serializers_reads<NotifyArgs>(R"({"policy":{"both":null,"prefer-local":null}})"),
         "invalid value: map, expected map with a single key"},
        {"notify a number", serializers_reads<NotifyArgs>(R"({"policy":1})"),
         "invalid type: integer `1`, expected string or map"},
        {"ttl", serializers_reads<SetUnlockTtlArgs>(R"({"seconds":60,"x":true})"), "ok"},
        {"ttl negative", serializers_reads<SetUnlockTtlArgs>(R"({"seconds":-1})"), "invalid value: integer `-1`, expected u64"},
        {"ttl fraction", serializers_reads<SetUnlockTtlArgs>(R"({"seconds":1.5})"),
         "invalid type: floating point `1.5`, expected u64"},
        {"ack without type", serializers_reads<AckMessagesRequest>(R"({"ids":[]})"), "ok"},
        {"ack without ids", serializers_reads<AckMessagesRequest>(R"({"type":"grant"})"), "missing field `ids`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.read(), c.error) << c.name;

    EXPECT_EQ(from_json<NotifyArgs>(R"({"policy":"both"})").value(),
              from_json<NotifyArgs>(R"({"policy":{"both":null}})").value());
    EXPECT_EQ(from_json<SetUnlockTtlArgs>(R"({"seconds":60,"x":true})")->extra_fields, tree(R"({"x":true})"));
    // A missing type leaves the optional empty, whereas missing ids are an error in the table
    // above.
    EXPECT_FALSE(from_json<AckMessagesRequest>(R"({"ids":[]})")->type.has_value());

    // The envelope header never carries an envelope member name among its extras.
    for (const char* name : {"sig", "exp"}) {
        // Read anew in each pass, so the sig extra of the first pass cannot cause the refusal in
        // the exp pass.
        auto envelope = from_json<Envelope>(kEnvelopeText).value();
        envelope.extra_fields[ct::base::json::String(name)] = "x";
        const auto header = envelope_header_canonical_text(envelope);
        ASSERT_FALSE(header.ok()) << name;
        EXPECT_EQ(header.error().code, "invalid_json") << name;
    }
}

}  // namespace
}  // namespace ct::records
