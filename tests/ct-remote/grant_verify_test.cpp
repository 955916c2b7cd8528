// Grants from paired devices: the checks a grant passes before it is stored, and its
// installation into a real approvals database under a real runtime.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "ct-records/grant.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/grants/grant_verify.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "grant_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalLevel;
using ct::records::Grant;
using ct::records::GrantScopeLevel;
using ct::records::Tier;

constexpr ApprovalLevel kQuick = ApprovalLevel::quick;
constexpr ApprovalLevel kStrong = ApprovalLevel::strong;

class GrantVerify : public EngineTest {
  protected:
    ct::test::PairingTestDevice& phone = pair("dev-phone");

    // A level of nullopt leaves the installation to find out which key signed. Without a sender
    // the phone's own record is used; tests pass an altered record to change capabilities or keys
    // without touching the signature. The lock lasts for this one call.
    Status install(const Grant& grant, std::optional<ApprovalLevel> level,
                   std::optional<ct::records::DeviceRecord> sender = std::nullopt) {
        auto state = runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        return install_inbound_grant(*runtime, *state, grant, sender ? *sender : phone.record(), level);
    }
    std::int64_t grant_rows() { return number("SELECT COUNT(*) FROM grants"); }
    // Read together with grant_rows, this shows that a stored row and its audit entry appear
    // together or not at all.
    std::int64_t installed_entries() {
        return number("SELECT COUNT(*) FROM remote_audit WHERE json_extract(entry_json,'$.op')='grant_installed'");
    }
};

// Each grant is edited, signed with the key of its level, perhaps altered again, and then judged
// twice: by verify_grant with explicit arguments and by a real installation. Both must give the
// same code, so a rule added to one path alone shows up here.
TEST_F(GrantVerify, ChecksAndLevelRulesTable) {
    struct Case {
        const char* name;
        // Changes made here are covered by the signature, so a refusal comes from the rule under
        // test and not from a broken signature.
        std::function<void(Grant&)> edit;            // before signing
        ApprovalLevel level;                         // the key that signs and the level told
        // Changes made here are not covered by the signature, which is how the signature and
        // encoding cases are produced.
        std::function<void(Grant&)> after = nullptr;  // after signing
        const char* code;
    };
    // The lambdas of the table capture these helpers by reference, so they have to stay alive
    // until the loop is done.
    const auto no_exp = [](Grant& g) { g.exp.reset(); };
    const auto t2 = [](Grant& g) { g.scope.max_tier = Tier::T2; };
    const auto settings = [](Grant& g) { g.origin = "settings"; };
    // The first case is wrong in three ways, and its code shows that the issuer kind is checked
    // before the issuer and the signature. Both time bounds are inclusive: with the clock at S,
    // nbf = S and exp = S pass, while nbf = S + 1 and exp = S - 1 fail. A grant that is not yet
    // valid also reports "expired".
    const Case cases[] = {
        {"issuer kind org, wrong issuer too", [](Grant& g) {
             g.iss_kind = ct::records::ApproverKind::parse("org");
             g.iss = "dev-other";
         }, kQuick, [](Grant& g) { g.sig = "!"; }, "unsupported_authority"},
        {"issuer kind service", [](Grant& g) { g.iss_kind = ct::records::ApproverKind::parse("service"); }, kQuick,
         nullptr, "unsupported_authority"},
        {"another issuer", [](Grant& g) { g.iss = "dev-other"; }, kQuick, nullptr, "wrong_sender"},
        {"key algorithm differs", [](Grant&) {}, kQuick,
         [](Grant& g) { g.iss_alg = ct::records::SignatureAlgorithm::RS256; }, "unsupported_algorithm"},
        {"sig not base64url", [](Grant&) {}, kQuick, [](Grant& g) { g.sig = "a+b/"; }, "invalid_encoding"},
        {"member changed after signing", [](Grant&) {}, kQuick, [](Grant& g) { g.scope.credential = std::string("x"); },
         "invalid_signature"},
        {"another audience", [](Grant& g) { g.aud = "dev-else"; }, kQuick, nullptr, "wrong_recipient"},
        {"every device", [](Grant& g) { g.aud = "*"; }, kQuick, nullptr, "ok"},
        {"nbf one second ahead", [](Grant& g) { g.nbf = kEngineStart + 1; }, kQuick, nullptr, "expired"},
        {"nbf now", [](Grant& g) { g.nbf = kEngineStart; }, kQuick, nullptr, "ok"},
        {"exp passed", [](Grant& g) { g.exp = kEngineStart - 1; }, kQuick, nullptr, "expired"},
        {"exp now", [](Grant& g) { g.exp = kEngineStart; }, kQuick, nullptr, "ok"},
        {"credential empty", [](Grant& g) { g.scope.credential = std::string(); }, kQuick, nullptr, "invalid_grant"},
        {"credential absent", [](Grant& g) { g.scope.credential = {}; }, kQuick, nullptr, "invalid_grant"},
        {"global to one device", [](Grant& g) {
             // A scope at global level is refused with the fixture's audience of one device and
             // accepted in the next case with "*". Both use the strong key, so the level rules do
             // not interfere.
             g.scope.level = GrantScopeLevel::global;
             g.scope.credential = std::string();
         }, kStrong, nullptr, "invalid_grant"},
        {"global to every device", [](Grant& g) {
             g.scope.level = GrantScopeLevel::global;
             g.aud = "*";
         }, kStrong, nullptr, "ok"},
        {"device level", [](Grant& g) {
             // At device level a missing credential is fine, whereas the same gap at the fixture's
             // default level is refused above.
             g.scope.level = GrantScopeLevel::device;
             g.scope.credential = {};
         }, kQuick, nullptr, "ok"},
        // The level table, row by row.
        {"exp, T1, quick, settings", settings, kQuick, nullptr, "insufficient_level"},
        {"exp, T1, quick, other origin", [](Grant&) {}, kQuick, nullptr, "ok"},
        {"exp, T0, quick, other origin", [](Grant& g) { g.scope.max_tier = Tier::T0; }, kQuick, nullptr, "ok"},
        {"exp, T1, strong", settings, kStrong, nullptr, "ok"},
        {"no exp, T1, quick", no_exp, kQuick, nullptr, "insufficient_level"},
        {"no exp, T0, strong", [&](Grant& g) {
             // Without an expiry a quick signature is not enough, as the T1 case above shows. The
             // strong key suffices here, with no demand on origin or label below T2.
             no_exp(g);
             g.scope.max_tier = Tier::T0;
         }, kStrong, nullptr, "ok"},
        {"exp, T2, quick, settings", [&](Grant& g) {
             // T2 needs the strong key even when the origin is right and an expiry is set.
             t2(g);
             settings(g);
         }, kQuick, nullptr, "insufficient_level"},
        {"no exp, T2, quick", [&](Grant& g) {
             t2(g);
             no_exp(g);
         }, kQuick, nullptr, "insufficient_level"},
        {"exp, T2, strong, settings", [&](Grant& g) {
             // With the strong key, T2 also needs the origin "settings"; the next case has another
             // origin and fails with invalid_grant, not insufficient_level.
             t2(g);
             settings(g);
         }, kStrong, nullptr, "ok"},
        {"exp, T2, strong, other origin", t2, kStrong, nullptr, "invalid_grant"},
        {"no exp, T2, strong, settings, own label", [&](Grant& g) {
             // T2 without an expiry is the strictest combination: strong key, origin "settings",
             // and a confirm text equal to this device's own label, "Desk". The three cases that
             // follow each break one of the last two conditions and are refused.
             t2(g);
             settings(g);
             no_exp(g);
             g.confirm = std::string("Desk");
         }, kStrong, nullptr, "ok"},
        {"no exp, T2, strong, settings, another label", [&](Grant& g) {
             t2(g);
             settings(g);
             no_exp(g);
             g.confirm = std::string("Laptop");
         }, kStrong, nullptr, "invalid_grant"},
        {"no exp, T2, strong, settings, no confirm", [&](Grant& g) {
             t2(g);
             settings(g);
             no_exp(g);
         }, kStrong, nullptr, "invalid_grant"},
        {"no exp, T2, strong, other origin, own label", [&](Grant& g) {
             // The right label does not make up for the wrong origin.
             t2(g);
             no_exp(g);
             g.confirm = std::string("Desk");
         }, kStrong, nullptr, "invalid_grant"},
    };
    int n = 0;
    for (const Case& c : cases) {
        Grant grant = phone_grant(phone.id());
        // The store is shared by all cases, so each needs its own jti; a repeated one would be
        // refused as a replay.
        grant.jti = "jti-" + std::to_string(n++);
        c.edit(grant);
        grant = phone.sign_grant(std::move(grant), c.level);
        if (c.after)
            c.after(grant);
        // The device id, label and time are passed in here, whereas the installation takes them
        // from the runtime. Equal codes show that both work with the same values.
        EXPECT_EQ(code_of(verify_grant(grant, kOwnDevice, "Desk", phone.record(), c.level, kEngineStart)), c.code)
            << c.name;
        // Rows from earlier cases stay in the store, so the test compares differences: one more
        // row and one more entry after "ok", none after a refusal.
        const std::int64_t rows = grant_rows();
        const std::int64_t entries = installed_entries();
        EXPECT_EQ(code_of(install(grant, c.level)), c.code) << c.name;
        const bool ok = std::string_view(c.code) == "ok";
        EXPECT_EQ(grant_rows(), rows + (ok ? 1 : 0)) << c.name;
        EXPECT_EQ(installed_entries(), entries + (ok ? 1 : 0)) << c.name;
    }
}

// The signature is good throughout and just the sender's record changes. A missing capability
// gives unsupported_authority and a missing key gives invalid_key, so the two causes stay
// distinguishable.
TEST_F(GrantVerify, CapabilityAndKeyOfTheLevel) {
    const Grant grant = phone.sign_grant(phone_grant(phone.id()), kStrong);
    // A good strong signature from a device whose caps lack approve_strong.
    Json value = phone.record_value();
    value["caps"] = json_of(R"(["approve_quick"])");
    const auto no_strong_cap = ct::records::from_value<ct::records::DeviceRecord>(value).value();
    EXPECT_EQ(code_of(verify_grant(grant, kOwnDevice, "Desk", no_strong_cap, kStrong, kEngineStart)),
              "unsupported_authority");
    // The phone was paired with the capability, so this refusal shows that the installation judges
    // by the record it is handed.
    EXPECT_EQ(code_of(install(grant, kStrong, no_strong_cap)), "unsupported_authority");
    // The capability without its key.
    value = phone.record_value();
    // The caps still include approve_strong here, so the check gets as far as looking for the key.
    value["ak_s"] = nullptr;
    const auto no_strong_key = ct::records::from_value<ct::records::DeviceRecord>(value).value();
    EXPECT_EQ(code_of(verify_grant(grant, kOwnDevice, "Desk", no_strong_key, kStrong, kEngineStart)), "invalid_key");
    EXPECT_EQ(grant_rows(), 0);
}

// Strong key, origin "settings" and the fixture's expiry are what lets a T2 grant through. The
// test then reads what the installation stored and logged for it.
TEST_F(GrantVerify, InstalledRowAuthorityAndEntry) {
    Grant grant = phone_grant(phone.id());
    grant.scope.max_tier = Tier::T2;
    grant.origin = "settings";
    grant = phone.sign_grant(std::move(grant), kStrong);
    ASSERT_EQ(code_of(install(grant, kStrong)), "ok");
    EXPECT_EQ(text("SELECT authority_json FROM grants WHERE jti=?1", {SqlValue(grant.jti)}),
              R"({"kind":"grant","level":"strong"})");
    EXPECT_TRUE(number("SELECT session_id IS NULL FROM grants") == 1);
    EXPECT_EQ(number("SELECT installed_at FROM grants"), kEngineStart);
    const auto entry = last_entry("grant_installed");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->at("jti"), grant.jti);
    EXPECT_EQ(entry->at("iss"), phone.id());
    // The hash covers the canonical JSON of the signed grant, so the entry can be tied to the
    // exact grant that was accepted.
    EXPECT_EQ(entry->at("grant_hash"), ct::records::sha256_hex(ct::records::to_canonical_json(grant).value()));
    EXPECT_EQ(entry->at("max_tier"), "T2");
    // The entry marks this T2 grant explicitly, besides naming its tier.
    EXPECT_EQ(entry->at("unattended_t2"), true);
}

// Four installations are tried and one succeeds. The counts at the end show that the replay, the
// revoked id and the empty id left neither a row nor an entry.
TEST_F(GrantVerify, ReplayRevocationAndEmptyJti) {
    const Grant grant = phone.sign_grant(phone_grant(phone.id()), kQuick);
    ASSERT_EQ(code_of(install(grant, kQuick)), "ok");
    EXPECT_EQ(code_of(install(grant, kQuick)), "replay");

    Grant revoked = phone_grant(phone.id());
    revoked.jti = "jti-revoked";
    revoked = phone.sign_grant(std::move(revoked), kQuick);
    // The tombstone is written directly, so no grant with this id was ever stored; the id alone
    // causes the refusal.
    exec("INSERT INTO revoked_jti (jti, revoked_at) VALUES (?1, 5)", {SqlValue(revoked.jti)});
    EXPECT_EQ(code_of(install(revoked, kQuick)), "revoked_grant");

    Grant empty = phone_grant(phone.id());
    // The jti is emptied before signing, so the signature is valid and the empty id itself is what
    // is refused.
    empty.jti.clear();
    empty = phone.sign_grant(std::move(empty), kQuick);
    EXPECT_EQ(code_of(install(empty, kQuick)), "invalid_grant");
    EXPECT_EQ(grant_rows(), 1);
    EXPECT_EQ(installed_entries(), 1);
}

// Global is decided by the audience "*" here, since the scope keeps the fixture's level. The
// exclusion is a setting per issuer, keyed by the device id.
TEST_F(GrantVerify, GlobalGrantFromAnExcludingIssuer) {
    Grant grant = phone_grant(phone.id());
    grant.aud = "*";
    grant = phone.sign_grant(std::move(grant), kQuick);
    ASSERT_EQ(code_of(put_setting_bool(store(), "global_excluded:" + phone.id(), true, "pairing", 1)), "ok");
    EXPECT_EQ(code_of(install(grant, kQuick)), "global_grant_excluded");
    // Addressed to this device by name, the same issuer's grant is not a global one.
    Grant named = phone_grant(phone.id());
    named.jti = "jti-named";
    EXPECT_EQ(code_of(install(phone.sign_grant(std::move(named), kQuick), kQuick)), "ok");
    ASSERT_EQ(code_of(put_setting_bool(store(), "global_excluded:" + phone.id(), false, "pairing", 2)), "ok");
    // The very same signed grant now installs, so the earlier refusal left nothing behind that
    // would make it a replay.
    EXPECT_EQ(code_of(install(grant, kQuick)), "ok");
}

// The installation compares confirm with the label held in the settings at that moment. The grant
// is signed once: it fails while the label differs and passes after the label is set to "Renamed".
TEST_F(GrantVerify, LabelOfTheSettingDecidesAConfirmation) {
    Grant grant = phone_grant(phone.id());
    grant.scope.max_tier = Tier::T2;
    grant.origin = "settings";
    grant.exp.reset();
    grant.confirm = std::string("Renamed");
    grant = phone.sign_grant(std::move(grant), kStrong);
    EXPECT_EQ(code_of(install(grant, kStrong)), "invalid_grant");
    ASSERT_EQ(code_of(put_setting_text(store(), "device_label", "Renamed", "owner", 1)), "ok");
    EXPECT_EQ(code_of(install(grant, kStrong)), "ok");
}

// With no level given, the keys of the device are tried and the one that verifies decides the
// level, which is then stored in the authority.
TEST_F(GrantVerify, UnknownLevelIsFoundFromTheSignature) {
    // This device has an ES256 quick key beside an RS256 strong key, so the algorithm named in the
    // grant also narrows down which key can fit.
    auto& rsa = pair("dev-rsa", {.quick = true, .strong = true, .rsa_strong = true});
    auto& quick_only = pair("dev-quick", {.quick = true, .strong = false});
    struct Case {
        const char* name;
        ct::test::PairingTestDevice* device;
        ApprovalLevel signer;
        bool tamper;
        const char* code;
        // Null for the cases that must fail, where the test checks that no row was stored.
        const char* level;  // the stored authority level
    };
    const Case cases[] = {
        {"quick key of a device with both", &phone, kQuick, false, "ok", "quick"},
        {"strong key", &phone, kStrong, false, "ok", "strong"},
        {"RS256 strong key", &rsa, kStrong, false, "ok", "strong"},
        {"ES256 quick beside an RS256 strong", &rsa, kQuick, false, "ok", "quick"},
        {"quick-only device", &quick_only, kQuick, false, "ok", "quick"},
        {"bad signature, strong tried", &phone, kQuick, true, "invalid_signature", nullptr},
        {"RS256 grant, no RS256 key tried", &quick_only, kQuick, true, "unsupported_algorithm", nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        Grant grant = phone_grant(c.device->id());
        grant.jti = "jti-u" + std::to_string(n++);
        grant = c.device->sign_grant(std::move(grant), c.signer);
        // Changing the origin after signing spoils the signature. For the quick-only device the
        // algorithm is switched too; it has no RS256 key, so nothing can be tried and the code is
        // unsupported_algorithm instead of invalid_signature.
        if (c.tamper) {
            grant.origin = "tampered";
            if (c.device == &quick_only)
                grant.iss_alg = ct::records::SignatureAlgorithm::RS256;
        }
        // The record of the signing device has to be passed, because the default sender is the
        // phone and the other two devices would then be refused as the wrong issuer.
        EXPECT_EQ(code_of(install(grant, std::nullopt, c.device->record())), c.code) << c.name;
        if (c.level)
            EXPECT_EQ(text("SELECT json_extract(authority_json,'$.level') FROM grants WHERE jti=?1", {SqlValue(grant.jti)}),
                      c.level)
                << c.name;
        else
            EXPECT_EQ(number("SELECT COUNT(*) FROM grants WHERE jti=?1", {SqlValue(grant.jti)}), 0) << c.name;
    }
}

}  // namespace
}  // namespace ct::remote::store::testing
