/*
 * Runs the grant, session info and settings operations through dispatch_request against a real
 * vault, with a scripted owner in place of the approval dialog. A test picks a mode with
 * session_mode, which stores the settings and rebuilds the session's grants, then sends requests
 * with run and compares the text from outcome. The owner's list of reasons shows whether a dialog
 * was opened and what it said, so an empty list proves that a request was settled beforehand. Its
 * while_asked hook makes changes in the middle of a dialog, to test what is checked again after
 * the approval. Some tests also call require_session_grant directly, to see whether a grant lets a
 * later use through.
 */
#include "ct-core/grant_ops.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core_fixture.hpp"
#include "ct-core/session_grants.hpp"
#include "ct-core/settings.hpp"
#include "scripted_agent.hpp"

namespace ct::core {
namespace {

using namespace testing;
using vault::CredentialRecord;
using vault::Kind;

// A real vault with work/api-key, a session whose grants the test sets up, and the owner as
// the scripted agent answers.
class GrantOps : public VaultTest {
  protected:
    // The second credential, work/other, serves as the wrong target in a mismatched request and is
    // the one deleted during a dialog.
    void SetUp() override {
        VaultTest::SetUp();
        store("work", "api-key", "sk-secret");
        store("work", "other", "v2");
    }

    // Builds the context anew for each call, so a test can swap the owner, client, protection or
    // blocking step between requests. With with_session false the grants pointer is null, the case
    // of a caller without session state. The abandoned callback reads closed when it is called,
    // not when the context is built, so a session that leaves during the dialog is noticed.
    DispatchResult run(DispatchOp op, std::string_view params, bool with_session = true) {
        DispatchContext context{.grants = with_session ? &grants : nullptr,
                                .vault = vault,
                                .client = client,
                                .agent = owner,
                                .abandoned = [this] { return closed; },
                                .key_protection = protection,
                                .blocking = blocking};
        return run_task(dispatch_request(context, op, base::json::JsonBox(json(params))));
    }

    // Folds success and failure into one string, so a single comparison covers both; the "error: "
    // prefix keeps a failure from passing for an answer.
    static std::string outcome(const DispatchResult& result) {
        return result.ok() ? compact(result->get()) : "error: " + result.error().message;
    }

    // The update takes the settings it expects to find as well as the new ones, so the current
    // ones are loaded right before. The assertion needs the result to be true, meaning that the
    // write took place.
    void configure(const Settings& settings) {
        ASSERT_TRUE(*update_settings(tmp.path(), load_settings(tmp.path()), settings));
    }

    // Replaces the session's grants, so whatever an earlier part of the test had granted is gone.
    // The settings must be written before the clamp, which loads them again to work out the
    // effective mode. The requested mode is the session's own wish: remember in the settings with
    // per_use requested gives a per-use session.
    void session_mode(GrantMode configured, std::optional<std::string_view> requested = std::nullopt) {
        configure(Settings{configured, 8, std::nullopt});
        grants = new_session_grants(requested);
        clamp_session_grant_mode(grants, load_settings(tmp.path()));
    }

    // Reads the record at the time of the call, so a fingerprint taken after replace_value
    // describes the new state and not the one that was approved.
    std::string fingerprint(std::string_view op, std::string_view params) {
        return attach_request_context(record("work", "api-key"), op, json(params));
    }

    // Stores a new value over the credential: a new state of it.
    void replace_value(std::string_view type, std::string_view name, std::string_view value) {
        vault::CredentialWrite write;
        write.type = type;
        write.name = name;
        write.value = value;
        write.overwrite = true;
        ASSERT_TRUE(vault::set_credential(vault, write).ok());
    }

    // Writes a record of kind oauth2 with no secret in it, enough for tests that depend on the
    // kind alone. The timestamp and generation come from the store through the callback and have
    // to be copied into the record.
    void store_oauth2(std::string_view type, std::string_view name) {
        auto written = vault::store_credential(vault, std::string(type), std::string(name), "", false,
                                               [](const CredentialRecord*, const std::string& now, std::string gen) {
                                                   CredentialRecord r;
                                                   r.kind = Kind::oauth2;
                                                   r.updated_at = now;
                                                   r.generation = std::move(gen);
                                                   return r;
                                               });
        ASSERT_TRUE(written.ok()) << written.error().message;
    }

    ScriptedOwner owner;
    bool closed = false;  // the session has let go of the request
    ipc::ClientContext client{.session = "s-1"};
    SessionGrants grants = new_session_grants(std::nullopt);
    async::BlockingStep blocking;  // none: in place
    std::function<base::Result<Json>(const vault::Vault&)> protection = [](const vault::Vault&) {
        return base::Result<Json>(json(R"({"provider":"software_key"})"));
    };
};

TEST_F(GrantOps, AlreadyCoveredGrantsAnswerWithoutAsking) {
    // Per-session mode covers the credential with no entry in granted. The stray spaces in type
    // and name are trimmed, as the answer's "work/api-key" shows.
    session_mode(GrantMode::per_session);
    EXPECT_EQ(outcome(run(DispatchOp::grant, R"({"type":" work ","name":"api-key ","purpose":"p"})")),
              R"({"already":true,"granted":"work/api-key"})");
    session_mode(GrantMode::per_credential);
    // Lasting grants are keyed as "type/name"; putting the key in by hand stands for an earlier
    // approval.
    grants.granted.insert("work/api-key");
    EXPECT_EQ(outcome(run(DispatchOp::grant, R"({"type":"work","name":"api-key"})")),
              R"({"already":true,"granted":"work/api-key"})");
    EXPECT_EQ(outcome(run(DispatchOp::grant, R"({"type":"work","name":"missing"})", false)),
              R"({"already":true,"granted":"work/missing"})")
        << "without session state only the reference is checked";
    EXPECT_EQ(outcome(run(DispatchOp::grant, R"({"type":"work","name":"Bad Name"})", false))
                  .rfind("error: Invalid credential name", 0),
              0u);
    // With session state, a credential that is not covered is looked up, and a missing one fails
    // before the owner is asked.
    EXPECT_EQ(outcome(run(DispatchOp::grant, R"({"type":"work","name":"missing"})")),
              R"(error: Credential "work/missing" not found)");
    EXPECT_TRUE(owner.reasons.empty());
}

TEST_F(GrantOps, RequestsThatCannotBeApprovedAreRefusedBeforeAnyDialog) {
    // The settings say remember, but the session asked for the stricter per_use, and that is the
    // mode the refusals below follow.
    session_mode(GrantMode::remember, "per_use");
    store_oauth2("o", "device");
    struct Case {
        std::string params;
        std::string error;
    };
    // The rows follow the checks inward: operation and request object both present, a known
    // operation, the same credential inside and outside, a kind that fits, then the rules of the
    // operation itself. The last row has an unsupported method as well, yet the missing proxy
    // configuration is what gets reported.
    const Case cases[] = {
        {R"({"type":"work","name":"api-key"})", "A complete operation and request are required for per-use approval"},
        {R"({"type":"work","name":"api-key","operation":"get"})",
         "A complete operation and request are required for per-use approval"},
        {R"({"type":"work","name":"api-key","operation":"get","request":"x"})",
         "A complete operation and request are required for per-use approval"},
        {R"({"type":"work","name":"api-key","request":{"type":"work","name":"api-key"}})",
         "A complete operation and request are required for per-use approval"},
        {R"({"type":"work","name":"api-key","operation":"set","request":{"type":"work","name":"api-key"}})",
         "Invalid grant operation"},
        {R"({"type":"work","name":"api-key","operation":"get","request":{"type":"work","name":"other"}})",
         "Grant request credential mismatch"},
        {R"({"type":"work","name":"api-key","operation":"totp","request":{"type":"work","name":"api-key"}})",
         "This operation does not apply to this kind of credential"},
        {R"({"type":"o","name":"device","operation":"aws","request":{"type":"o","name":"device"}})",
         "This operation does not apply to this kind of credential"},
        {R"({"type":"work","name":"api-key","operation":"gatewayOpen","request":{"type":"work","name":"api-key"}})",
         "Reusable gateways are unavailable in per-use mode; use credential_http_request"},
        {R"({"type":"work","name":"api-key","operation":"httpRequest",
             "request":{"type":"work","name":"api-key","method":"TRACE","url":"https://a.example.com/"}})",
         "This credential has no proxy configuration; set the allowed hosts with credential_configure_http first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(outcome(run(DispatchOp::grant, c.params)), "error: " + c.error);
    }
    // The name inside the request is validated before it is compared with the outer one; otherwise
    // "x y" would be reported as a mismatch.
    const auto bad_name =
        run(DispatchOp::grant,
            R"({"type":"work","name":"api-key","operation":"get","request":{"type":"work","name":"x y"}})");
    ASSERT_FALSE(bad_name.ok());
    EXPECT_EQ(bad_name.error().message.rfind("Invalid credential name", 0), 0u);

    session_mode(GrantMode::per_credential);
    EXPECT_EQ(outcome(run(DispatchOp::grant, R"({"type":"work","name":"api-key","operation":"get"})")),
              "error: A complete operation and request are required for per-use approval")
        << "half a request fails in every mode";
    EXPECT_TRUE(owner.reasons.empty());
    // A refused request is not a failed authentication, so it must not leave the marker that makes
    // later requests wait.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "auth-failure"));
}

// Here the credential has a proxy configuration, so the checks reach the method and the URL. Both
// bad requests must fail with no dialog; only the valid one asks the owner.
TEST_F(GrantOps, ProxiedRequestsAreCheckedBeforeTheDialog) {
    vault::HttpConfig http;
    http.allowed_hosts = {"api.example.com"};
    http.inject = vault::InjectRule{vault::TextMap{{"Authorization", "Bearer {{value}}"}}, std::nullopt, std::nullopt};
    store("web", "key", "v", std::nullopt, http);
    session_mode(GrantMode::per_use);
    // The common front part of the three requests, without braces, so that each can add its own
    // inner request.
    const std::string request = R"("type":"web","name":"key","operation":"httpRequest")";
    EXPECT_EQ(outcome(run(
                  DispatchOp::grant,
                  "{" + request +
                      R"(,"request":{"type":"web","name":"key","method":"TRACE","url":"https://api.example.com/"}})")),
              "error: Unsupported method");
    // No method is given here, and the refusal is about the scheme, so leaving the method out is
    // not an error in itself.
    EXPECT_EQ(
        outcome(run(DispatchOp::grant,
                    "{" + request + R"(,"request":{"type":"web","name":"key","url":"http://api.example.com/"}})")),
        "error: Proxied calls only allow https");
    EXPECT_TRUE(owner.reasons.empty());
    EXPECT_EQ(outcome(run(DispatchOp::grant, "{" + request +
                                                 R"(,"request":{"type":"web","name":"key","method":"post",
                               "url":"https://api.example.com/v1","body":{"model":"m"}}})")),
              R"({"already":false,"granted":"web/key","single_use":true})");
    ASSERT_EQ(owner.reasons.size(), 1u);
    // The owner sees the normalized request: "post" becomes POST, the https scheme is dropped, and
    // the body is printed as compact JSON. The count before it shows that the two refused requests
    // added no dialog.
    EXPECT_EQ(owner.reasons[0], "use web/key once\nPOST api.example.com/v1\nbody {\"model\":\"m\"}");
}

TEST_F(GrantOps, AnApprovedPerUseGrantLetsOneMatchingUseThrough) {
    session_mode(GrantMode::remember, "per_use");
    const auto granted = run(DispatchOp::grant, R"({"type":"work","name":"api-key","purpose":"read it",
        "operation":"get","request":{"type":"work","name":"api-key","purpose":"read it"}})");
    EXPECT_EQ(outcome(granted), R"({"already":false,"granted":"work/api-key","single_use":true})");
    ASSERT_EQ(owner.reasons.size(), 1u);
    EXPECT_EQ(owner.reasons[0], "use work/api-key once\nRead plaintext credential (visible to AI)");
    // A single-use approval must not turn into a lasting grant, so the session-wide set stays
    // empty.
    EXPECT_TRUE(grants.granted.empty());

    const std::string_view use = R"({"type":"work","name":"api-key","purpose":"another purpose"})";
    // The first matching use consumes the grant, so the same call right after it must fail. The
    // purpose differs from the approved one, "read it", and still matches.
    EXPECT_TRUE(require_session_grant(grants, vault, DispatchOp::get, json(use)).ok()) << "the purpose plays no part";
    const auto second = require_session_grant(grants, vault, DispatchOp::get, json(use));
    ASSERT_FALSE(second.ok()) << "used up";
    EXPECT_EQ(second.error().message, "[GRANT_REQUIRED] work/api-key");

    ASSERT_TRUE(run(DispatchOp::grant, R"({"type":"work","name":"api-key",
        "operation":"get","request":{"type":"work","name":"api-key"}})")
                    .ok());
    // A second grant is approved and left unused, then the value is overwritten. The approval was
    // bound to the old state of the credential, so the fingerprint of the same request no longer
    // matches.
    replace_value("work", "api-key", "edited");
    EXPECT_FALSE(
        check_session_grant(grants, "work/api-key", fingerprint("get", R"({"type":"work","name":"api-key"})")));
}

TEST_F(GrantOps, TheRequestRoadReadsTheCredentialOnlyInPerUse) {
    session_mode(GrantMode::per_credential);
    // There is no credential work/gone in the vault. That the use is let through shows that this
    // mode compares only the key and leaves the vault unread.
    grants.granted.insert("work/gone");
    EXPECT_TRUE(require_session_grant(grants, vault, DispatchOp::get, json(R"({"type":"work","name":"gone"})")).ok());
    const auto missing =
        require_session_grant(grants, vault, DispatchOp::get, json(R"({"type":"work","name":"api-key"})"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "[GRANT_REQUIRED] work/api-key");
    // The reference is validated even though the vault is not read, so a malformed name gives its
    // own error and not GRANT_REQUIRED.
    const auto bad = require_session_grant(grants, vault, DispatchOp::get, json(R"({"type":"work","name":"A B"})"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message.rfind("Invalid credential name", 0), 0u);

    // A per-use check needs the record to compute the fingerprint, so the same missing credential
    // now fails as not found.
    session_mode(GrantMode::per_use);
    const auto unreadable =
        require_session_grant(grants, vault, DispatchOp::get, json(R"({"type":"work","name":"gone"})"));
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message, R"(Credential "work/gone" not found)");
}

TEST_F(GrantOps, ADevicePollGrantHoldsThirtyMinutes) {
    session_mode(GrantMode::per_use);
    store_oauth2("o", "device");
    EXPECT_EQ(outcome(run(DispatchOp::grant, R"({"type":"o","name":"device","operation":"oauthDevicePoll",
                                                 "request":{"type":"o","name":"device","device_code":"dc"}})")),
              R"({"already":false,"granted":"o/device","single_use":true})");
    EXPECT_EQ(owner.reasons.back(), "use o/device once\nComplete OAuth device sign-in");
    // Pending single-use grants are held in a list under the credential's key, each with an
    // optional expiry.
    const auto& list = grants.per_use.at("o/device");
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(list[0].expires.has_value());
    // Measured after the grant was made, so the remainder cannot exceed 30 minutes; the lower
    // bound of 29 leaves a minute for a slow test run.
    const auto left = *list[0].expires - GrantClock::now();
    EXPECT_GT(left, std::chrono::minutes(29));
    EXPECT_LE(left, std::chrono::minutes(30));
}

// In per-credential mode a grant needs neither operation nor request. The approval goes into the
// granted set and creates no single-use entry, and the dialog says "for this session" where a
// per-use one says "once".
TEST_F(GrantOps, ALastingGrantAddsTheCredentialToTheSession) {
    session_mode(GrantMode::per_credential);
    EXPECT_EQ(outcome(run(DispatchOp::grant, R"({"type":"work","name":"api-key"})")),
              R"({"already":false,"granted":"work/api-key","single_use":false})");
    EXPECT_EQ(owner.reasons.back(),
              "use work/api-key for this session\nCan read the plaintext credential (visible to AI)");
    EXPECT_TRUE(grants.granted.contains("work/api-key"));
    EXPECT_TRUE(grants.per_use.empty());
}

TEST_F(GrantOps, ARefusalIsTheGrantsFailureAndStartsTheGatesWindow) {
    session_mode(GrantMode::per_credential);
    owner = ScriptedOwner::denying();
    EXPECT_EQ(outcome(run(DispatchOp::grant, R"({"type":"work","name":"api-key"})")),
              "error: Corsanth Hello authentication failed (denied, canceled, or timed out)");
    // The failure is recorded as a file in the vault's directory, so it does not depend on the
    // session's own state.
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "auth-failure"));
    // This new owner would approve. Its empty list of reasons shows that the waiting period turned
    // the request away before any dialog.
    owner = ScriptedOwner{};
    const std::string again = outcome(run(DispatchOp::grant, R"({"type":"work","name":"api-key"})"));
    // Only the beginning is compared, because the remaining time varies from run to run.
    EXPECT_EQ(again.rfind("error: The last authentication failed; please try again in ", 0), 0u) << again;
    EXPECT_TRUE(owner.reasons.empty());
    EXPECT_TRUE(grants.granted.empty());
}

TEST_F(GrantOps, ChangesDuringTheDialogAreDetected) {
    session_mode(GrantMode::remember);
    // The settings on disk stay at remember while the session is clamped from a value made here,
    // which puts it in per_credential without storing that mode.
    grants = new_session_grants(std::nullopt);
    clamp_session_grant_mode(grants, Settings{GrantMode::per_credential, 8, std::nullopt});
    // The hook tightens the stored policy while the owner is being asked. The approval was given
    // under the old policy and must be dropped, but the session still takes over the stricter
    // mode.
    owner.while_asked = [&] { configure(Settings{GrantMode::per_use, 8, std::nullopt}); };
    EXPECT_EQ(outcome(run(DispatchOp::grant, R"({"type":"work","name":"api-key"})")),
              "error: Authorization policy changed during approval; please retry");
    EXPECT_EQ(grants.effective, GrantMode::per_use) << "the tightening stays";
    EXPECT_TRUE(grants.granted.empty());

    // Starts again from per_credential, since the part above left both the settings and the
    // session in per_use.
    session_mode(GrantMode::per_credential);
    // The credential still exists under the same name, but what the owner approved was its earlier
    // state, so the approval cannot carry over.
    owner.while_asked = [&] { replace_value("work", "api-key", "changed"); };
    EXPECT_EQ(outcome(run(DispatchOp::grant, R"({"type":"work","name":"api-key"})")),
              "error: Credential changed during approval; please authorize again");
    EXPECT_TRUE(grants.granted.empty());

    // A credential deleted during the dialog is reported as not found, not as changed.
    owner.while_asked = [&] { ASSERT_TRUE(vault::delete_credential(vault, "work", "other").ok()); };
    EXPECT_EQ(outcome(run(DispatchOp::grant, R"({"type":"work","name":"other"})")),
              R"(error: Credential "work/other" not found)");
}

TEST_F(GrantOps, AnApprovalThatArrivesAfterTheSessionLeftGrantsNothing) {
    session_mode(GrantMode::per_credential);
    // The owner does approve, but by then the session is gone. The answer is the abandoned code
    // and nothing is added to the grants.
    owner.while_asked = [&] { closed = true; };
    const auto late = run(DispatchOp::grant, R"({"type":"work","name":"api-key"})");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().code, std::string(kAbandonedCode));
    EXPECT_TRUE(grants.granted.empty());

    // closed is still true, so this request is dropped before the dialog; the count of one reason
    // comes from the first grant.
    session_mode(GrantMode::per_use);
    const auto per_use = run(DispatchOp::grant, R"({"type":"work","name":"api-key",
        "operation":"get","request":{"type":"work","name":"api-key"}})");
    ASSERT_FALSE(per_use.ok());
    EXPECT_TRUE(grants.per_use.empty());
    EXPECT_EQ(owner.reasons.size(), 1u) << "a session already gone asks nobody";
}

TEST_F(GrantOps, SessionInfoReportsSettingsSessionAndProtection) {
    configure(Settings{GrantMode::remember, 0, kRememberForever});
    // The session asks for per_session under a configured remember and is reported as
    // per_credential, with grants_all false. The report keeps the requested and the effective mode
    // apart so that both can be seen.
    grants = new_session_grants("per_session");
    client.agent_trust = "signed";
    EXPECT_EQ(
        outcome(run(DispatchOp::sessionInfo, "{}")),
        R"({"agent_trust":"signed","grant_mode":"remember","remember_hours":0.0,"remembered_until":"forever",)"
        R"("session":{"effective_mode":"per_credential","granted":[],"grants_all":false,"requested_mode":"per_session"},)"
        R"("vault_protection":{"provider":"software_key"}})");
    // The remembered period is still forever in the settings, but it is reported as null once the
    // mode is not remember. Without session state the session field is null, and an unset
    // agent_trust is left out altogether.
    configure(Settings{GrantMode::per_session, 0, kRememberForever});
    client.agent_trust.reset();
    EXPECT_EQ(outcome(run(DispatchOp::sessionInfo, "{}", false)),
              R"({"grant_mode":"per_session","remember_hours":0.0,"remembered_until":null,"session":null,)"
              R"("vault_protection":{"provider":"software_key"}})");
    // A failure to read the protection fails the whole report; there is no partial answer.
    protection = [](const vault::Vault&) { return base::Result<Json>(base::Error::other("cannot read the vault")); };
    EXPECT_EQ(outcome(run(DispatchOp::sessionInfo, "{}")), "error: cannot read the vault");
}

// Whether this thread runs a job of the session's blocking step.
thread_local bool tg_in_blocking_step = false;

// The remote store as a settings backend: where each of its reads and writes ran.
class SteppedSettings final : public SettingsBackend {
  public:
    base::Result<Settings> load() override {
        count();
        return held;
    }
    // Compare and swap: the write happens only if the caller's expected settings equal the held
    // ones. Otherwise it returns false and changes nothing, so a caller working from old settings
    // cannot overwrite newer ones.
    base::Result<bool> store(const Settings& expected, const Settings& next) override {
        count();
        if (!(expected == held))
            return false;
        held = next;
        return true;
    }
    // Sorts each access by the flag of the thread it runs on, so one made outside a blocking job
    // shows up in outside.
    void count() { ++(tg_in_blocking_step ? inside : outside); }

    Settings held{GrantMode::per_credential, 8, std::nullopt};
    int inside = 0;
    int outside = 0;
};

// Under remote approval the settings live in the remote store, read under its lock: the
// settings operation, the grant and the session report read them only on the blocking lane,
// never on the session's I/O thread.
TEST_F(GrantOps, TheSettingsAreReadAndWrittenOnlyThroughTheBlockingStep) {
    auto backend = std::make_shared<SteppedSettings>();
    auto installed = install_settings_backend(tmp.path(), backend);
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    // Runs the job at once on the calling thread, with the flag set only for that time. The flag
    // therefore marks exactly the code handed to the step, though no second thread is involved.
    blocking = [](const std::function<void()>& job, async::LaneWork) -> boost::asio::awaitable<bool> {
        tg_in_blocking_step = true;
        job();
        tg_in_blocking_step = false;
        co_return true;
    };
    grants = new_session_grants(std::nullopt);
    // Clamps from the held value directly, since loading the settings here would count as an
    // access outside the step.
    clamp_session_grant_mode(grants, backend->held);
    backend->inside = 0;

    struct Case {
        const char* label;
        DispatchOp op;
        const char* params;
        bool reads;  // whether the operation reads the settings on this road
    };
    // The rows share one session and one backend, so their order matters. The settings are
    // tightened to per_use and then loosened to per_session before the grant row, which names no
    // operation or request and would be refused in per-use mode.
    const Case cases[] = {
        {"settings read", DispatchOp::settings, "{}", true},
        {"settings tightened", DispatchOp::settings, R"({"grant_mode":"per_use"})", true},
        {"settings loosened", DispatchOp::settings, R"({"grant_mode":"per_session"})", true},
        {"grant", DispatchOp::grant, R"({"type":"work","name":"api-key"})", false},
        {"session info", DispatchOp::sessionInfo, "{}", true},
    };
    for (const Case& c : cases) {
        const int before = backend->inside;
        const auto result = run(c.op, c.params);
        EXPECT_TRUE(result.ok()) << c.label << ": " << outcome(result);
        // Only rows marked as reading must raise the inside count; the check on outside holds for
        // each row and covers everything since the backend was made.
        if (c.reads) {
            EXPECT_GT(backend->inside, before) << c.label;
        }
        EXPECT_EQ(backend->outside, 0) << c.label;
    }
    // The loosening was the last settings change, so its mode is what the backend must hold; this
    // shows that the writes reached it.
    EXPECT_EQ(backend->held.grant_mode, GrantMode::per_session);
}

}  // namespace
}  // namespace ct::core
