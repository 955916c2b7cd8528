/*
 * Sends settings requests through the dispatcher against a temporary vault folder, then checks the
 * reply, the stored settings, the session's effective mode and what the owner was asked. A test
 * puts settings in place with configure, may derive session grants from them with start_session,
 * sends JSON with run and reads the result back with stored. The scripted owner keeps two records:
 * a request with session grants lands in reasons, one without them in confirmations. Those
 * records, the grants and the stored file last through a whole test, so a later step starts from
 * what the earlier ones left and clears a record before counting it again.
 */
#include "ct-core/settings_op.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core_fixture.hpp"
#include "ct-core/auth_gate.hpp"
#include "ct-core/params.hpp"
#include "ct-core/session_grants.hpp"
#include "scripted_agent.hpp"

namespace ct::core {
namespace {

using namespace testing;

// In milliseconds, the unit of now_unix_ms and remember_until, so 24 * kHour is 86,400,000.
constexpr double kHour = 3'600'000;

class SettingsOp : public VaultTest {
  protected:
    // Passing null grants moves the owner's question from the unlock route to a plain
    // confirmation. The abandoned callback reads closed when it is called, so a value set while
    // the owner is being asked is seen by the same request.
    DispatchResult run(std::string_view params, bool with_session = true) {
        DispatchContext context{
            .grants = with_session ? &grants : nullptr, .vault = vault, .client = client, .agent = owner,
            .abandoned = [this] { return closed; }};
        return run_task(dispatch_request(context, DispatchOp::settings, base::json::JsonBox(json(params))));
    }

    // A success becomes text starting with "(ok) ", so a test that expects an error message fails
    // with the reply in view instead of reading an error that is not there.
    static std::string error_text(const DispatchResult& result) {
        return result.ok() ? "(ok) " + compact(result->get()) : result.error().message;
    }

    // Writes straight to the store, asking nobody and leaving grants alone, so a running session
    // keeps its old mode. The freshly loaded settings serve as the expected value, which makes the
    // compare inside update_settings succeed whatever was stored before.
    void configure(const Settings& settings) {
        ASSERT_TRUE(*update_settings(tmp.path(), load_settings(tmp.path()), settings));
    }
    Settings stored() const { return load_settings(tmp.path()); }

    // The session as it would be after its start under the current settings.
    void start_session(std::optional<std::string_view> requested = std::nullopt) {
        grants = new_session_grants(requested);
        // Clamping reads the stored settings, so configure has to come first: with per_use stored,
        // the session starts at per_use.
        clamp_session_grant_mode(grants, stored());
    }

    // Covers both routes, so it holds for requests with and without session grants. Neither list
    // empties by itself.
    bool asked() const { return !owner.reasons.empty() || !owner.confirmations.empty(); }

    ScriptedOwner owner;
    bool closed = false;  // the session has let go of the request
    ipc::ClientContext client{.session = "s-1"};
    SessionGrants grants = new_session_grants(std::nullopt);
};

TEST_F(SettingsOp, RememberHoursAreCheckedAgainstTheirRange) {
    // Just above the upper end, just below the lower end, and far outside in exponent form. The
    // upper end itself, 8760, is accepted further down.
    for (std::string_view bad : {"8760.5", "-0.5", "1e9"}) {
        EXPECT_EQ(error_text(run(R"({"remember_hours":)" + std::string(bad) + "}")),
                  "remember_hours must be between 0 and 8760 (0 = forever)")
            << bad;
    }
    EXPECT_EQ(error_text(run(R"({"grant_mode":"All hours"})")),
              "grant_mode must be one of per_use / per_credential / per_session / remember");
    // Neither the bad hours nor the bad mode above wrote anything.
    EXPECT_EQ(stored(), default_settings());
    const auto accepted = run(R"({"remember_hours":8760})");
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    EXPECT_EQ(stored(), (Settings{GrantMode::per_credential, 8760, std::nullopt}));
    EXPECT_EQ(accepted->get()["note"], json(R"("In effect now, including this session")"));
    EXPECT_FALSE(asked()) << "a longer window outside remember loosens nothing";
    // With both members ignored nothing is left to change, so the request succeeds and the 8760
    // from the step before stays stored.
    EXPECT_TRUE(run(R"({"remember_hours":"24","grant_mode":7})").ok()) << "other types count as absent";
    EXPECT_EQ(stored(), (Settings{GrantMode::per_credential, 8760, std::nullopt}));
}

TEST_F(SettingsOp, LooseningAsksTheOwnerAndTighteningDoesNot) {
    configure(Settings{GrantMode::per_use, 8, std::nullopt});
    start_session();
    const auto loosened = run(R"({"grant_mode":"per_credential"})");
    ASSERT_TRUE(loosened.ok()) << loosened.error().message;
    ASSERT_EQ(owner.reasons.size(), 1u);
    EXPECT_EQ(owner.reasons[0], "change credential approvals\nApprove each credential for this session");
    EXPECT_EQ(grants.effective, GrantMode::per_credential) << "the session's own change applies to it at once";

    // configure does not touch the session, which still holds per_credential from the step above.
    // The request below therefore has to lower both the stored mode and the session's.
    configure(Settings{GrantMode::per_session, 8, std::nullopt});
    owner.reasons.clear();
    EXPECT_TRUE(run(R"({"grant_mode":"per_use"})").ok());
    EXPECT_FALSE(asked());
    EXPECT_EQ(stored().grant_mode, GrantMode::per_use);
    EXPECT_EQ(grants.effective, GrantMode::per_use);

    owner.reasons.clear();
    // The word "all" is taken as per_session. Stored is per_use at this point, so this loosens and
    // needs a confirmation.
    EXPECT_TRUE(run(R"({"grant_mode":"all"})", false).ok());
    ASSERT_EQ(owner.confirmations.size(), 1u) << "without session state: a confirmation";
    EXPECT_EQ(owner.confirmations[0].first,
              "change credential approvals\nAllow all credentials for this session; unlock each new session");
    EXPECT_EQ(owner.confirmations[0].second, "Allow Change");
    EXPECT_TRUE(owner.reasons.empty());
    EXPECT_EQ(stored().grant_mode, GrantMode::per_session);

    i18n::set_language("zh");
    const auto chinese = run(R"({"grant_mode":"remember"})", false);
    ASSERT_TRUE(chinese.ok());
    // The list still holds the confirmation from the previous step, so the newest one is taken
    // from its end.
    EXPECT_EQ(owner.confirmations.back().second, "允许修改");
    EXPECT_EQ(chinese->get()["note"], json(R"("已生效（包括当前会话）")"));
}

TEST_F(SettingsOp, RememberWindowsOpenOnConfirmationAndShrinkWithoutOne) {
    configure(Settings{GrantMode::per_credential, 8, std::nullopt});
    // Taken before the request, so the window's end must lie between this time plus 24 h and the
    // time after the call plus 24 h. That brackets the result without a fake clock.
    const double before = now_unix_ms();
    ASSERT_TRUE(run(R"({"grant_mode":"remember","remember_hours":24})").ok());
    Settings now_stored = stored();
    ASSERT_TRUE(now_stored.remember_until.has_value());
    EXPECT_GE(*now_stored.remember_until, before + 24 * kHour);
    EXPECT_LE(*now_stored.remember_until, now_unix_ms() + 24 * kHour);

    owner.reasons.clear();
    // Only the hours are sent: the mode stays remember and the open window is cut to end 8 h from
    // now.
    const auto shorter = run(R"({"remember_hours":8})");
    ASSERT_TRUE(shorter.ok());
    EXPECT_FALSE(asked()) << "24 h to 8 h asks nothing";
    now_stored = stored();
    ASSERT_TRUE(now_stored.remember_until.has_value());
    EXPECT_LE(*now_stored.remember_until, now_unix_ms() + 8 * kHour);
    // The lower bound leaves 0.1 h, six minutes, for a slow run, and still tells a window of 8 h
    // from one that was cut too far.
    EXPECT_GT(*now_stored.remember_until, now_unix_ms() + 7.9 * kHour);

    // This window ends one hour after before, well ahead of now + 8 h, so the new length must not
    // push its end back.
    configure(Settings{GrantMode::remember, 24, before + kHour});
    ASSERT_TRUE(run(R"({"remember_hours":8})").ok());
    EXPECT_EQ(stored().remember_until, before + kHour) << "the lesser of its end and now + 8 h";

    // The end already lies an hour in the past, and shortening must not turn it into a fresh
    // window of 8 h.
    configure(Settings{GrantMode::remember, 24, before - kHour});
    ASSERT_TRUE(run(R"({"remember_hours":8})").ok());
    EXPECT_EQ(stored().remember_until, std::nullopt) << "a closed window is not reopened";

    // Zero is the smallest number but means forever, so 0 after 8 counts as looser, just as 48
    // does.
    for (std::string_view looser : {R"({"remember_hours":48})", R"({"remember_hours":0})"}) {
        configure(Settings{GrantMode::remember, 8, std::nullopt});
        owner.reasons.clear();
        ASSERT_TRUE(run(looser).ok());
        EXPECT_EQ(owner.reasons.size(), 1u) << looser;
    }
    // Left by the last turn of the loop: zero hours are stored together with the unlimited end.
    EXPECT_EQ(stored(), (Settings{GrantMode::remember, 0, kRememberForever}));
    EXPECT_EQ(owner.reasons[0],
              "change credential approvals\nRemember all credential approvals (forever); unlock each new session");
    owner.reasons.clear();
    // The reverse of the zero case: 4 is the greater number but the shorter window.
    ASSERT_TRUE(run(R"({"remember_hours":4})").ok());
    EXPECT_FALSE(asked()) << "from an unlimited window every length is shorter";
    EXPECT_LE(*stored().remember_until, now_unix_ms() + 4 * kHour);
}

TEST_F(SettingsOp, ARefusalOrAMissingAgentChangesNothing) {
    configure(Settings{GrantMode::per_use, 8, std::nullopt});
    start_session();
    // Refuses on both routes. Assigning a new owner also empties its records.
    owner = ScriptedOwner::denying();
    EXPECT_EQ(error_text(run(R"({"grant_mode":"remember"})")), "The user denied this change");
    EXPECT_EQ(error_text(run(R"({"grant_mode":"remember"})", false)), "The user denied this change");
    EXPECT_EQ(stored().grant_mode, GrantMode::per_use);
    EXPECT_EQ(grants.effective, GrantMode::per_use);
    // This owner would agree, but the gate still counts the refusals just given and turns the
    // request down itself. Only the start of the message is compared.
    owner = ScriptedOwner{};
    EXPECT_EQ(error_text(run(R"({"grant_mode":"remember"})")).rfind("The user denied this change", 0), 0u)
        << "a refusal by the unlock gate reads the same";

    // An owner who could not be asked has refused nothing: the failure says what happened.
    const auto unshown =
        ct::base::Error::with_code("owner_dialog_unavailable", "The owner's Corsanth dialog could not be shown");
    owner = ScriptedOwner{};
    // Both answers are set because the request with a session takes the first and the one without
    // takes the second.
    owner.authenticate_answer = unshown;
    owner.confirm_answer = unshown;
    // Without this the gate would refuse before the owner is asked, and the dialog's own error
    // would not show.
    clear_auth_failure(tmp.path());  // the gate's refusal window of the failures above
    EXPECT_EQ(error_text(run(R"({"grant_mode":"remember"})")), "The owner's Corsanth dialog could not be shown");
    EXPECT_EQ(error_text(run(R"({"grant_mode":"remember"})", false)), "The owner's Corsanth dialog could not be shown");
    EXPECT_EQ(stored().grant_mode, GrantMode::per_use);
}

TEST_F(SettingsOp, AnApprovalThatArrivesAfterTheSessionLeftChangesNothing) {
    configure(Settings{GrantMode::per_use, 8, std::nullopt});
    start_session();
    // Closes the request between the question and the write, so the operation has to check for
    // abandonment after the answer has come in, not just at its start.
    owner.while_asked = [&] { closed = true; };
    for (bool with_session : {true, false}) {
        const auto late = run(R"({"grant_mode":"remember","remember_hours":0})", with_session);
        ASSERT_FALSE(late.ok());
        EXPECT_EQ(late.error().code, std::string(kAbandonedCode));
        EXPECT_EQ(stored(), (Settings{GrantMode::per_use, 8, std::nullopt}));
        EXPECT_EQ(grants.effective, GrantMode::per_use);
        // Reopened so that the second turn also gets as far as its question. The counts below show
        // that each route asked once.
        closed = false;
    }
    EXPECT_EQ(owner.reasons.size(), 1u);
    EXPECT_EQ(owner.confirmations.size(), 1u);
}

TEST_F(SettingsOp, AConcurrentChangeFailsAndTightensTheSession) {
    configure(Settings{GrantMode::per_credential, 8, std::nullopt});
    start_session();
    // The store changes while the owner is deciding, so the value the operation compares against
    // is stale when it writes, and the compare fails.
    owner.while_asked = [&] { configure(Settings{GrantMode::per_use, 8, std::nullopt}); };
    EXPECT_EQ(error_text(run(R"({"grant_mode":"per_session"})")),
              "Authorization settings changed during the operation; please retry");
    EXPECT_EQ(stored().grant_mode, GrantMode::per_use);
    // The request failed, yet the session drops from per_credential to per_use, because the stored
    // mode is now the stricter of the two.
    EXPECT_EQ(grants.effective, GrantMode::per_use);

    owner.while_asked = [&] { configure(Settings{GrantMode::remember, 8, std::nullopt}); };
    // Put back by hand, as the first half lowered it; otherwise the last check could not tell an
    // untouched session from a raised one.
    grants.effective = GrantMode::per_credential;
    EXPECT_EQ(error_text(run(R"({"grant_mode":"per_session"})")),
              "Authorization settings changed during the operation; please retry");
    EXPECT_EQ(grants.effective, GrantMode::per_credential) << "a looser change elsewhere leaves the session";
}

TEST_F(SettingsOp, ForgetClearsTheWindowAndReadingChangesNothing) {
    configure(Settings{GrantMode::remember, 0, kRememberForever});
    start_session();
    // Null members and the string "true" count as absent, which makes this a plain read: no note
    // in the reply and no change to the window.
    const auto read = run(R"({"grant_mode":null,"remember_hours":null,"forget":"true"})");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(compact(read->get()),
              R"({"grant_mode":"remember","remember_hours":0.0,"remembered_until":"forever","session":)"
              R"({"effective_mode":"remember","granted":[],"grants_all":true,"requested_mode":null}})");
    EXPECT_TRUE(is_quiet(DispatchOp::settings, json(R"({"grant_mode":null,"forget":false})")));

    // Forgetting takes the whole request: the per_use sent along with it is not applied, and the
    // stored mode and the session both stay at remember.
    const auto forgotten = run(R"({"forget":true,"grant_mode":"per_use"})");
    ASSERT_TRUE(forgotten.ok());
    EXPECT_EQ(compact(forgotten->get()),
              R"({"grant_mode":"remember","note":"Cleared the remembered authorization","remember_hours":0.0,)"
              R"("remembered_until":null,"session":{"effective_mode":"remember","granted":[],"grants_all":true,)"
              R"("requested_mode":null}})");
    EXPECT_EQ(stored(), (Settings{GrantMode::remember, 0, std::nullopt}));
    EXPECT_FALSE(asked());
}

TEST_F(SettingsOp, AWriteFailureIsAnInternalError) {
    // A directory under the lock file's name cannot be opened as a file for writing, so the update
    // fails. The change to per_use tightens the defaults, so no question comes before the write.
    std::filesystem::create_directory(tmp.path() / ".settings.lock");
    const std::string error = error_text(run(R"({"grant_mode":"per_use"})"));
    EXPECT_EQ(error.rfind("Internal error: ", 0), 0u) << error;
    i18n::set_language("zh");
    EXPECT_EQ(error_text(run(R"({"grant_mode":"per_use"})")).rfind("内部错误：", 0), 0u);
}

}  // namespace
}  // namespace ct::core
