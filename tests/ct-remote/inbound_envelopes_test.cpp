// Envelopes from the relay reaching this device ("dev-b") over a real approvals database: the
// order of the checks, the requests other devices ask this owner to decide, their
// cancellations and escalations, and the presence hints of paired devices. Every envelope is
// sealed by its sender's own key for this device's key.
#include "ct-remote/relay/inbound_envelopes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/ec_p256.hpp"
#include "ct-records/strict_parsers.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "ct-remote/store/state_store.hpp"
#include "envelope_fixtures.hpp"
#include "support/real_remote_runtime.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::records::DeviceCapability;
using ct::records::DeviceCapabilityName;
using ct::records::DeviceRecord;
using ct::records::Envelope;
using ct::test::TestIdentityKey;

// Feeds envelopes to handle_inbound_envelope in a runtime for dev-b and compares two things: the
// code it returns, and what it left in the held requests, the presence hints and the audit chain.
// A case usually takes a well-formed header, breaks a rule in it or in the payload, and has the
// fixture seal the result under the sender's key, so the code points at the check that refused it.
// Snapshots from before and after show whether a refusal changed anything. The rows of a case
// table share one runtime, so what one row gets accepted is still there for the next.
constexpr std::int64_t kInboundNow = 1'750'000'000;
constexpr const char* kRequestId = "01J00CF7000000000000000001";
// Other approvals of the cases, in the form approval ids have.
constexpr const char* kFirstId = "01J00CF7000000000000000011";
// Goes on the envelope while the payload carries kFirstId; the two differ in the last character,
// which is enough to be refused.
constexpr const char* kSecondId = "01J00CF7000000000000000012";
// The rows of the request table use ids of their own: accepted requests stay held, and a shared id
// would run into the check for conflicting copies before the rule the row is about.
constexpr const char* kOtherRequesterId = "01J00CF700000000000000001C";
constexpr const char* kDoneId = "01J00CF700000000000000001D";
constexpr const char* kAtEnvelopeExpId = "01J00CF700000000000000001E";
constexpr const char* kLateId = "01J00CF700000000000000001F";
constexpr const char* kNowId = "01J00CF700000000000000001N";
constexpr const char* kOtherId = "01J00CF700000000000000001R";
constexpr const char* kPastId = "01J00CF700000000000000001P";
constexpr const char* kUnknownId = "01J00CF700000000000000001K";
constexpr const char* kNoExecuteId = "01J00CF700000000000000001V";

// A request that is accepted as it stands: its exp of 1750000100 is 100 s after kInboundNow and
// inside the 300 s that header() gives the envelope. Cases change one member of it, so a refusal
// can be put down to that member.
Json request_value(const std::string& id = kRequestId, const std::string& requester = "dev-a") {
    Json value = ct::records::parse_json_strict(
                     R"({"kind":"use","digest":")" + std::string(64, 'a') +
                     R"(","nonce":"n0nce","exp":1750000100,)"
                     R"("requester":{"device_id":"dev-a","label":"Desk","os":"linux","protection":{"kind":"tpm2"}},)"
                     R"("agent":{"runtime":"codex","cwd":"/w","user":"1000","pid":42},)"
                     R"("credential":{"ref":"gh/main","kind":"static","display":"GitHub","proxy_only":true},)"
                     R"("operation":{"summary":"GET /user","method":"GET","host":"api.github.com","path":"/user","query_keys":[],"body_bytes":0},)"
                     R"("purpose":"look","tier":"T1","min_level":"quick","scope_options":["per_use"],)"
                     R"("requested_scope":"per_use","merged_count":1,"delivery":{"mode":"banner","escalate_after_s":30}})")
                     .value();
    // The literal has no approval_id, so a request is complete only after this line. The
    // requester's id is replaced too, while its label and the rest stay the same for any device.
    value["approval_id"] = id;
    value["requester"]["device_id"] = requester;
    return value;
}

// Names kRequestId in its body. The case that uses it sends it under kOtherId, where no request is
// waiting, and expects not_waiting.
Json decision_value() {
    return ct::records::parse_json_strict(
               std::string(R"({"approval_id":")") + kRequestId +
               R"(","digest":"d","nonce":"n0nce","decision":"allow","level":"quick",)"
               R"("scope":{"mode":"per_use","level":"credential","until":0},"approver":"dev-c","approver_kind":"device",)"
               R"("issued_at":1750000000,"sig":"AAAA"})")
        .value();
}

// Produces the plaintext that gets sealed. The conflicting-copy case relies on 1 and 1.0 coming
// out as different text here.
std::string compact_text(const Json& value) { return ct::base::json::to_std(ct::base::json::write_compact(value)); }

// Replaces the capabilities instead of adding to them, so a device has exactly those listed,
// whatever the key's record started with. The record is taken by value, which leaves the caller's
// copy alone.
DeviceRecord with_caps(DeviceRecord device, std::initializer_list<DeviceCapabilityName> caps) {
    device.caps.clear();
    for (const auto cap : caps)
        device.caps.emplace_back(cap);
    return device;
}

class InboundEnvelopes : public ::testing::Test {
  protected:
    // The order matters: the runtime is built around `own`, and add_device writes through the
    // runtime's state, so both must exist before the first device is added.
    void SetUp() override {
        own = std::make_shared<TestIdentityKey>();
        rt = ct::test::make_real_test_runtime(kInboundNow, Json{{"device_id", "dev-b"}}, 900, own);
        add_device("dev-a", {DeviceCapabilityName::execute, DeviceCapabilityName::approve_quick});
        add_device("dev-c", {DeviceCapabilityName::execute, DeviceCapabilityName::approve_strong});
        add_device("dev-v", {DeviceCapabilityName::sync});  // may neither request nor approve
    }

    // Pairs a device by storing its record in the database and keeping its private key in `keys`,
    // where sealed() finds it again. The ASSERTs leave this helper alone and not SetUp, so the
    // other devices are still tried, but googletest skips the test body after a fatal failure in
    // SetUp.
    void add_device(const std::string& id, std::initializer_list<DeviceCapabilityName> caps) {
        auto& key = keys[id];
        key = std::make_unique<TestIdentityKey>();
        // Held until the function returns, so each device is added under a lock of its own.
        auto state = rt->runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        auto db = store::sqlite_store_of(state->store());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(store::insert_device((*db)->db(), with_caps(key->record(id), caps), "acct-1", 1).ok());
    }

    // A header with nothing wrong for this device: right account, right recipient, created now and
    // good for 300 s. `id` is the envelope's id and is independent of the approval_id in the
    // payload, which lets cases make the two disagree.
    Envelope header(std::string_view type, const std::string& id = kRequestId, const std::string& from = "dev-a") {
        Envelope h;
        h.type = ct::records::EnvelopeType::parse(type);
        h.id = id;
        h.account = "acct-1";
        h.from = from;
        h.to = "dev-b";
        h.created_at = kInboundNow;
        h.exp = kInboundNow + 300;
        return h;
    }

    // `plaintext` sealed by the sender named in `h` (a key of its own for an unpaired one).
    Envelope sealed(const Envelope& h, std::string_view plaintext) {
        auto& key = keys[h.from];
        // The new key gets no device row. An envelope from dev-new is therefore properly signed,
        // and its refusal comes from the missing pairing and not from a bad seal.
        if (!key)
            key = std::make_unique<TestIdentityKey>();
        auto ephemeral = ct::base::crypto::generate_p256_secret_key().value();
        // A view of the caller's text, not a copy; the text has to live until seal_envelope
        // returns, which a temporary passed to sealed() does.
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                                  plaintext.size());
        auto out = seal_envelope(h, bytes, own->record_jwk(), *key, ephemeral);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return an envelope. After a failure the caller gets an empty one and the test is already
        // marked as failed.
        EXPECT_TRUE(out.ok()) << ct::test::code_of(out);
        return out ? *out : Envelope{};
    }

    std::string handle(const Envelope& e) { return ct::test::code_of(handle_inbound_envelope(*rt->runtime, e)); }
    // Seals anew on every call, so sending the same payload twice delivers two separately sealed
    // envelopes with the same id and not one envelope twice.
    std::string send(std::string_view type, const Json& payload, const std::string& id = kRequestId,
                     const std::string& from = "dev-a") {
        return handle(sealed(header(type, id, from), compact_text(payload)));
    }

    // The tables an envelope may change, and the chain's length.
    struct Seen {
        std::map<std::string, std::string> requests;  // id → requester
        std::map<std::string, std::int64_t> hints;     // device → sent_at
        std::size_t audit = 0;
        // Compares both maps and the audit count, so one EXPECT_EQ on two snapshots covers
        // everything an envelope may touch.
        bool operator==(const Seen&) const = default;
    };
    Seen seen() {
        Seen out;
        {
            // The guard ends with this block, before the audit entries are read through the
            // runtime.
            auto state = rt->runtime->lock_remote_state();
            EXPECT_TRUE(state.ok());
            for (const auto& [id, request] : state->maps().inbound_requests)
                out.requests[id] = request.requester.device_id;
            for (const auto& [device, stored] : state->maps().presence_hints)
                out.hints[device] = stored.hint.sent_at;
        }
        // Counts entries of every kind, so a refusal that wrote an audit entry would also make the
        // snapshots differ.
        out.audit = ct::test::real_audit_entries(*rt->runtime).size();
        return out;
    }

    // Shared with the runtime: the runtime opens envelopes with this key, and sealed() needs its
    // public part to address them.
    std::shared_ptr<TestIdentityKey> own;
    std::unique_ptr<ct::test::RealTestRuntime> rt;
    std::map<std::string, std::unique_ptr<TestIdentityKey>> keys;
};

// sent_at is the value the window and the staleness rule look at. It is separate from the
// envelope's created_at, which stays at kInboundNow however old the hint claims to be.
Json hint_value(const std::string& device, std::int64_t sent_at) {
    return Json{{"device_id", device}, {"state", "present"}, {"since", kInboundNow - 3600}, {"sent_at", sent_at}};
}

// The order is shown by envelopes that break more than one rule: the code that comes back belongs
// to the check that ran first. An envelope with version 2 and a foreign recipient must answer
// unsupported_version, so the version is looked at before the recipient.
TEST_F(InboundEnvelopes, TheChecksComeInTheirOrderAndAFailureChangesNothing) {
    const Seen before = seen();
    // Sealing makes neither of these two: they are changed after sealing.
    Envelope v2 = sealed(header("approval_request"), "{}");
    v2.v = 2;
    v2.to = "dev-x";
    Envelope unknown_type = sealed(header("approval_request"), "{}");
    unknown_type.type = ct::records::EnvelopeType::parse("note_to_self");
    Envelope elsewhere = header("approval_request");
    // Changed before sealing, unlike the two above, so the seal fits the header and the recipient
    // is the one thing wrong. The same goes for the account below.
    elsewhere.to = "dev-x";
    Envelope other_account = header("approval_request");
    other_account.account = "acct-2";
    // Never sealed: the first two would fail on opening, so their codes show they were not opened.
    Envelope viewer_decision = header("approval_decision", kRequestId, "dev-v");
    viewer_decision.ct = "not-a-ciphertext";
    // dev-new has no device row, so unpaired_device would be the answer if the device table were
    // asked first. unknown_token shows that pairing messages are matched to a pending pairing
    // before that.
    Envelope unpaired_pairing = header("pair_accept", kRequestId, "dev-new");
    Envelope forged_offer = sealed(header("pair_offer"), "{}");
    // Only the signature differs from the intact offer in the table. This one answers
    // invalid_signature and the intact one unsupported_type, so the type is turned down after the
    // envelope has been opened.
    forged_offer.sig = std::string(86, 'A');
    struct Case {
        const char* name;
        Envelope envelope;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"version first", v2, "unsupported_version"},
        {"another recipient", sealed(elsewhere, "{}"), "wrong_recipient"},
        {"another account", sealed(other_account, "{}"), "wrong_account"},
        {"pairing before the device table, none pending", unpaired_pairing, "unknown_token"},
        {"an unpaired sender", sealed(header("approval_request", kRequestId, "dev-new"), "{}"), "unpaired_device"},
        {"a decision from a device that may not approve", viewer_decision, "unsupported_authority"},
        {"a pairing offer is opened first", forged_offer, "invalid_signature"},
        {"a pairing offer", sealed(header("pair_offer"), "{}"), "unsupported_type"},
        {"an unknown type", unknown_type, "unsupported_type"},
        {"a grant that is none", sealed(header("grant"), "{}"), "invalid_json"},
        {"a payload that is no request", sealed(header("approval_request"), R"({"approval_id":7})"), "invalid_json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handle(c.envelope), c.code);
        // Compared with the snapshot from before the first row, so a change made by any row would
        // also show in all the rows after it.
        EXPECT_EQ(seen(), before);
    }
    // The device that may not approve still reports its presence.
    EXPECT_EQ(send("presence_hint", hint_value("dev-v", kInboundNow), "h-1", "dev-v"), "ok");
    EXPECT_EQ(seen().hints, (std::map<std::string, std::int64_t>{{"dev-v", kInboundNow}}));
}

// A repeated request has to be harmless, since the same one may arrive twice, but an id already
// held must not be given new contents. Both rest on comparing the whole request, unknown members
// included.
TEST_F(InboundEnvelopes, ARequestIsKeptOnceAndAConflictingCopyIsRefused) {
    Json request = request_value();
    request["note"] = 1;  // an unknown member travels with the request
    EXPECT_EQ(send("approval_request", request), "ok");
    EXPECT_EQ(send("approval_request", request), "ok");
    EXPECT_EQ(seen().requests, (std::map<std::string, std::string>{{kRequestId, "dev-a"}}));

    // 1 and 1.0 are equal as numbers, yet this copy is refused: the unknown member is compared in
    // the form it was sent. The next two change members the record knows, one a count and one a
    // text.
    Json as_float = request;
    as_float["note"] = 1.0;
    Json other_count = request;
    other_count["merged_count"] = 2;
    Json other_purpose = request;
    other_purpose["purpose"] = "looking";
    for (const Json& changed : {as_float, other_count, other_purpose}) {
        EXPECT_EQ(send("approval_request", changed), "invalid_approval_request");
        // Taken inside the loop body so that it is released before the next send, which needs the
        // state itself.
        auto state = rt->runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        // Checks the contents and not just the presence of the id: a refused copy must not have
        // replaced the first request.
        EXPECT_TRUE(same_approval_request(state->maps().inbound_requests.at(kRequestId),
                                          ct::records::from_value<ct::records::ApprovalRequest>(request).value()));
    }
}

TEST_F(InboundEnvelopes, ARequestMustComeFromItsRequesterInTimeAndUndecided) {
    // Builds a fresh request for each row and applies one edit to it, so no edit carries over into
    // another row.
    const auto with = [](const char* id, auto edit) {
        Json value = request_value(id);
        edit(value);
        return value;
    };
    struct Case {
        const char* name;
        Json request;
        std::string id;
        std::string from;
        const char* code;
    };
    // The limits on exp are inclusive at both ends: kInboundNow and kInboundNow + 300, the
    // envelope's own exp, are accepted, one second outside either is refused. The request that
    // names dev-a is sent by dev-c, which does have execute, so the mismatch is its one fault.
    // dev-v names itself correctly and fails for the missing capability.
    const std::vector<Case> cases = {
        {"exp now", with(kNowId, [](Json& v) { v["exp"] = kInboundNow; }), kNowId, "dev-a", "ok"},
        {"exp at the envelope's", with(kAtEnvelopeExpId, [](Json& v) { v["exp"] = kInboundNow + 300; }), kAtEnvelopeExpId, "dev-a", "ok"},
        {"exp past", with(kPastId, [](Json& v) { v["exp"] = kInboundNow - 1; }), kPastId, "dev-a",
         "invalid_approval_request"},
        {"exp after the envelope's", with(kLateId, [](Json& v) { v["exp"] = kInboundNow + 301; }), kLateId, "dev-a",
         "invalid_approval_request"},
        {"another requester", request_value(kOtherRequesterId), kOtherRequesterId, "dev-c", "invalid_approval_request"},
        {"another id", request_value(kFirstId), kSecondId, "dev-a", "invalid_approval_request"},
        {"a sender without execute", request_value(kNoExecuteId, "dev-v"), kNoExecuteId, "dev-v", "invalid_approval_request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken again for each row, because the accepted rows add a request and would make a
        // single earlier snapshot useless.
        const Seen before = seen();
        const std::string code = send("approval_request", c.request, c.id, c.from);
        EXPECT_EQ(code, c.code);
        if (code != "ok") {
            EXPECT_EQ(seen(), before);
        }
    }

    // Decided here already: the issued row answers a late copy.
    {
        auto state = rt->runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        auto db = store::sqlite_store_of(state->store());
        ASSERT_TRUE(db.ok());
        // Written straight to the store, as if the owner had decided earlier. The request sent
        // below is otherwise acceptable and is not held, so this row is what makes the answer
        // already_consumed.
        ASSERT_TRUE(store::record_issued_approval((*db)->db(), store::IssuedApproval{.approval_id = kDoneId,
                                                                                      .peer = "dev-a",
                                                                                      .kind = "use",
                                                                                      .digest = std::string(64, 'a'),
                                                                                      .decision = "allow",
                                                                                      .level = "quick",
                                                                                      .issued_at = kInboundNow})
                        .ok());
    }
    EXPECT_EQ(send("approval_request", request_value(kDoneId), kDoneId), "already_consumed");
    EXPECT_FALSE(seen().requests.contains(kDoneId));
}

// The two notices treat a stranger differently. A cancel that matches nothing of the sender's
// answers ok and does nothing, while an escalation says why it failed: not_waiting for an unknown
// id, wrong_sender for another device's request.
TEST_F(InboundEnvelopes, CancelsAndEscalationsAnswerOnlyTheRequester) {
    // The rows about another device and another id need a request that is really held; without it
    // they would meet the unknown-id answer instead.
    ASSERT_EQ(send("approval_request", request_value()), "ok");
    const Json notice{{"approval_id", kRequestId}};
    struct Case {
        const char* name;
        const char* type;
        Json payload;
        std::string id;
        std::string from;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"cancel of an unknown id", "approval_cancel", Json{{"approval_id", kUnknownId}}, kUnknownId, "dev-a", "ok"},
        // An id that is no approval id never reaches the held requests.
        {"cancel of an id of another form", "approval_cancel", Json{{"approval_id", "r-unknown"}}, "r-unknown",
         "dev-a", "invalid_json"},
        {"cancel from another device", "approval_cancel", notice, kRequestId, "dev-c", "ok"},
        {"cancel under another id", "approval_cancel", notice, kOtherId, "dev-a", "invalid_approval_request"},
        {"escalate of an unknown id", "approval_escalate", Json{{"approval_id", kUnknownId}}, kUnknownId, "dev-a",
         "not_waiting"},
        {"escalate from another device", "approval_escalate", notice, kRequestId, "dev-c", "wrong_sender"},
        {"escalate under another id", "approval_escalate", notice, kOtherId, "dev-a", "invalid_approval_request"},
        {"a decision under another id", "approval_decision", decision_value(), kOtherId, "dev-c", "not_waiting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Seen before = seen();
        EXPECT_EQ(send(c.type, c.payload, c.id, c.from), c.code);
        // Holds for the rows that answer ok as well: a cancel without effect must leave the
        // request in place and write no audit entry.
        EXPECT_EQ(seen(), before);
    }

    EXPECT_EQ(send("approval_escalate", notice), "ok");
    EXPECT_EQ(send("approval_escalate", notice), "ok");
    const auto escalated = ct::test::real_audit_entries(*rt->runtime, "approval_escalated");
    // ASSERT, because the next check indexes the first entry.
    ASSERT_EQ(escalated.size(), 2u);  // one for every copy
    EXPECT_EQ(escalated[0]["approval_id"], kRequestId);

    EXPECT_EQ(send("approval_cancel", notice), "ok");
    EXPECT_TRUE(seen().requests.empty());
    EXPECT_EQ(send("approval_cancel", notice), "ok");  // a late copy is harmless
}

// The window runs from 120 s behind to 60 s ahead, both ends included. Inside it a hint must also
// be newer than the one stored for that device, so the rows depend on their order. dev-a is taken
// at -120, refused at -120 again and taken at -119; dev-c is taken at +60 and then refused at 0,
// which is within the window but older.
TEST_F(InboundEnvelopes, AHintIsTakenWithinItsWindowAndOnlyWhenNewer) {
    struct Case {
        const char* name;
        std::string device;
        std::int64_t sent_at;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"120 s behind", "dev-a", kInboundNow - 120, "ok"},
        {"121 s behind", "dev-c", kInboundNow - 121, "invalid_presence_hint"},
        {"60 s ahead", "dev-c", kInboundNow + 60, "ok"},
        {"61 s ahead", "dev-v", kInboundNow + 61, "invalid_presence_hint"},
        {"the same sent_at", "dev-a", kInboundNow - 120, "stale_presence_hint"},
        {"an older one", "dev-c", kInboundNow, "stale_presence_hint"},
        {"a newer one", "dev-a", kInboundNow - 119, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Seen before = seen();
        // Every hint uses the envelope id h-1 and later ones are still taken, so it is sent_at and
        // not the id that decides whether a hint is new.
        const std::string code = send("presence_hint", hint_value(c.device, c.sent_at), "h-1", c.device);
        EXPECT_EQ(code, c.code);
        if (code != "ok") {
            EXPECT_EQ(seen(), before);
        }
    }
    EXPECT_EQ(send("presence_hint", hint_value("dev-c", kInboundNow + 61), "h-1", "dev-a"), "invalid_presence_hint");
    EXPECT_EQ(seen().hints, (std::map<std::string, std::int64_t>{{"dev-a", kInboundNow - 119}, {"dev-c", kInboundNow + 60}}));
    auto state = rt->runtime->lock_remote_state();
    ASSERT_TRUE(state.ok());
    // The time of arrival by this device's clock, kept apart from the sender's sent_at, which is
    // 119 s earlier here.
    EXPECT_EQ(state->maps().presence_hints.at("dev-a").received_at, kInboundNow);
}

}  // namespace
}  // namespace ct::remote
