// The owner's revocation of a paired device over real runtimes and approvals databases: the
// relay's part goes through the real relay control queue and pipe, answered by the scripted
// relay client, and the sealed revocations it carries are opened by a real peer.
#include "ct-remote/relay/device_revocation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ct-base/base64url.hpp"
#include "ct-records/auth.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/relay_bodies.hpp"
#include "ct-remote/envelopes/revocations.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "issuing_peers.hpp"
#include "relay_fixture.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::RelayControlJob;
using ct::records::RelayControlOp;
using ct::test::code_of;

// The account id here is the one signed_by_a puts in the proof it rebuilds and the default account
// of add_peer_at_a, so the three have to change together.
const char* const kAuthenticated = R"({"kind":"authenticated","value":{"account_id":"acct-1"}})";
const char* const kDeleted = R"({"kind":"ok","value":{"ok":true}})";

// Equal bytes give a text that is easy to tell apart by its fill: 32 bytes encode to 43 characters
// without padding. Other sizes make challenges of the wrong length for the refusal cases.
std::string challenge_text(std::size_t bytes, std::uint8_t fill) {
    return ct::base::base64url_encode(std::vector<std::uint8_t>(bytes, fill));
}

// The challenge is pasted between the quotes without escaping, so it must not hold a quote or a
// backslash. The malformed challenges below ("=", "+/") keep to that and still give valid JSON.
std::string challenge_answer(const std::string& challenge, std::int64_t exp) {
    return R"({"kind":"challenge","value":{"challenge":")" + challenge + R"(","exp":)" + std::to_string(exp) + "}}";
}

// The count has to match the number of envelopes in the batch being answered: the pipe refuses a
// smaller one, which AShortAcceptedCount relies on.
std::string accepted_answer(std::size_t count) {
    return R"({"kind":"accepted","value":{"accepted":)" + std::to_string(count) + "}}";
}

// Joins three real runtimes with the scripted relay: "dev-a" revokes, "dev-c" is the usual target,
// and "dev-b" is the remaining peer that has to learn of it. Whether the relay takes part is
// decided per runtime by its stored relay_url, so a test that leaves out use_relay follows the
// local road.
class DeviceRevocation : public IssuingPeersTest, public ct::test::RelayRoad {
  protected:
    // Scripts a relay on which a run succeeds. A later answer for the same operation replaces the
    // script set here. The messages operation has no default, because its count depends on how
    // many peers the test leaves in place.
    void SetUp() override {
        // One I/O thread: the queue's waits race a channel against a timer, and on several
        // threads a timer firing while the channel wins can be cancelled after it was freed.
        start_road(1);
        relay.answer(RelayControlOp::authenticate, {kAuthenticated});
        relay.answer(RelayControlOp::challenge, {challenge_answer(challenge_text(32, 0x11), kIssueNow + 60)});
        relay.answer(RelayControlOp::delete_device, {kDeleted});
        a.runtime().add_waiter([this] { ++woken; });
    }
    // GoogleTest calls TearDown before it destroys the fixture, so the road stops while the
    // runtimes and the counter it may still touch exist.
    void TearDown() override { stop_road(); }

    void use_relay() { use_relay_at(a); }
    // Static and given the peer, so that runtimes built inside a test can be put on the relay road
    // too. The ASSERT leaves only the lambda: after a failed write the test is marked failed but
    // runs on.
    static void use_relay_at(IssuingPeer& peer) {
        peer.with_db([&](store::RemoteStore& db, StateGuard&) {
            ASSERT_TRUE(store::put_setting_text(db, "relay_url", "http://127.0.0.1:8787", "local", kIssueNow).ok());
        });
    }
    std::string revoke(const std::string& device_id) { return revoke_at(a, device_id); }
    // Runs the revocation to its end on the road and reduces the outcome to one text: "ok", or the
    // code of the error. Tests can therefore compare success and refusal in the same way.
    std::string revoke_at(IssuingPeer& peer, const std::string& device_id) {
        return ct::test::relay_code(run(revoke_device(peer.rt->runtime, device_id, queue)));
    }

    // Picks the jobs of one operation and keeps the order in which they were asked, so index 1 is
    // the second job of that kind, whatever other jobs lie between.
    std::vector<RelayControlJob> jobs_of(RelayControlOp op) const {
        std::vector<RelayControlJob> out;
        for (RelayControlJob& job : relay.jobs())
            if (job.command.op() == op)
                out.push_back(std::move(job));
        return out;
    }
    // The receivers of each "v1/messages" batch, one text per batch.
    std::vector<std::string> batches() const {
        std::vector<std::string> out;
        for (const RelayControlJob& job : jobs_of(RelayControlOp::messages)) {
            // Receivers are joined in envelope order, so {dev-b, dev-d} becomes "dev-b dev-d". One
            // comparison then checks both the order of the peers and where a batch ends.
            std::string to;
            for (const auto& envelope : std::get<ct::records::SendMessagesRequest>(job.command.params).envelopes)
                to += (to.empty() ? "" : " ") + envelope.to;
            out.push_back(to);
        }
        return out;
    }
    // The digit tells how far a revocation came: "dev-c 0" means the local part is committed but
    // the relay has not finished, "dev-c 1" that the relay deleted the device. No row at all means
    // that no relayed revocation was recorded.
    std::vector<std::string> revocation_rows() {
        return a.texts("SELECT device_id || ' ' || relay_done FROM device_revocations ORDER BY device_id");
    }
    // Holds the peer together with its full stored envelope, so comparing two snapshots also shows
    // whether an envelope was sealed anew.
    std::vector<std::string> target_rows() {
        return a.texts("SELECT peer || ' ' || envelope_json FROM device_revocation_targets ORDER BY peer");
    }
    // A device without a row counts as not revoked, just like one whose revoked_at is null.
    bool revoked_at_a(const std::string& device_id) {
        return a.number("SELECT COUNT(*) FROM devices WHERE id=?1 AND revoked_at IS NOT NULL", {device_id}) == 1;
    }
    // Whether `sig` is "dev-a"'s strong signature over its proof of `device_id`'s revocation
    // with `challenge`.
    bool signed_by_a(const std::string& device_id, const std::string& challenge, const std::string& sig) {
        // The proof is rebuilt from the expected values instead of being read from the job. A
        // signature over another account, signer, device or challenge therefore fails to verify.
        ct::records::DeviceDeleteProof proof;
        proof.account = "acct-1";
        proof.by = "dev-a";
        proof.device_id = device_id;
        proof.challenge = challenge;
        const auto key = ct::records::device_approval_key(a.record, ct::records::ApprovalLevel::strong).value();
        return ct::records::verify_signed_record(device_delete_proof_bytes(proof).value(), sig, key).ok();
    }
    // A device row of this account at "dev-a" under `id`, with an identity key of its own.
    void add_peer_at_a(const std::string& id, std::string_view account = "acct-1") {
        // Passing another account, such as "acct-2", makes a row that exists but does not belong
        // to this account; revoking it is answered with "unpaired_device".
        auto record = ct::test::TestIdentityKey().record(id);
        record.caps.push_back(ct::records::DeviceCapability::parse("execute"));
        a.with_db([&](store::RemoteStore& db, StateGuard&) {
            ASSERT_TRUE(store::insert_device(db, record, account, 1).ok());
        });
    }

    // Counts the wakes of the waiter that SetUp adds at "dev-a". It stays 0 when a revocation is
    // refused, which the local failure test checks.
    std::atomic<int> woken{0};
};

TEST_F(DeviceRevocation, AFirstRunRevokesHereQueuesTheSignedRevocationForEachPeerAndDeletesAtTheRelay) {
    use_relay();
    relay.answer(RelayControlOp::messages, {accepted_answer(1)});
    ASSERT_EQ(revoke("dev-c"), "ok");

    // The order is part of the contract: the challenge has to arrive before a proof over it can be
    // signed, and the relay deletes the device after it has taken the peers' envelopes.
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "challenge", "messages", "delete_device"}));
    // Held by reference on purpose: the last check of this test reads the same list again, to see
    // that the further call added no confirmation.
    const auto& confirmations = a.rt->production->confirmations;
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0].first, "revoke_device");
    EXPECT_EQ(confirmations[0].second, Json::parse(R"({"device_id":"dev-c","label":"Box C"})"));

    const auto jobs = relay.jobs();
    // The challenge is asked without a session; every later job runs as this device.
    EXPECT_FALSE(jobs[1].device_id.has_value());
    // The challenge is asked for the device that will sign, "dev-a", and not for the device being
    // revoked.
    EXPECT_EQ(std::get<ct::records::ChallengeRequest>(jobs[1].command.params).device_id, "dev-a");
    EXPECT_EQ(jobs[2].device_id, std::optional<std::string>("dev-a"));
    EXPECT_EQ(jobs[3].device_id, std::optional<std::string>("dev-a"));
    // The setting was stored without the final slash, so this is the normalised form of the URL.
    EXPECT_EQ(jobs[3].relay_url, "http://127.0.0.1:8787/");
    const auto& deletion = std::get<ct::records::DeleteDevice>(jobs[3].command.params);
    EXPECT_EQ(deletion.device_id, "dev-c");
    EXPECT_EQ(deletion.challenge, challenge_text(32, 0x11));
    EXPECT_TRUE(signed_by_a("dev-c", deletion.challenge, deletion.sig));

    EXPECT_EQ(revocation_rows(), std::vector<std::string>{"dev-c 1"});
    // Just one target: neither the revoking device nor the revoked one is sent a revocation.
    ASSERT_EQ(target_rows().size(), 1u);
    EXPECT_TRUE(target_rows()[0].starts_with("dev-b "));
    EXPECT_TRUE(revoked_at_a("dev-c"));
    // The relay took the envelope, so the outbox no longer holds it for the relay client.
    EXPECT_TRUE(a.outbox().empty());
    const auto ops = a.chain_ops();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "device_revoked"), ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), "device_revocation_requested"), ops.end());
    // Waiters learn of what the revocation cancelled once it is recorded.
    EXPECT_EQ(woken.load(), 1);

    // The peer opens the sealed revocation and revokes the device too.
    const auto sent = std::get<ct::records::SendMessagesRequest>(jobs[2].command.params).envelopes;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type.text(), "device_revoke");
    EXPECT_EQ(sent[0].exp, 9007199254740991);
    EXPECT_EQ(sent[0].from, "dev-a");
    EXPECT_EQ(sent[0].to, "dev-b");
    // The envelope goes through the peer's real inbound handling, so an "ok" here covers the
    // sealing and the signature as well as the effect on the row checked next.
    EXPECT_EQ(code_of(handle_inbound_envelope(b.runtime(), sent[0])), "ok");
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM devices WHERE id='dev-c' AND revoked_at IS NOT NULL"), 1);

    // Finished: a further call succeeds without asking the owner or the relay.
    const std::size_t before = relay.jobs().size();
    EXPECT_EQ(revoke("dev-c"), "ok");
    EXPECT_EQ(relay.jobs().size(), before);
    EXPECT_EQ(confirmations.size(), 1u);
}

TEST_F(DeviceRevocation, WithNoOtherPeerNothingIsSentButTheRelayStillDeletesTheDevice) {
    use_relay();
    // Without "dev-b" the remaining devices are the revoker and its target, which leaves an empty
    // list of receivers. An empty list must skip the messages job, for which this test scripts no
    // answer.
    a.exec("DELETE FROM devices WHERE id='dev-b'");
    ASSERT_EQ(revoke("dev-c"), "ok");
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "challenge", "delete_device"}));
    EXPECT_TRUE(target_rows().empty());
    EXPECT_EQ(revocation_rows(), std::vector<std::string>{"dev-c 1"});
}

TEST_F(DeviceRevocation, SeventyStoredEnvelopesGoOutAsSixtyFourThenSixInPeerOrder) {
    use_relay();
    // "dev-b" would sort before the "peer-" ids and shift each batch by one, so it is removed to
    // leave exactly the seventy.
    a.exec("DELETE FROM devices WHERE id='dev-b'");
    std::vector<std::string> peers;
    for (int i = 0; i < 70; ++i) {
        // Inserted out of order: the list, and so the batches, go by device id.
        char id[16];
        // 37 and 70 share no factor, so the product runs through 0 to 69 once each, out of order:
        // i = 0, 1, 2 gives 00, 37, 04. Two digits make text order agree with number order.
        std::snprintf(id, sizeof id, "peer-%02d", (i * 37) % 70);
        add_peer_at_a(id);
    }
    for (int i = 0; i < 70; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "peer-%02d", i);
        peers.emplace_back(id);
    }
    // A peer revoked before learns nothing.
    add_peer_at_a("peer-zz-gone");
    // Its id sorts last, so if it were wrongly included the second batch would hold seven
    // envelopes and the target rows would number 71.
    a.exec("UPDATE devices SET revoked_at=5 WHERE id='peer-zz-gone'");
    relay.answer(RelayControlOp::messages, {accepted_answer(64), accepted_answer(6)});
    ASSERT_EQ(revoke("dev-c"), "ok");

    std::string first;
    std::string second;
    // Builds the expected texts: peers 0 to 63 go to the first, 64 to 69 to the second. No blank
    // is put before 0 and 64, since each of them opens a batch.
    for (std::size_t i = 0; i < peers.size(); ++i)
        (i < 64 ? first : second) += ((i == 0 || i == 64) ? "" : " ") + peers[i];
    EXPECT_EQ(batches(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(target_rows().size(), 70u);
    EXPECT_TRUE(a.outbox().empty());
    EXPECT_EQ(revocation_rows(), std::vector<std::string>{"dev-c 1"});
}

TEST_F(DeviceRevocation, AShortAcceptedCountNeverPassesAndTheNextCallSendsEveryStoredEnvelopeAgain) {
    use_relay();
    // The second peer makes a batch of two, so that an accepted count of 1 is short.
    add_peer_at_a("dev-d");
    // The pipe refuses a count short of the batch; the client's next answer ends the run.
    relay.answer(RelayControlOp::messages,
                 {accepted_answer(1), R"({"kind":"failure","value":"relay_unreachable"})"});
    EXPECT_EQ(revoke("dev-c"), "relay_unreachable");
    const auto jobs = relay.jobs();
    // Three jobs are authenticate, challenge and messages. The refused answer and the failure
    // after it both belong to the third job; no new job is made for the second answer.
    ASSERT_EQ(jobs.size(), 3u);
    const auto completions = relay.completions();
    // Each entry is what the pipe said to one answer. The short count is refused, while the
    // failure is taken with "ok" because it is a well-formed answer, even though it ends the run.
    ASSERT_EQ(completions[2].size(), 2u);
    EXPECT_NE(completions[2][0], "ok");
    EXPECT_EQ(completions[2][1], "ok");
    // The local part stands, the envelopes wait in the outbox, the relay has not deleted.
    EXPECT_TRUE(revoked_at_a("dev-c"));
    EXPECT_EQ(revocation_rows(), std::vector<std::string>{"dev-c 0"});
    EXPECT_EQ(a.outbox().size(), 2u);
    EXPECT_TRUE(jobs_of(RelayControlOp::delete_device).empty());

    relay.answer(RelayControlOp::messages, {accepted_answer(2)});
    ASSERT_EQ(revoke("dev-c"), "ok");
    EXPECT_EQ(batches(), (std::vector<std::string>{"dev-b dev-d", "dev-b dev-d"}));
    const auto sends = jobs_of(RelayControlOp::messages);
    ASSERT_EQ(sends.size(), 2u);
    // Whole requests are compared, not just receivers: the second call sends the stored envelopes
    // unchanged instead of sealing new ones. Both are sent again although the relay had reported
    // one as accepted.
    EXPECT_EQ(std::get<ct::records::SendMessagesRequest>(sends[0].command.params),
              std::get<ct::records::SendMessagesRequest>(sends[1].command.params));
    EXPECT_TRUE(a.outbox().empty());
    EXPECT_EQ(revocation_rows(), std::vector<std::string>{"dev-c 1"});
}

TEST_F(DeviceRevocation, ARepeatedRunKeepsTheFirstProofAndDeletesWithTheNewChallenge) {
    use_relay();
    relay.answer(RelayControlOp::messages, {accepted_answer(1)});
    // The two challenges differ in their fill, 0x11 and 0x22, so the test can tell which of them a
    // stored body or a deletion was made with.
    relay.answer(RelayControlOp::challenge, {challenge_answer(challenge_text(32, 0x11), kIssueNow + 60),
                                             challenge_answer(challenge_text(32, 0x22), kIssueNow + 60)});
    // Failing at the last step leaves the envelopes delivered and the local part committed, with
    // relay_done still 0. The second call has to pick up from there.
    relay.answer(RelayControlOp::delete_device, {R"({"kind":"failure","value":"relay_unreachable"})", kDeleted});
    EXPECT_EQ(revoke("dev-c"), "relay_unreachable");
    EXPECT_EQ(revocation_rows(), std::vector<std::string>{"dev-c 0"});
    const auto body = a.texts("SELECT body_json FROM device_revocations");
    const auto targets = target_rows();

    ASSERT_EQ(revoke("dev-c"), "ok");
    EXPECT_EQ(a.texts("SELECT body_json FROM device_revocations"), body);
    // The stored body keeps the first challenge, although the second run gets another one. Peers
    // were already sent this body, so it must not change under them.
    EXPECT_NE(body[0].find(challenge_text(32, 0x11)), std::string::npos);
    EXPECT_EQ(target_rows(), targets);
    // The local part is not repeated.
    const auto ops = a.chain_ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "device_revoked"), 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "device_revocation_requested"), 1);
    // The owner is asked again on the second run, unlike after a finished one: the deletion needs
    // a fresh strong signature over the new challenge.
    EXPECT_EQ(a.rt->production->confirmations.size(), 2u);
    const auto deletions = jobs_of(RelayControlOp::delete_device);
    ASSERT_EQ(deletions.size(), 2u);
    const auto& last = std::get<ct::records::DeleteDevice>(deletions[1].command.params);
    EXPECT_EQ(last.challenge, challenge_text(32, 0x22));
    EXPECT_TRUE(signed_by_a("dev-c", last.challenge, last.sig));
    EXPECT_EQ(revocation_rows(), std::vector<std::string>{"dev-c 1"});
}

TEST_F(DeviceRevocation, RefusedChallengesUnknownDevicesAndWeakConfirmationsChangeNothing) {
    use_relay();
    struct Case {
        const char* name;
        std::string challenge;
        std::int64_t exp;
        std::string device;
        // Either the level at which the owner confirms or the code with which the confirmation
        // fails, as for "user_cancelled".
        std::variant<ct::core::ApprovalLevel, std::string> confirmation;
        const char* code;
    };
    const auto strong = ct::core::ApprovalLevel::strong;
    // Each case has one thing wrong and is valid otherwise. An exp equal to now is already too
    // late, so the others use kIssueNow + 1, the earliest that passes. 31 and 33 bytes lie on both
    // sides of the required 32, and a text that does not decode is reported as an encoding error
    // rather than a bad challenge.
    const std::vector<Case> cases = {
        {"expires now", challenge_text(32, 1), kIssueNow, "dev-c", strong, "invalid_identity_challenge"},
        {"expired", challenge_text(32, 1), kIssueNow - 1, "dev-c", strong, "invalid_identity_challenge"},
        {"31 bytes", challenge_text(31, 1), kIssueNow + 1, "dev-c", strong, "invalid_identity_challenge"},
        {"33 bytes", challenge_text(33, 1), kIssueNow + 1, "dev-c", strong, "invalid_identity_challenge"},
        {"padded", challenge_text(32, 1) + "=", kIssueNow + 1, "dev-c", strong, "invalid_encoding"},
        {"not base64url", "+/" + challenge_text(30, 1), kIssueNow + 1, "dev-c", strong, "invalid_encoding"},
        {"unlisted device", challenge_text(32, 1), kIssueNow + 1, "dev-x", strong, "unknown_device"},
        {"quick confirmation", challenge_text(32, 1), kIssueNow + 1, "dev-c", ct::core::ApprovalLevel::quick,
         "insufficient_level"},
        {"owner cancelled", challenge_text(32, 1), kIssueNow + 1, "dev-c", std::string("user_cancelled"),
         "user_cancelled"},
    };
    // Taken once before the loop, so a change left by one case would also show in those after it.
    const auto ledger = a.ledger();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.answer(RelayControlOp::challenge, {challenge_answer(c.challenge, c.exp)});
        a.rt->production->confirmation = c.confirmation;
        EXPECT_EQ(revoke(c.device), c.code);
        EXPECT_TRUE(revocation_rows().empty());
        EXPECT_FALSE(revoked_at_a("dev-c"));
        EXPECT_EQ(a.ledger(), ledger);
    }
    EXPECT_TRUE(jobs_of(RelayControlOp::messages).empty());
    EXPECT_TRUE(jobs_of(RelayControlOp::delete_device).empty());
}

TEST_F(DeviceRevocation, ADeviceThatCannotSignAtTheStrongLevelWritesNothing) {
    // "dev-b" has no strong approval capability; the second runtime of "dev-a" has its record
    // and keys but no strong signer.
    IssuingPeer signerless;
    // Has the record and identity of "dev-a", but no strong signer is passed to the runtime. Its
    // record promises the strong level while the key cannot be used, which sets it apart from
    // "dev-b", whose record lacks the level.
    signerless.id = "dev-a";
    signerless.record = a.record;
    signerless.rt = ct::test::make_real_test_runtime(kIssueNow, ct::records::to_value(a.record), 900, a.identity);
    // The new runtime starts with its own database, so it needs rows for the three devices;
    // without them the target would be unknown before signing is tried.
    for (IssuingPeer* other : {&a, &b, &c})
        add_row(signerless, other->record);
    use_relay_at(b);
    use_relay_at(signerless);
    const struct {
        IssuingPeer* revoker;
        const char* code;
    } cases[] = {{&b, "unsupported_authority"}, {&signerless, "key_unavailable"}};
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.code);
        // Read per revoker, as each runtime keeps its own ledger.
        const auto ledger = c_.revoker->ledger();
        EXPECT_EQ(revoke_at(*c_.revoker, "dev-c"), c_.code);
        EXPECT_EQ(c_.revoker->ledger(), ledger);
        EXPECT_TRUE(c_.revoker->texts("SELECT device_id FROM device_revocations").empty());
        EXPECT_EQ(c_.revoker->number("SELECT COUNT(*) FROM devices WHERE revoked_at IS NOT NULL"), 0);
    }
    EXPECT_TRUE(jobs_of(RelayControlOp::messages).empty());
    EXPECT_TRUE(jobs_of(RelayControlOp::delete_device).empty());
}

TEST_F(DeviceRevocation, WithoutARelayTheRevocationStaysLocalAndIsRepeatedOnEachCall) {
    ASSERT_EQ(revoke("dev-c"), "ok");
    EXPECT_TRUE(relay.jobs().empty());
    const auto& confirmations = a.rt->production->confirmations;
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0].first, "revoke_device");
    // On the local road the owner is shown the device id alone; through the relay the label is
    // shown as well.
    EXPECT_EQ(confirmations[0].second, Json::parse(R"({"device_id":"dev-c"})"));
    EXPECT_TRUE(revoked_at_a("dev-c"));
    // This table serves the relayed road, so a local revocation leaves it empty. With no stored
    // state to mark it finished, the next call runs in full again.
    EXPECT_TRUE(revocation_rows().empty());
    EXPECT_TRUE(a.outbox().empty());
    EXPECT_EQ(woken.load(), 1);
    ASSERT_EQ(revoke("dev-c"), "ok");
    const auto ops = a.chain_ops();
    // Two entries for two calls, whereas a repeated relayed run keeps a single one.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "device_revoked"), 2);
}

// A device directory that stages every change but cannot make a revision current, as when the
// vault's write fails after the database committed.
class UnfinishingDirectory final : public store::DeviceDirectoryStore {
  public:
    ct::base::Status verify_directory(std::string_view, const std::vector<store::DeviceListEntry>&) override {
        return {};
    }
    ct::base::Result<bool> stage_directory_update(std::string_view, const std::vector<store::DeviceListEntry>&,
                                                  std::string_view) override {
        return true;
    }
    ct::base::Status finish_directory_update(std::string_view) override {
        // Counted before the refusal, so the test can show that finishing was tried once and not
        // repeated.
        ++finishes;
        return ct::base::coded_error("state_unavailable");
    }
    ct::base::Status abort_directory_update(std::string_view) override { return {}; }
    int finishes = 0;
};

TEST_F(DeviceRevocation, ARevisionThatCannotBeMadeCurrentLeavesTheCommittedRevocationStanding) {
    // Both roads: without a relay, and through it.
    for (const bool relayed : {false, true}) {
        SCOPED_TRACE(relayed ? "through the relay" : "without a relay");
        // Shared with the runtime, so the test can still read the counter after the revocation has
        // used the directory.
        auto directory = std::make_shared<UnfinishingDirectory>();
        IssuingPeer unfinishing;
        unfinishing.id = "dev-a";
        unfinishing.record = a.record;
        // Unlike the signerless runtime above, this one gets the strong signer of "dev-a";
        // otherwise the relayed pass would end with "key_unavailable" before anything is
        // committed.
        unfinishing.rt = ct::test::make_real_test_runtime(kIssueNow, ct::records::to_value(a.record), 900, a.identity,
                                                          nullptr, a.strong, directory);
        for (IssuingPeer* other : {&a, &b, &c})
            add_row(unfinishing, other->record);
        if (relayed) {
            use_relay_at(unfinishing);
            relay.answer(RelayControlOp::messages, {accepted_answer(1)});
        }
        std::atomic<int> wakes{0};
        unfinishing.runtime().add_waiter([&wakes] { ++wakes; });

        // The answer is "ok" despite the failed finish: the row is committed, and an error would
        // tell the caller that the device is still paired. The checks below hold the same line,
        // with no rejection entry and one wake.
        EXPECT_EQ(revoke_at(unfinishing, "dev-c"), "ok");
        EXPECT_EQ(directory->finishes, 1);
        EXPECT_EQ(unfinishing.number("SELECT COUNT(*) FROM devices WHERE id='dev-c' AND revoked_at IS NOT NULL"), 1);
        EXPECT_EQ(unfinishing.number("SELECT COUNT(*) FROM directory_commits"), 1);
        EXPECT_TRUE(ct::test::real_audit_entries(unfinishing.runtime(), "device_revoke_rejected").empty());
        EXPECT_EQ(wakes.load(), 1);
    }
}

TEST_F(DeviceRevocation, WithoutARelayAFailureIsAuditedUnderTheDeviceIdAndAWeakConfirmationIsRefused) {
    add_peer_at_a("dev-other", "acct-2");
    EXPECT_EQ(revoke("dev-other"), "unpaired_device");
    const auto rejected = ct::test::real_audit_entries(a.runtime(), "device_revoke_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    // The entry has the device id in its approval_id member, so a search of the audit for rejected
    // revocations has to look there.
    EXPECT_EQ(ct::base::json::text_member(rejected[0], "approval_id"), std::optional<std::string_view>("dev-other"));
    EXPECT_EQ(ct::base::json::text_member(rejected[0], "reason"), std::optional<std::string_view>("unpaired_device"));
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM devices WHERE revoked_at IS NOT NULL"), 0);

    a.rt->production->confirmation = ct::core::ApprovalLevel::quick;
    EXPECT_EQ(revoke("dev-c"), "insufficient_level");
    EXPECT_FALSE(revoked_at_a("dev-c"));
    // Still the one entry from "dev-other": a confirmation at too low a level is refused without
    // being audited.
    EXPECT_EQ(ct::test::real_audit_entries(a.runtime(), "device_revoke_rejected").size(), 1u);
    EXPECT_EQ(woken.load(), 0);
}

TEST_F(DeviceRevocation, AStoredRelayUrlTheLinkRefusesIsTheAnswer) {
    a.with_db([&](store::RemoteStore& db, StateGuard&) {
        ASSERT_TRUE(store::put_setting_text(db, "relay_url", "http://relay.example:8000", "local", kIssueNow).ok());
    });
    EXPECT_EQ(revoke("dev-c"), "invalid_relay_url");
    EXPECT_TRUE(relay.jobs().empty());
    // The URL is judged before the owner is asked and before a job is queued. The answer is an
    // error and not a silent change to the local road, which would leave the relay unaware of the
    // revocation.
    EXPECT_TRUE(a.rt->production->confirmations.empty());
}

}  // namespace
}  // namespace ct::remote::testing
