// Grants reaching "dev-b" from its peers through the relay: installed as received from the
// sender, the signing level found from the signature, and a refused one leaving no row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-remote/grants/grant_issue.hpp"
#include "ct-remote/relay/inbound_envelopes.hpp"
#include "issuing_peers.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::Envelope;
using ct::test::code_of;

class InboundObjects : public IssuingPeersTest {
  public:  // the cases' steps reach the fixture
    // `grant` sealed by `sender` for "dev-b" as a grant envelope.
    Envelope sealed_by(IssuingPeer& sender, const ct::records::Grant& g) {
        return sender.with_db([&](store::RemoteStore&, StateGuard& state) {
            auto sqlite = store::sqlite_store_of(state.store());
            return seal_grant_for_device((*sqlite)->outbound(), b.record, ct::records::EnvelopeType::parse("grant"),
                                         g.jti, grant_envelope_exp(g, kIssueNow), g)
                .value();
        });
    }
    std::string handle(const Envelope& e) { return code_of(handle_inbound_envelope(b.runtime(), e)); }
};

TEST_F(InboundObjects, AGrantFromItsIssuerIsInstalledAtTheLevelItsSignatureShows) {
    const auto issued = issue_grant(a.runtime(), grant("01JINBOUND0000000000000000", "dev-b"), {b.record});
    ASSERT_TRUE(issued.ok()) << code_of(issued);
    EXPECT_EQ(deliver(a, b), std::vector<std::string>{"ok"});
    EXPECT_EQ(b.texts("SELECT authority_json FROM grants WHERE jti='01JINBOUND0000000000000000'"),
              std::vector<std::string>{R"({"kind":"grant","level":"strong"})"});
    const auto entries = ct::test::real_audit_entries(b.runtime(), "grant_installed");
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries.front().at("iss"), "dev-a");
    EXPECT_EQ(deliver(a, b), std::vector<std::string>{"replay"});
}

TEST_F(InboundObjects, ARefusedGrantLeavesNoRow) {
    const auto issued = issue_grant(a.runtime(), grant("01JINBOUNDGLOBAL0000000000", "*"), {b.record});
    ASSERT_TRUE(issued.ok()) << code_of(issued);
    struct Case {
        const char* name;
        std::function<Envelope(InboundObjects&)> make;
        std::string setup_sql;
        const char* code;
    };
    const ct::records::Grant signed_grant = *issued;
    const std::vector<Case> cases = {
        // The level is looked for among the sender's keys first, and this one holds none.
        {"relayed by another device than its issuer",
         [&](InboundObjects& t) { return t.sealed_by(t.c, signed_grant); }, "", "unsupported_algorithm"},
        {"its signature broken",
         [&](InboundObjects& t) {
             ct::records::Grant edited = signed_grant;
             edited.scope.max_tier = ct::records::Tier::T0;
             return t.sealed_by(t.a, edited);
         },
         "", "invalid_signature"},
        {"for all peers from an issuer this device excluded",
         [&](InboundObjects& t) { return t.sealed_by(t.a, signed_grant); },
         "INSERT INTO settings VALUES('global_excluded:dev-a','true','local',1)", "global_grant_excluded"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (!k.setup_sql.empty())
            b.exec(k.setup_sql);
        const std::string before = b.ledger();
        EXPECT_EQ(handle(k.make(*this)), k.code);
        EXPECT_EQ(b.ledger(), before);
    }
}

}  // namespace
}  // namespace ct::remote::testing
