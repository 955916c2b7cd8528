// The proof a revoking device signs with its strong approval key, as every receiver checks
// it, and what the in-memory state forgets once a revocation committed.
#include "ct-remote/envelopes/revocations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ct-base/base64url.hpp"
#include "ct-remote/relay/inbound_envelopes.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "issuing_peers.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::DeviceRecord;
using ct::records::DeviceRevoke;
using ct::test::code_of;

// Encodes `bytes` copies of 0x5A as unpadded base64url, so 32 bytes become 43 characters and 31
// become 42. Both decode cleanly, which lets a case be wrong in length alone.
std::string challenge_of(std::size_t bytes) {
    return ct::base::base64url_encode(std::vector<std::uint8_t>(bytes, 0x5A));
}

// Builds revocations whose signature fits the proof even after an edit. A case can therefore fail
// on what the proof says and not merely because its signature no longer matches.
class RevocationProof : public IssuingPeersTest {
  protected:
    // "dev-a"'s revocation of "dev-c": the proof as `edit_proof` leaves it, signed as it stands.
    DeviceRevoke revocation(const std::function<void(Json&)>& edit_proof = [](Json&) {}) {
        Json proof = {{"action", "revoke_device"}, {"account", "acct-1"}, {"by", "dev-a"},
                      {"device_id", "dev-c"}, {"challenge", ct::base::json::text(challenge_of(32))}};
        // The edit has to come before the signing below, so that the signature covers the edited
        // proof. The body's own device_id stays "dev-c" whatever the edit does.
        edit_proof(proof);
        DeviceRevoke body;
        body.device_id = "dev-c";
        body.extra_fields["proof"] = proof;
        body.extra_fields["sig"] = ct::base::json::text(sign_proof(proof));
        return body;
    }
    std::string sign_proof(const Json& proof) {
        // Signs the parsed record, not the raw JSON. An edit that leaves the proof unreadable as a
        // DeviceDeleteProof yields the text "unsigned", so revocation() still returns a body to
        // test with.
        auto read = ct::records::from_value<ct::records::DeviceDeleteProof>(proof);
        if (!read)
            return "unsigned";
        // The signed bytes come from the same function whose output the first test pins, so signer
        // and expectation cannot drift apart in member order or spacing.
        const std::string input = device_delete_proof_bytes(*read).value();
        // Uses dev-a's strong key. The span only borrows the bytes of `input`, which must stay
        // alive until sign() returns.
        const auto sig = a.strong->sign(ct::records::SignatureAlgorithm::ES256,
                                        std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
        return ct::base::base64url_encode(sig.value());
    }
};

TEST_F(RevocationProof, TheProofIsSignedCanonicalText) {
    const auto proof = ct::records::from_value<ct::records::DeviceDeleteProof>(revocation().extra_fields.at("proof"));
    ASSERT_TRUE(proof.ok());
    // The canonical text has its members in alphabetical order and no whitespace, although
    // revocation() lists "action" first. A change in order or spacing would change the signed
    // bytes and break every existing signature.
    EXPECT_EQ(device_delete_proof_bytes(*proof).value(),
              R"({"account":"acct-1","action":"revoke_device","by":"dev-a","challenge":")" + challenge_of(32) +
                  R"(","device_id":"dev-c"})");
    // 9007199254740992 is 2^53, one more than the largest integer up to which a double holds every
    // integer exactly. It sits in an extra member, so unknown members go through the number check
    // as well.
    auto too_large = *proof;
    too_large.extra_fields["n"] = std::int64_t{9007199254740992};
    EXPECT_EQ(code_of(device_delete_proof_bytes(too_large)), "invalid_json");
}

TEST_F(RevocationProof, EachFaultHasItsCodeInOrder) {
    DeviceRecord weak = a.record;  // the key without the capability
    // Replaces the whole capability list while ak_s stays, so a refusal of this signer can only
    // come from the missing capability.
    weak.caps = {ct::records::DeviceCapability::parse("execute")};
    DeviceRecord keyless = a.record;  // the capability without the key
    keyless.ak_s.reset();
    struct Case {
        const char* name;
        DeviceRevoke body;
        DeviceRecord signer;
        const char* account;
        const char* code;
    };
    // Edits a body after it was signed, whereas revocation(edit) changes the proof before signing.
    // The body is taken by value, so `good` stays intact for the other rows.
    const auto with_body = [](DeviceRevoke body, const std::function<void(DeviceRevoke&)>& edit) {
        edit(body);
        return body;
    };
    const DeviceRevoke good = revocation();
    // Rows with a wrong member are mostly signed over that wrong member, so the code they get
    // comes from the content check. The "!!" signature shows the order: with a.record it gives
    // "invalid_encoding", with the weak signer "unsupported_authority", so the capability is
    // judged before the signature is decoded. Likewise 31 challenge bytes decode and fail as a
    // directive, while a trailing "=" fails as an encoding.
    const std::vector<Case> cases = {
        {"a good proof", good, a.record, "acct-1", "ok"},
        {"signed well, but by another device than the sender",
         revocation([](Json& p) { p["by"] = "dev-b"; }), a.record, "acct-1", "invalid_directive"},
        {"another revoked device", with_body(good, [](DeviceRevoke& b) { b.device_id = "dev-b"; }), a.record,
         "acct-1", "invalid_directive"},
        {"another account", good, a.record, "acct-2", "invalid_directive"},
        {"no proof", with_body(good, [](DeviceRevoke& b) { b.extra_fields.erase("proof"); }), a.record, "acct-1",
         "invalid_directive"},
        {"a proof of another action", revocation([](Json& p) { p["action"] = "delete_device"; }), a.record, "acct-1",
         "invalid_directive"},
        {"a challenge of 31 bytes", revocation([](Json& p) { p["challenge"] = ct::base::json::text(challenge_of(31)); }),
         a.record, "acct-1", "invalid_directive"},
        {"a padded challenge",
         revocation([](Json& p) { p["challenge"] = ct::base::json::text(challenge_of(32) + "="); }), a.record,
         "acct-1", "invalid_encoding"},
        {"no sig", with_body(good, [](DeviceRevoke& b) { b.extra_fields.erase("sig"); }), a.record, "acct-1",
         "invalid_directive"},
        {"a numeric sig", with_body(good, [](DeviceRevoke& b) { b.extra_fields["sig"] = 7; }), a.record, "acct-1",
         "invalid_directive"},
        {"a sig that is no base64url", with_body(good, [](DeviceRevoke& b) { b.extra_fields["sig"] = "!!"; }),
         a.record, "acct-1", "invalid_encoding"},
        {"the key without the strong capability, before any signature work",
         with_body(good, [](DeviceRevoke& b) { b.extra_fields["sig"] = "!!"; }), weak, "acct-1",
         "unsupported_authority"},
        {"the capability without the key", good, keyless, "acct-1", "invalid_key"},
        {"a signature over another proof",
         with_body(good,
                   [&](DeviceRevoke& b) {
                       // A genuine signature by the same key, but over a proof naming "dev-x". It
                       // decodes and has the right form, so only the final verification against
                       // the "dev-c" proof can refuse it.
                       b.extra_fields["sig"] = revocation([](Json& p) { p["device_id"] = "dev-x"; }).extra_fields["sig"];
                   }),
         a.record, "acct-1", "invalid_signature"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(code_of(verify_revocation_proof(k.body, k.signer, k.account)), k.code);
    }
}

TEST_F(RevocationProof, APurgeForgetsTheDeviceAndItsCancelledApprovals) {
    const auto request_from = [](const std::string& id, const std::string& device) {
        ct::records::ApprovalRequest request;
        request.approval_id = id;
        request.requester.device_id = device;
        return request;
    };
    const auto hint_of = [](const std::string& device) {
        ct::records::PresenceHint hint;
        hint.device_id = device;
        return StoredPresence{hint, kIssueNow};
    };
    // Gives every map something to lose and something to keep. Two requests, r-1 and r-3, come
    // from dev-c, so a purge that stopped at its first match would leave one behind.
    auto fill = [&](RemoteMaps& maps) {
        maps.presence_hints.insert_or_assign("dev-c", hint_of("dev-c"));
        maps.presence_hints.insert_or_assign("dev-b", hint_of("dev-b"));
        maps.inbound_requests.insert_or_assign("r-1", request_from("r-1", "dev-c"));
        maps.inbound_requests.insert_or_assign("r-2", request_from("r-2", "dev-b"));
        maps.inbound_requests.insert_or_assign("r-3", request_from("r-3", "dev-c"));
        for (const char* id : {"ap-1", "ap-2"}) {
            maps.retries.insert_or_assign(id, ExecutionBinding{"httpRequest", ct::base::SecretBuffer(std::string_view("GET /x token=s3cret"))});
            maps.results.insert_or_assign(id, JsonBox(Json::object()));
            maps.result_exp.insert_or_assign(id, kIssueNow + 60);
        }
    };
    // Lists the keys in the map's own iteration order. Each expected list below has a single key,
    // so that order does not affect the comparisons.
    const auto keys = [](const auto& map) {
        std::vector<std::string> out;
        for (const auto& entry : map)
            out.push_back(entry.first);
        return out;
    };
    auto state = b.runtime().lock_remote_state();
    ASSERT_TRUE(state.ok());
    // A reference into the state held by the guard; it may be used only while `state` lives.
    RemoteMaps& maps = state->maps();
    fill(maps);
    // Two selections work side by side: the device id picks presence hints and the requests it
    // sent, and the approval ids pick retries, results and their expiries. Hence ap-1 goes from
    // three maps and ap-2 stays in all of them.
    purge_revoked_device_state(*state, "dev-c", {"ap-1"});
    EXPECT_EQ(keys(maps.presence_hints), std::vector<std::string>{"dev-b"});
    EXPECT_EQ(keys(maps.inbound_requests), std::vector<std::string>{"r-2"});
    EXPECT_EQ(keys(maps.retries), std::vector<std::string>{"ap-2"});
    EXPECT_EQ(keys(maps.results), std::vector<std::string>{"ap-2"});
    EXPECT_EQ(keys(maps.result_exp), std::vector<std::string>{"ap-2"});

    // A device with nothing held and no cancelled approval changes nothing.
    purge_revoked_device_state(*state, "dev-x", {});
    EXPECT_EQ(keys(maps.presence_hints), std::vector<std::string>{"dev-b"});
    EXPECT_EQ(keys(maps.inbound_requests), std::vector<std::string>{"r-2"});
    EXPECT_EQ(keys(maps.retries), std::vector<std::string>{"ap-2"});
    maps.clear();
}

// "dev-a"'s revocation of "dev-c" relayed to "dev-b": applied once, with what dev-b held for
// dev-c forgotten; a copy arriving after the row is gone changes nothing, a forged one nothing.
TEST_F(RevocationProof, ARelayedRevocationRevokesTheDeviceHereAndForgetsWhatItHeld) {
    // Numbers the envelopes rv-1, rv-2 and rv-3, so the last revocation arrives as a new envelope
    // and not as a repeat of an id already seen.
    int sealed_n = 0;
    // Seals on dev-a's side, with its database and state, to dev-b's record. The envelope expires
    // 300 seconds after kIssueNow.
    const auto relayed = [&](const DeviceRevoke& body) {
        return a.with_db([&](store::RemoteStore&, StateGuard& state) {
            auto sqlite = store::sqlite_store_of(state.store());
            return seal_for_device((*sqlite)->outbound(), b.record, ct::records::EnvelopeType::parse("device_revoke"),
                                   "rv-" + std::to_string(++sealed_n), kIssueNow + 300, body)
                .value();
        });
    };
    const auto handled = [&](const DeviceRevoke& body) {
        return code_of(handle_inbound_envelope(b.runtime(), relayed(body)));
    };
    const auto revoked_entries = [&] { return ct::test::real_audit_entries(b.runtime(), "device_revoked"); };
    {
        // Seeds one hint and one request from dev-c. The enclosing block ends the guard's hold
        // before handled() runs, because the inbound path works on this same state.
        auto state = b.runtime().lock_remote_state();
        ASSERT_TRUE(state.ok());
        ct::records::PresenceHint hint;
        hint.device_id = "dev-c";
        state->maps().presence_hints.insert_or_assign("dev-c", StoredPresence{hint, kIssueNow});
        ct::records::ApprovalRequest request;
        request.approval_id = "r-c";
        request.requester.device_id = "dev-c";
        state->maps().inbound_requests.insert_or_assign("r-c", request);
    }

    // The forged copy goes first, while dev-c is still active; after a successful revocation an
    // unchanged row would prove nothing.
    DeviceRevoke forged = revocation();
    forged.extra_fields["sig"] = revocation([](Json& p) { p["device_id"] = "dev-x"; }).extra_fields["sig"];
    EXPECT_EQ(handled(forged), "invalid_signature");
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM devices WHERE id='dev-c' AND revoked_at IS NULL"), 1);
    EXPECT_TRUE(revoked_entries().empty());

    EXPECT_EQ(handled(revocation()), "ok");
    // The row is kept and marked with revoked_at, not deleted.
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM devices WHERE id='dev-c' AND revoked_at IS NOT NULL"), 1);
    const auto entries = revoked_entries();
    ASSERT_EQ(entries.size(), 1U);
    // The audit entry names the device that signed the revocation, with "remote:" in front to tell
    // it from a local action.
    EXPECT_EQ(entries[0].at("by"), "remote:dev-a");
    {
        auto state = b.runtime().lock_remote_state();
        ASSERT_TRUE(state.ok());
        EXPECT_FALSE(state->maps().presence_hints.contains("dev-c"));
        EXPECT_FALSE(state->maps().inbound_requests.contains("r-c"));
    }

    // With the row gone, a valid revocation still answers "ok" but adds no second audit entry: the
    // count stays at 1.
    b.exec("DELETE FROM devices WHERE id='dev-c'");
    EXPECT_EQ(handled(revocation()), "ok");
    EXPECT_EQ(revoked_entries().size(), 1U);
}

}  // namespace
}  // namespace ct::remote::testing
