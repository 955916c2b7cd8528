/*
 * Exercises how a requested mode and the configured settings combine into the effective mode of a
 * session, and how that mode decides whether a credential use needs no new approval. Tests create
 * the grants, clamp or tighten them against settings, record or insert a grant and then check it.
 * In per_use mode a grant is tied to a request fingerprint, whose make-up is tested here as well,
 * as is the status JSON. Where expiry matters the time is passed in, so nothing has to wait.
 */
#include "ct-core/session_grants.hpp"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-vault/temp_dir.hpp"
#include "support/json_text.hpp"

namespace ct::core {
namespace {

using ct::base::json::Json;
using ct::base::json::to_std;
using ct::base::json::write_compact;

Settings configured(GrantMode mode, double hours = 8, std::optional<double> until = std::nullopt) {
    return Settings{mode, hours, until};
}

// Modes are ordered per_use, per_credential, per_session, remember, from strictest to loosest, and
// the code compares them with >=. A new mode must be placed with that order in mind.
TEST(SessionGrants, EffectiveModeIsTheLesserOfRequestedAndConfigured) {
    struct Case {
        std::optional<std::string_view> requested;
        GrantMode configured, effective;
    };
    // "all" acts as per_session, so it stays below a configured remember. Names are
    // case-sensitive: "All" is not recognised and counts as no request, which leaves the
    // configured mode in force.
    const Case cases[] = {
        {"per_use", GrantMode::remember, GrantMode::per_use},
        {"remember", GrantMode::per_credential, GrantMode::per_credential},
        {"all", GrantMode::remember, GrantMode::per_session},
        {"All", GrantMode::remember, GrantMode::remember},
        {std::nullopt, GrantMode::per_session, GrantMode::per_session},
        {"per_session", GrantMode::per_use, GrantMode::per_use},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested.value_or("(none)"));
        SessionGrants grants = new_session_grants(c.requested);
        clamp_session_grant_mode(grants, configured(c.configured));
        EXPECT_EQ(grants.effective, c.effective);
        EXPECT_EQ(grants.all_credentials, c.effective >= GrantMode::per_session);
    }
}

TEST(SessionGrants, TheSessionStartOpensARememberedWindowOnlyWhenNoneIsOpen) {
    ct::vault::testing::TempDir temp;
    const double now = 1734420000000.0;
    struct Case {
        Settings loaded;
        std::optional<GrantMode> requested;
        std::optional<double> until;  // none: nothing written
    };
    // A window opens only if both the settings and the request, when there is one, allow remember.
    // Eight hours add 28,800,000 ms to now, and zero hours mean no end. A window that ended 1 ms
    // ago is replaced, while one with 1 ms left is kept as it is.
    const Case cases[] = {
        {configured(GrantMode::remember, 8), std::nullopt, now + 8 * 3'600'000.0},
        {configured(GrantMode::remember, 0), GrantMode::remember, kRememberForever},
        {configured(GrantMode::remember, 8, now - 1), std::nullopt, now + 8 * 3'600'000.0},
        {configured(GrantMode::remember, 8, now + 1), std::nullopt, std::nullopt},
        {configured(GrantMode::remember, 8), GrantMode::per_session, std::nullopt},
        {configured(GrantMode::per_session, 8), GrantMode::remember, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ct::ipc::grant_mode_name(c.loaded.grant_mode));
        // Every case starts without a settings file, so the update from default_settings()
        // succeeds whatever the case before it wrote.
        std::filesystem::remove(temp / "settings.json");
        ASSERT_TRUE(*update_settings(temp.path(), default_settings(), c.loaded));
        const auto written = open_remember_window(temp.path(), c.loaded, c.requested, now);
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(*written, c.until.has_value());
        // When nothing was written, the stored end must still be the loaded one, including the
        // case where there was none.
        EXPECT_EQ(load_settings(temp.path()).remember_until, c.until ? c.until : c.loaded.remember_until);
    }
    // The file still holds the per_session settings of the last case, which differ from the ones
    // passed here. The mismatch is reported as false, not as an error, and no window is opened.
    const auto stale = open_remember_window(temp.path(), configured(GrantMode::remember, 3), std::nullopt, now);
    ASSERT_TRUE(stale.ok());
    EXPECT_FALSE(*stale) << "settings changed since they were loaded";
}

TEST(SessionGrants, TighteningNeverLoosens) {
    SessionGrants grants = new_session_grants(std::nullopt);
    // per_session is looser than the per_credential that an unset mode stands for, so nothing
    // changes and the mode even stays unset.
    EXPECT_FALSE(tighten_session_grant_mode(grants, configured(GrantMode::per_session)));
    EXPECT_EQ(grants.effective, std::nullopt) << "an unset mode counts as per_credential";
    clamp_session_grant_mode(grants, configured(GrantMode::remember));
    grants.granted.insert("work/api-key");
    EXPECT_FALSE(tighten_session_grant_mode(grants, configured(GrantMode::remember)));
    // Going from remember to per_credential clears the flag that covers all credentials but keeps
    // those granted by name. Only the later step to per_use empties that set.
    EXPECT_TRUE(tighten_session_grant_mode(grants, configured(GrantMode::per_credential)));
    EXPECT_EQ(grants.effective, GrantMode::per_credential);
    EXPECT_FALSE(grants.all_credentials);
    EXPECT_EQ(grants.granted.count("work/api-key"), 1u);
    EXPECT_FALSE(tighten_session_grant_mode(grants, configured(GrantMode::remember))) << "raising leaves it";
    EXPECT_EQ(grants.effective, GrantMode::per_credential);
    EXPECT_TRUE(tighten_session_grant_mode(grants, configured(GrantMode::per_use)));
    EXPECT_TRUE(grants.granted.empty());

    // An unset mode can still be tightened, because per_use is below the per_credential it counts
    // as.
    SessionGrants unset = new_session_grants(std::nullopt);
    EXPECT_TRUE(tighten_session_grant_mode(unset, configured(GrantMode::per_use)));
    EXPECT_EQ(unset.effective, GrantMode::per_use);
}

// clamp_session_grant_mode calls revoke_gateway when the mode was unset, when it changes in either
// direction, and on each call that ends in per_use. A tighten call that changes nothing leaves the
// tokens alone.
TEST(SessionGrants, GatewayTokensAreRevokedWhenTheModeIsSetChangesOrIsPerUse) {
    SessionGrants grants = new_session_grants(std::nullopt);
    int revoked = 0;
    grants.revoke_gateway = [&] { ++revoked; };
    clamp_session_grant_mode(grants, configured(GrantMode::per_session));
    EXPECT_EQ(revoked, 1) << "first time";
    clamp_session_grant_mode(grants, configured(GrantMode::per_session));
    EXPECT_EQ(revoked, 1) << "unchanged";
    clamp_session_grant_mode(grants, configured(GrantMode::remember));
    EXPECT_EQ(revoked, 2) << "changed, even looser";
    EXPECT_FALSE(tighten_session_grant_mode(grants, configured(GrantMode::remember)));
    EXPECT_EQ(revoked, 2);
    // The first call counts as a change from remember and the second as a repeat of per_use, which
    // takes the count from 2 to 4.
    clamp_session_grant_mode(grants, configured(GrantMode::per_use));
    clamp_session_grant_mode(grants, configured(GrantMode::per_use));
    EXPECT_EQ(revoked, 4) << "per_use every time";
}

TEST(SessionGrants, OutsidePerUseTheGrantedSetOrTheFlagApproves) {
    SessionGrants grants = new_session_grants(std::nullopt);
    EXPECT_FALSE(check_session_grant(grants, "work/api-key", "fp")) << "unset mode, nothing granted";
    grants.granted.insert("work/api-key");
    EXPECT_TRUE(check_session_grant(grants, "work/api-key", "fp"));
    // Outside per_use the fingerprint plays no part: a credential in the granted set is approved
    // for any request.
    EXPECT_TRUE(check_session_grant(grants, "work/api-key", "other"));
    clamp_session_grant_mode(grants, configured(GrantMode::per_credential));
    EXPECT_FALSE(check_session_grant(grants, "work/other", "fp"));
    // per_session sets all_credentials, so work/other passes without ever being added to the set.
    clamp_session_grant_mode(grants, configured(GrantMode::per_session));
    EXPECT_TRUE(check_session_grant(grants, "work/other", "fp"));
}

TEST(SessionGrants, APerUseGrantIsUsedOnceAndADevicePollGrantLastsThirtyMinutes) {
    SessionGrants grants = new_session_grants("per_use");
    // The request for per_use wins over the looser configured remember, so the checks below look
    // at single-use entries.
    clamp_session_grant_mode(grants, configured(GrantMode::remember));
    const auto t0 = GrantClock::now();
    record_per_use_grant(grants, "work/api-key", "fp-get", "get", t0);
    // A check that fails on the fingerprint or on the credential uses nothing up; the matching
    // check after these two still succeeds.
    EXPECT_FALSE(check_session_grant(grants, "work/api-key", "fp-other", t0));
    EXPECT_FALSE(check_session_grant(grants, "work/other", "fp-get", t0));
    EXPECT_TRUE(check_session_grant(grants, "work/api-key", "fp-get", t0));
    EXPECT_FALSE(check_session_grant(grants, "work/api-key", "fp-get", t0)) << "used up";
    EXPECT_TRUE(grants.per_use.empty());

    // The operation name passed when recording decides the lifetime: an oauthDevicePoll grant may
    // be checked again and again, since polling repeats the same request. The limit is exclusive,
    // so it holds at 1799 s and is gone at 1800 s.
    record_per_use_grant(grants, "o/device", "fp-poll", "oauthDevicePoll", t0);
    EXPECT_TRUE(check_session_grant(grants, "o/device", "fp-poll", t0 + std::chrono::minutes(1)));
    EXPECT_TRUE(check_session_grant(grants, "o/device", "fp-poll", t0 + std::chrono::seconds(1799)));
    EXPECT_FALSE(check_session_grant(grants, "o/device", "fp-poll", t0 + std::chrono::seconds(1800)));
    EXPECT_TRUE(grants.per_use.empty()) << "an expired entry is dropped with its empty list";

    record_per_use_grant(grants, "work/api-key", "fp", "get", t0);
    clamp_session_grant_mode(grants, configured(GrantMode::per_use));
    EXPECT_TRUE(grants.per_use.empty()) << "re-applying per_use forgets every grant";
}

TEST(SessionGrants, LimitsKeepFourPerCredentialAndSixteenInAll) {
    SessionGrants grants = new_session_grants("per_use");
    clamp_session_grant_mode(grants, configured(GrantMode::per_credential));
    // Recording does not depend on the effective mode, which is still per_use here because the
    // session asked for it.
    for (int i = 1; i <= 5; ++i)
        record_per_use_grant(grants, "a/one", "a" + std::to_string(i), "get");
    ASSERT_EQ(grants.per_use["a/one"].size(), 4u);
    EXPECT_EQ(grants.per_use["a/one"].front().fingerprint, "a2") << "the fifth drops the oldest";

    // 4 (a) + 4 (b) + 4 (c) + 3 (d) + 1 (e) = 16; a, b and c are longest, a's oldest is oldest.
    for (const char* ref : {"b/two", "c/three"})
        for (int i = 1; i <= 4; ++i)
            record_per_use_grant(grants, ref, std::string(ref) + std::to_string(i), "get");
    for (int i = 1; i <= 3; ++i)
        record_per_use_grant(grants, "d/four", "d" + std::to_string(i), "get");
    record_per_use_grant(grants, "e/five", "e1", "get");
    // This is the seventeenth entry, so a2 is dropped and a/one keeps a3 to a5.
    record_per_use_grant(grants, "f/six", "f1", "get");
    EXPECT_EQ(grants.per_use["a/one"].size(), 3u);
    EXPECT_EQ(grants.per_use["a/one"].front().fingerprint, "a3");
    EXPECT_EQ(grants.per_use["b/two"].size(), 4u);
    // Again one too many, but a/one is down to three. b/two and c/three now tie at four, and b/two
    // loses an entry because its oldest was recorded first.
    record_per_use_grant(grants, "f/six", "f2", "get");
    EXPECT_EQ(grants.per_use["b/two"].size(), 3u) << "then the next longest, oldest first";
    std::size_t total = 0;
    for (const auto& [ref, list] : grants.per_use)
        total += list.size();
    // Each record beyond the limit drops just one entry, so the total stays at 16.
    EXPECT_EQ(total, 16u);
}

// The timestamp is fixed so that whole fingerprints can be compared as text. The kind is left
// unset and shows up as "static".
ct::vault::CredentialRecord sample_record() {
    ct::vault::CredentialRecord record;
    record.updated_at = "2026-01-02T03:04:05.000Z";
    record.attributes = {{"account", "me"}};
    return record;
}

TEST(Fingerprint, BindsOperationParametersAndStoredStateButNotThePurpose) {
    const auto record = sample_record();
    const std::string fp =
        attach_request_context(record, "get", ct::test::parsed(R"({"type":"work","name":"api-key","purpose":"x"})"));
    // The fingerprint is compact JSON with sorted keys, not a hash. The stored state is added to
    // the parameters under __corsanth_context, fields that are not set appear as null, and purpose
    // is removed.
    EXPECT_EQ(fp, R"({"op":"get","params":{"__corsanth_context":{"attributes":{"account":"me"},"config":null,)"
                  R"("generation":null,"http":null,"kind":"static","updated_at":"2026-01-02T03:04:05.000Z"},)"
                  R"("name":"api-key","type":"work"}})");
    // Neither the order of the parameters nor a different purpose changes the result, so rewording
    // the reason does not call for a new approval.
    EXPECT_EQ(attach_request_context(record, "get", ct::test::parsed(R"({"name":"api-key","purpose":"other","type":"work"})")),
              fp);
    // A context sent by the caller is replaced by the one built from the record, so parameters
    // can't misstate the stored state.
    EXPECT_EQ(attach_request_context(record, "get",
                                     ct::test::parsed(R"({"name":"api-key","type":"work","__corsanth_context":{"forged":1}})")),
              fp);
    EXPECT_NE(attach_request_context(record, "totp", ct::test::parsed(R"({"type":"work","name":"api-key"})")), fp);

    auto edited = sample_record();
    // An edit one second later gives another fingerprint, so a per_use grant recorded before the
    // edit no longer matches.
    edited.updated_at = "2026-01-02T03:04:06.000Z";
    EXPECT_NE(attach_request_context(edited, "get", ct::test::parsed(R"({"type":"work","name":"api-key"})")), fp);

    auto proxied = sample_record();
    proxied.kind = ct::vault::Kind::oauth2;
    proxied.generation = "abc";
    proxied.config = ct::base::json::JsonBox(ct::test::parsed(R"({"z":1,"a":2})"));
    proxied.http.emplace().allowed_hosts = {"api.example.com"};
    // Null parameters are accepted, and the context is still added. The stored config is written
    // with sorted keys too, so its original order has no effect.
    const std::string full = attach_request_context(proxied, "httpRequest", ct::test::parsed("null"));
    EXPECT_NE(full.find(R"("config":{"a":2,"z":1})"), std::string::npos) << full;
    EXPECT_NE(full.find(R"("http":{"allowed_hosts":["api.example.com"],"proxy_only":false})"), std::string::npos)
        << full;
    EXPECT_NE(full.find(R"("kind":"oauth2")"), std::string::npos);
    EXPECT_NE(full.find(R"("generation":"abc")"), std::string::npos);
}

TEST(GrantStatus, ShowsTheSettingsTheRememberedWindowAndTheSession) {
    const double now = 1734420000000.0;
    const auto status = [&](const Settings& s, const std::optional<GrantSnapshot>& snap = std::nullopt) {
        return to_std(write_compact(build_grant_status(s, snap, now)));
    };
    EXPECT_EQ(status(configured(GrantMode::remember, 0, kRememberForever)),
              R"({"grant_mode":"remember","remember_hours":0.0,"remembered_until":"forever","session":null})");
    // now is 07:20 UTC on that day, and 3,600,000 ms later gives 08:20.
    EXPECT_EQ(
        status(configured(GrantMode::remember, 8, now + 3600000)),
        R"({"grant_mode":"remember","remember_hours":8.0,"remembered_until":"2024-12-17T08:20:00.000Z","session":null})");
    // An end stored from an earlier remember setting is not shown under another mode, where it has
    // no effect.
    EXPECT_EQ(status(configured(GrantMode::per_session, 0, kRememberForever)),
              R"({"grant_mode":"per_session","remember_hours":0.0,"remembered_until":null,"session":null})");
    EXPECT_EQ(status(configured(GrantMode::remember, 8, now)),
              R"({"grant_mode":"remember","remember_hours":8.0,"remembered_until":null,"session":null})")
        << "a window ending now is closed";
    // JSON has no NaN, so the hours are written as null. 4e13 ms after 1970 falls in the fourth
    // millennium, and the end is then given as null instead of a wrong date.
    EXPECT_EQ(status(configured(GrantMode::remember, NAN, 4e13)),
              R"({"grant_mode":"remember","remember_hours":null,"remembered_until":null,"session":null})")
        << "beyond the calendar the clock can hold";

    // The session has not been clamped yet: its unset mode is reported as per_credential, although
    // remember was requested. Granted names are listed in sorted order, whatever order they were
    // added in.
    SessionGrants grants = new_session_grants("remember");
    grants.granted = {"b/x", "a/y"};
    EXPECT_EQ(
        status(default_settings(), snapshot_session_grants(grants)),
        R"({"grant_mode":"per_credential","remember_hours":8.0,"remembered_until":null,"session":)"
        R"({"effective_mode":"per_credential","granted":["a/y","b/x"],"grants_all":false,"requested_mode":"remember"}})");
    clamp_session_grant_mode(grants, configured(GrantMode::per_session));
    // Clearing the request after the clamp affects only requested_mode, because the snapshot
    // reports the effective mode already worked out. The names granted earlier survive the move to
    // per_session.
    grants.requested.reset();
    EXPECT_EQ(status(configured(GrantMode::per_session), snapshot_session_grants(grants)),
              R"({"grant_mode":"per_session","remember_hours":8.0,"remembered_until":null,"session":)"
              R"({"effective_mode":"per_session","granted":["a/y","b/x"],"grants_all":true,"requested_mode":null}})");
}

}  // namespace
}  // namespace ct::core
