// Grants issued by "dev-a" to itself and its peers over three real runtimes: what is signed,
// recorded, sealed, installed and audited, and that a refused issue leaves nothing; then the
// grants for all peers that a device paired later receives.
#include "ct-remote/grants/grant_issue.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ct-records/canonical_request.hpp"
#include "ct-remote/grants/grant_verify.hpp"
#include "issuing_peers.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::DeviceRecord;
using ct::records::Grant;
using ct::test::code_of;

class GrantIssue : public IssuingPeersTest {};

TEST_F(GrantIssue, EachAudienceIsRecordedSealedOrInstalledAndAudited) {
    // `aud` is what the grant says and `recipients` is who is handed to the issue. `envelopes_to`
    // lists who gets a sealed copy, and `installed_here` tells whether "dev-a" puts the grant in
    // its own table.
    struct Case {
        const char* name;
        std::string aud;
        std::vector<IssuingPeer*> recipients;
        bool without_exp;
        std::vector<std::string> envelopes_to;
        bool installed_here;
    };
    // The issuing device is never sent an envelope. In the second row it is one of three
    // recipients, so two envelopes go out and its own copy is installed directly.
    const std::vector<Case> cases = {
        {"this device only", "dev-a", {&a}, false, {}, true},
        {"all peers, this device among them", "*", {&a, &b, &c}, false, {"dev-b", "dev-c"}, true},
        {"one peer without an end", "dev-b", {&b}, true, {"dev-b"}, false},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case needs a jti of its own, since all three are recorded in one database and a
        // second issue under the same jti is refused.
        const std::string jti = "01JISSUE00000000000000000" + std::to_string(n++);
        Grant prepared = grant(jti, k.aud);
        if (k.without_exp)
            prepared.exp.reset();
        prepared.sig = "ignored";
        std::vector<DeviceRecord> recipients;
        for (IssuingPeer* peer : k.recipients)
            recipients.push_back(peer->record);
        // The outbox keeps the envelopes of earlier cases, so those of this one are found by
        // counting from its size before the issue.
        const std::size_t outbox_before = a.outbox().size();
        a.strong->calls = 0;

        auto issued = issue_grant(a.runtime(), prepared, recipients);
        ASSERT_TRUE(issued.ok()) << code_of(issued);
        // One signature serves the whole issue: with three recipients the signer is still called
        // once.
        EXPECT_EQ(a.strong->calls, 1);
        Grant unsigned_copy = *issued;
        unsigned_copy.sig = "ignored";
        EXPECT_EQ(unsigned_copy, prepared);  // only `sig` changed
        // Checked from the place of the first recipient, by id and label, with the record of
        // "dev-a" as the issuer.
        EXPECT_EQ(code_of(verify_grant(*issued, recipients.front().device_id, recipients.front().label, a.record,
                                       ct::records::ApprovalLevel::strong, kIssueNow)),
                  "ok");

        const std::string object = ct::records::to_canonical_json(*issued).value();
        // One row is written for the issue, not one for each recipient: `peer` holds the audience,
        // so a grant for all is stored under "*".
        EXPECT_EQ(a.texts("SELECT peer||' '||level||' '||credential||' '||max_tier||' '||ifnull(exp,'null')||' '||"
                          "origin||' '||issued_at FROM issued_grants WHERE jti=?1",
                          {jti}),
                  std::vector<std::string>{k.aud + " strong github/main T1 " +
                                           (k.without_exp ? "null" : std::to_string(kIssueNow + 3600)) +
                                           " settings " + std::to_string(kIssueNow)});
        EXPECT_EQ(a.texts("SELECT object_json FROM issued_grant_objects WHERE jti=?1", {jti}),
                  std::vector<std::string>{object});

        std::vector<std::string> sealed_to;
        const auto outbox = a.outbox();
        for (std::size_t i = outbox_before; i < outbox.size(); ++i) {
            sealed_to.push_back(outbox[i].to);
            EXPECT_EQ(outbox[i].id, jti);
            EXPECT_EQ(outbox[i].type.text(), "grant");
            // An envelope ends with its grant. A grant without an end still needs an end for its
            // envelope, and gets the fixed lifetime counted from the time of issue.
            EXPECT_EQ(outbox[i].exp, k.without_exp ? kIssueNow + kGrantEnvelopeLifetime : kIssueNow + 3600);
        }
        EXPECT_EQ(sealed_to, k.envelopes_to);
        EXPECT_EQ(a.texts("SELECT authority_json FROM grants WHERE jti=?1", {jti}),
                  k.installed_here ? std::vector<std::string>{R"({"kind":"grant","level":"strong"})"}
                                   : std::vector<std::string>{});

        const auto issued_entries = ct::test::real_audit_entries(a.runtime(), "grant_issued");
        ASSERT_FALSE(issued_entries.empty());
        const Json& entry = issued_entries.back();
        Json ids = Json::array();
        // The entry names all recipients in the order given, this device among them, although it
        // got no envelope.
        for (IssuingPeer* peer : k.recipients)
            ids.push_back(ct::base::json::text(peer->id));
        EXPECT_EQ(entry.at("recipients"), ids);
        EXPECT_EQ(entry.at("aud"), ct::base::json::text(k.aud));
        EXPECT_EQ(entry.at("max_tier"), "T1");
        // The hash is taken over the canonical text with the signature in it, the same text as the
        // stored object.
        EXPECT_EQ(entry.at("grant_hash"), ct::base::json::text(ct::records::sha256_hex(object)));
        const auto installed_entries = ct::test::real_audit_entries(a.runtime(), "grant_installed");
        // Entries of earlier cases stay in the log. In the third case the last installation
        // belongs to the second, so the jti has to be compared and not just the presence of an
        // entry.
        const bool installed_entry =
            !installed_entries.empty() && installed_entries.back().at("jti") == ct::base::json::text(jti);
        EXPECT_EQ(installed_entry, k.installed_here);
        if (installed_entry) {
            // Installed first, then issued: the two entries of this issue end the chain.
            const auto ops = a.chain_ops();
            EXPECT_EQ(std::vector<std::string>(ops.end() - 2, ops.end()),
                      (std::vector<std::string>{"grant_installed", "grant_issued"}));
        }
    }
}

TEST_F(GrantIssue, ARefusedIssueRecordsNothing) {
    ASSERT_TRUE(issue_grant(a.runtime(), grant("01JISSUEDUPLICATE000000000", "dev-b"), {b.record}).ok());
    // The same device as "dev-c" under an older label, as a caller would hold it if the label had
    // changed after the recipients were looked up.
    const auto relabelled = [&] {
        DeviceRecord old = c.record;
        old.label = "Box C before";
        return old;
    };
    struct Case {
        const char* name;
        std::function<void(Grant&)> edit;
        std::vector<DeviceRecord> recipients;
        std::string setup_sql;
        const char* code;
    };
    // The cases share the database of "dev-a" and their order matters. The exclusion inserted by
    // one is changed by the next, and "dev-b" stays revoked after its case. The last case still
    // gets `wrong_recipient`, so the audience is compared before the revocation is looked at.
    const std::vector<Case> cases = {
        {"a T2 grant without an end whose confirmation names one label only",
         [](Grant& g) {
             // The confirmation names one label, while the grant is for all and two recipients are
             // given, so it cannot stand for both.
             g.scope.max_tier = ct::records::Tier::T2;
             g.exp.reset();
             g.aud = "*";
             g.confirm = std::string("Laptop B");
         },
         {b.record, c.record},
         "",
         "invalid_grant"},
        {"the same jti again", [](Grant& g) { g.jti = "01JISSUEDUPLICATE000000000"; }, {b.record}, "",
         "state_unavailable"},
        {"a recipient relabelled since resolution", [](Grant& g) { g.aud = "*"; }, {b.record, relabelled()}, "",
         "wrong_recipient"},
        {"a recipient excluded from grants for all", [](Grant& g) { g.aud = "*"; }, {b.record, c.record},
         "INSERT INTO settings VALUES('global_excluded:dev-c','true','local',1)", "wrong_recipient"},
        {"an exclusion that is no boolean", [](Grant& g) { g.aud = "*"; }, {b.record, c.record},
         "UPDATE settings SET value_json='\"yes\"' WHERE key='global_excluded:dev-c'", "invalid_json"},
        {"a recipient revoked since resolution", [](Grant&) {}, {b.record},
         "UPDATE devices SET revoked_at=5 WHERE id='dev-b'", "revoked_device"},
        {"an audience another than the recipient", [](Grant& g) { g.aud = "dev-c"; }, {b.record}, "",
         "wrong_recipient"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (!k.setup_sql.empty())
            a.exec(k.setup_sql);
        Grant g = grant("01JISSUEREFUSED00000000000", "dev-b");
        k.edit(g);
        // Taken after the setup statement, so that the comparison shows what the refused issue did
        // and not what the setup changed.
        const std::string before = a.ledger();
        EXPECT_EQ(code_of(issue_grant(a.runtime(), g, k.recipients)), k.code);
        EXPECT_EQ(a.ledger(), before);
    }
    // A T1 grant without an end needs no confirmation.
    Grant open_ended = grant("01JISSUEOPENENDED000000000", "dev-c");
    open_ended.exp.reset();
    // The exclusion of "dev-c" from grants for all is still in the settings, with a value that is
    // no boolean. It does not matter here, because this grant names the device itself.
    EXPECT_EQ(code_of(issue_grant(a.runtime(), open_ended, {c.record})), "ok");
}

TEST_F(GrantIssue, TheStrongAuthorityComesFirstThenTheSigner) {
    // "dev-b" holds a strong signer but does not announce the strong capability.
    b.strong->calls = 0;
    const std::string before = b.ledger();
    EXPECT_EQ(code_of(issue_grant(b.runtime(), grant("01JISSUEWEAK00000000000000", "dev-c"), {c.record})),
              "unsupported_authority");
    // No call to the signer: the authority is settled before anything is signed.
    EXPECT_EQ(b.strong->calls, 0);
    EXPECT_EQ(b.ledger(), before);

    // This peer announces the strong capability and so gets past the check that stopped "dev-b".
    // It is made without signers, and the issue fails at that point.
    IssuingPeer unsigned_peer;
    make_peer(unsigned_peer, "dev-a", "Desk A", {"approve_strong", "execute"});
    unsigned_peer.rt = ct::test::make_real_test_runtime(kIssueNow, ct::records::to_value(unsigned_peer.record), 900,
                                                        unsigned_peer.identity, nullptr, nullptr);
    // With itself and the recipient known, the refusal can come from the missing signer and not
    // from an unknown device.
    add_row(unsigned_peer, unsigned_peer.record);
    add_row(unsigned_peer, b.record);
    EXPECT_EQ(code_of(issue_grant(unsigned_peer.runtime(), grant("01JISSUENOSIGNER0000000000", "dev-b"), {b.record})),
              "key_unavailable");
    EXPECT_EQ(unsigned_peer.ledger(), "0/0/0/0/0");
}

TEST_F(GrantIssue, PeersInstallTheirCopyOnceAndRefuseASecond) {
    const auto issued = issue_grant(a.runtime(), grant("01JISSUEPEERS0000000000000", "*"), {a.record, b.record, c.record});
    ASSERT_TRUE(issued.ok()) << code_of(issued);
    // Each envelope gives one code, so a single "ok" also shows that just one copy was meant for
    // this peer.
    EXPECT_EQ(deliver(a, b), std::vector<std::string>{"ok"});
    EXPECT_EQ(deliver(a, c), std::vector<std::string>{"ok"});
    for (IssuingPeer* peer : {&b, &c}) {
        SCOPED_TRACE(peer->id);
        EXPECT_EQ(peer->installed_jtis(), std::vector<std::string>{"01JISSUEPEERS0000000000000"});
        // The peer keeps the text exactly as the issuer signed it; another serialisation would no
        // longer match the hash in the issuer's audit entry.
        EXPECT_EQ(peer->texts("SELECT object_json FROM grants"),
                  std::vector<std::string>{ct::records::to_canonical_json(*issued).value()});
        EXPECT_EQ(peer->texts("SELECT authority_json FROM grants"),
                  std::vector<std::string>{R"({"kind":"grant","level":"strong"})"});
    }
    // The same envelopes are handed over again. They are refused as a replay, and the count below
    // stays at one.
    EXPECT_EQ(deliver(a, b), std::vector<std::string>{"replay"});
    EXPECT_EQ(deliver(a, c), std::vector<std::string>{"replay"});
    EXPECT_EQ(b.number("SELECT COUNT(*) FROM grants"), 1);
}

class GlobalGrants : public IssuingPeersTest {
  protected:
    // A device paired later, as "dev-a" knows it.
    DeviceRecord newcomer(bool execute = true) {
        DeviceRecord device = newcomer_identity.record("dev-new");
        device.label = "New phone";
        if (execute)
            device.caps.push_back(ct::records::DeviceCapability::parse("execute"));
        return device;
    }
    // Sends through the outbound queue that belongs to the state guard held for this call, so the
    // database and the queue are those of one runtime.
    ct::base::Status send_to(const DeviceRecord& device) {
        return a.with_db([&](store::RemoteStore& db, StateGuard& state) {
            auto sqlite = store::sqlite_store_of(state.store());
            return send_global_grants(GlobalGrantContext{(*sqlite)->outbound(), a.record, kIssueNow}, db, device);
        });
    }
    std::uint64_t counted() {
        return a.with_db(
            [&](store::RemoteStore& db, StateGuard&) { return count_active_global_grants(db, kIssueNow).value(); });
    }
    // One key for the whole test, so that two calls of `newcomer` describe the same device.
    ct::test::TestIdentityKey newcomer_identity;
};

TEST_F(GlobalGrants, NoneActiveSendsNothing) {
    EXPECT_EQ(counted(), 0U);
    EXPECT_EQ(code_of(send_to(newcomer())), "ok");
    EXPECT_TRUE(a.outbox().empty());
}

TEST_F(GlobalGrants, ADeviceThatCannotExecuteReadsNothing) {
    // An unreadable stored grant shows whether anything was read.
    a.exec("INSERT INTO issued_grants VALUES('g-bad','*','strong',NULL,'T1',NULL,'settings',1,NULL)");
    a.exec("INSERT INTO issued_grant_objects VALUES('g-bad','not json',1,NULL)");
    EXPECT_EQ(code_of(send_to(newcomer(false))), "ok");
    // The same rows now give an error, which proves that the "ok" above came from stopping before
    // the read.
    EXPECT_EQ(code_of(send_to(newcomer(true))), "invalid_json");
    EXPECT_TRUE(a.outbox().empty());
}

// Five grants are issued and two remain to be sent. The others drop out for one reason each: an
// end in the past, a revocation, and an audience of one peer.
TEST_F(GlobalGrants, OnlyActiveGrantsAreCountedAndSentEachUnderItsJti) {
    Grant open_ended = grant("01JGLOBAL0PEN0000000000000", "*");
    open_ended.exp.reset();
    ASSERT_TRUE(issue_grant(a.runtime(), open_ended, {b.record}).ok());
    ASSERT_TRUE(issue_grant(a.runtime(), grant("01JGLOBALHOUR0000000000000", "*"), {b.record}).ok());
    Grant short_lived = grant("01JGLOBALSHORT000000000000", "*");
    short_lived.exp = kIssueNow + 5;
    ASSERT_TRUE(issue_grant(a.runtime(), short_lived, {b.record}).ok());
    ASSERT_TRUE(issue_grant(a.runtime(), grant("01JGLOBALREVOKING000000000", "*"), {b.record}).ok());
    ASSERT_TRUE(issue_grant(a.runtime(), grant("01JGLOBALONEPEER0000000000", "dev-b"), {b.record}).ok());
    a.exec("INSERT INTO issued_grant_revocations VALUES('01JGLOBALREVOKING000000000',1,NULL)");
    // Only the column is changed; the signed object still ends five seconds after the issue. That
    // the grant is left out shows that the column decides what is active.
    a.exec("UPDATE issued_grants SET exp=" + std::to_string(kIssueNow - 1) + " WHERE jti='01JGLOBALSHORT000000000000'");
    // The issues above have already queued envelopes for "dev-b", which are skipped below.
    const std::size_t before = a.outbox().size();
    const std::string chain = std::to_string(a.chain_ops().size());

    EXPECT_EQ(counted(), 2U);
    ASSERT_EQ(code_of(send_to(newcomer())), "ok");
    // Keyed by jti, so the order of sending does not matter.
    std::map<std::string, std::int64_t> sent;
    const auto outbox = a.outbox();
    for (std::size_t i = before; i < outbox.size(); ++i) {
        EXPECT_EQ(outbox[i].to, "dev-new");
        sent[outbox[i].id] = outbox[i].exp;
    }
    EXPECT_EQ(sent, (std::map<std::string, std::int64_t>{
                        {"01JGLOBAL0PEN0000000000000", kIssueNow + kGrantEnvelopeLifetime},
                        {"01JGLOBALHOUR0000000000000", kIssueNow + 3600}}));
    EXPECT_EQ(std::to_string(a.chain_ops().size()), chain);  // no entry
    // Sending a copy is not a new issue: the grant stays recorded under "*", with no row for the
    // newcomer.
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM issued_grants WHERE peer='dev-new'"), 0);
}

TEST_F(GlobalGrants, AT2GrantConfirmedForAnotherLabelIsRefused) {
    Grant t2 = grant("01JGLOBALT20000000000000000", "*");
    t2.scope.max_tier = ct::records::Tier::T2;
    t2.exp.reset();
    t2.confirm = std::string("Laptop B");
    // The issue itself succeeds, because its one recipient is the device that the confirmation
    // names.
    ASSERT_TRUE(issue_grant(a.runtime(), t2, {b.record}).ok());
    const std::size_t before = a.outbox().size();
    // The newcomer is labelled "New phone", so a T2 grant without an end that was confirmed for
    // "Laptop B" does not extend to it. The send fails as a whole and queues nothing.
    EXPECT_EQ(code_of(send_to(newcomer())), "invalid_grant");
    EXPECT_EQ(a.outbox().size(), before);
}

}  // namespace
}  // namespace ct::remote::testing
