// The helper's side of an account recovery over the real relay queue, answered from a model of
// the relay's accounts: the request's checks, the new code kept before anything is sent and sent
// again after a lost answer, the answer's checks, and two first attempts at once.
#include "ct-remote/identity/recovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-remote/identity/crash_points.hpp"
#include "recovery_fixture.hpp"
#include "support/real_remote_runtime.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::RelayControlOp;

// Returns a list of its own, so a caller can compare it with a braced list of names in order.
std::vector<std::string> ops_of(const ct::test::ScriptedRelayJobs& relay) { return relay.ops(); }

// Runs the two steps that come before any exchange, parsing the intent and building the signed
// body, on their own. The relay job list is looked at once, on the last line, and so covers both
// steps and every row of the table.
TEST_F(AccountRecovery, RequestsAreCheckedInOrderBeforeTheVaultOrTheRelay) {
    ct::test::RelayRoad& road = *this;
    // 32 bytes make 256 bits, which unpadded base64url writes in 43 characters. The padded row and
    // the 33-byte row are both 44 characters long, so length alone cannot tell those two mistakes
    // apart.
    const std::string good_code = code_of_bytes(0x22);
    std::string code_of_31 = code_of_bytes(0x22, 31);
    // Each refused row spoils one member, except the last, which spoils two to fix the order: the
    // account's error wins over the relay's. The row of 43 plus signs has the length of a good
    // code, so it can fail only on its alphabet. The literals with U+0085 and U+00A0 are split
    // before the "1" because a hex escape takes in every hex digit after it and would swallow that
    // one too.
    const struct {
        const char* name;
        std::string account;
        std::string code;
        std::string url;
        const char* expected;
    } cases[] = {
        {"a good request", "acct-1", good_code, "https://relay.example", "ok"},
        {"32 bytes written with padding", "acct-1", good_code + "=", "https://relay.example/", "invalid_recovery"},
        {"31 bytes", "acct-1", code_of_31, "https://relay.example/", "invalid_recovery"},
        {"33 bytes", "acct-1", code_of_bytes(0x22, 33), "https://relay.example/", "invalid_recovery"},
        {"the standard alphabet", "acct-1", std::string(43, '+'), "https://relay.example/", "invalid_recovery"},
        {"an empty code", "acct-1", "", "https://relay.example/", "invalid_recovery"},
        {"256 printable bytes", std::string(256, 'a'), good_code, "https://relay.example/", "ok"},
        {"257 bytes", std::string(257, 'a'), good_code, "https://relay.example/", "invalid_recovery"},
        {"U+0085 in the account", "acct\xC2\x85" "1", good_code, "https://relay.example/", "invalid_recovery"},
        {"a tab in the account", "acct\t1", good_code, "https://relay.example/", "invalid_recovery"},
        {"an account not UTF-8", "acct\xFF", good_code, "https://relay.example/", "invalid_recovery"},
        {"an empty account", "", good_code, "https://relay.example/", "invalid_recovery"},
        {"U+00A0 in the account", "acct\xC2\xA0" "1", good_code, "https://relay.example/", "ok"},
        {"a relay on another port", "acct-1", good_code, "https://relay.example:8443/", "invalid_relay_url"},
        {"a relay with a path", "acct-1", good_code, "https://relay.example/v1", "invalid_relay_url"},
        {"a bad account before a bad relay", "", good_code, "ftp://relay.example/", "invalid_recovery"},
    };
    for (const auto& c : cases) {
        ct::records::AccountRecoverIntent intent;
        intent.account_id = c.account;
        intent.recovery_code = ct::base::SecretString(c.code);
        intent.relay_url = c.url;
        const auto parsed = parse_recovery_request(intent, road.context.io().get_executor(), road.queue);
        EXPECT_EQ(recovery_outcome(parsed), c.expected) << c.name;
        // The members exist only on success, so the refused rows stop at their code.
        if (parsed) {
            EXPECT_EQ(parsed->account_id, c.account) << c.name;
            EXPECT_EQ(parsed->recovery_code.view(), c.code) << c.name;
            // One expected text serves all accepted rows: the first row gives the URL without its
            // final slash and gets it back with one. The account and the code, in contrast, must
            // come through unchanged.
            EXPECT_EQ(parsed->link.url_text(), "https://relay.example/") << c.name;
            EXPECT_TRUE(parsed->runtime == boost::asio::any_io_executor(road.context.io().get_executor())) << c.name;
        }
    }

    // The signer must hold the record's identity key.
    auto key = new_software_identity_key().value().key;
    auto other = new_software_identity_key().value().key;
    const auto device = ct::test::relay_device(*key, "dev-1");
    // The device record was made from key, so signing with other must be refused even though other
    // is itself a valid identity key.
    EXPECT_EQ(recovery_outcome(build_recover_account_request("acct-1", ct::base::SecretString(good_code), device, other)), "wrong_sender");
    auto built = build_recover_account_request("acct-1", ct::base::SecretString(good_code), device, key);
    ASSERT_EQ(recovery_outcome(built), "ok");
    EXPECT_EQ(built->account_id, "acct-1");
    EXPECT_EQ(built->recovery_code.view(), good_code);
    EXPECT_TRUE(ct::records::same_value(built->device, device));
    EXPECT_EQ(ct::base::base64url_decode(built->nonce).value().size(), 32u);
    // The new code is drawn while the body is built and has the same 32-byte size that parsing
    // demands of a code, so it can serve as the old code of a later recovery.
    EXPECT_EQ(ct::base::base64url_decode(built->new_recovery_code.view()).value().size(), 32u);
    EXPECT_NE(built->new_recovery_code.view(), good_code);
    EXPECT_TRUE(recovery_proof_verifies(*built));
    // The body has exactly its six members.
    const Json body = ct::records::to_value(*built);
    EXPECT_EQ(body.size(), 6u);
    // Each build draws its own nonce and code.
    auto again = build_recover_account_request("acct-1", ct::base::SecretString(good_code), device, key);
    ASSERT_EQ(recovery_outcome(again), "ok");
    EXPECT_NE(again->nonce, built->nonce);
    EXPECT_NE(again->new_recovery_code.view(), built->new_recovery_code.view());
    EXPECT_TRUE(road.relay.jobs().empty());
}

// Three attempts share one vault and one relay model. The first loses its answer, the second
// repeats the recovery with the recorded code, and the third finds the work already done. Job and
// body counts are cumulative, so the later expectations include the earlier attempts.
TEST_F(AccountRecovery, TheNewCodeIsKeptBeforeTheFirstJobAndALostAnswerIsFollowedByTheSameCode) {
    // The first attempt's recovery never reaches the relay's model; each job sees the record.
    std::vector<bool> recorded_at_job;
    // Notes whether the vault already holds the prepared record at the moment the job reaches the
    // relay, then lets the model answer as usual. Looking only after the attempt would not show
    // which of the two came first.
    on_authenticate = [this, &recorded_at_job](const RelayControlJob& job) {
        recorded_at_job.push_back(prepared().has_value());
        return accounts.authenticate(job);
    };
    // The model is left out on purpose: it keeps the old code and the old account of the device,
    // so the second attempt can still prove itself with the old code.
    on_recover = [](const RelayControlJob&) { return std::string(R"({"kind":"failure","value":"relay_unreachable"})"); };
    auto asked = request();
    ASSERT_EQ(recovery_outcome(asked), "ok");
    EXPECT_EQ(recovery_outcome(recover(*asked)), "relay_unreachable");
    EXPECT_EQ(ops_of(relay), (std::vector<std::string>{"authenticate", "recover_account"}));
    // One authentication ran before the failure, hence one entry. A false here would mean that a
    // crash during the exchange could lose a code the relay had already accepted.
    EXPECT_EQ(recorded_at_job, std::vector<bool>{true});
    const auto stored = prepared();
    ASSERT_TRUE(stored.has_value());
    // The record ties the new code to one account, one relay and one device. A later attempt is
    // measured against these three before the code is used again.
    EXPECT_EQ(stored->size(), 4u);
    EXPECT_EQ(stored->at("account_id"), "acct-1");
    EXPECT_EQ(stored->at("relay_url"), "https://relay.example/");
    EXPECT_EQ(stored->at("device_id"), "dev-1");
    const std::string kept(ct::base::json::text_member(*stored, "recovery_code").value());

    on_recover = [this](const RelayControlJob& job) { return accounts.recover(job); };
    auto second = recover(*asked);
    ASSERT_EQ(recovery_outcome(second), "ok");
    EXPECT_EQ(second->account_id, "acct-1");
    EXPECT_EQ(second->device_id, "dev-1");
    EXPECT_EQ(second->recovery_code.view(), kept);
    // The first two entries belong to the lost attempt. The second attempt adds three:
    // authenticate, recover, and authenticate once more to see the device in its new account.
    EXPECT_EQ(ops_of(relay), (std::vector<std::string>{"authenticate", "recover_account", "authenticate",
                                                       "recover_account", "authenticate"}));
    const auto bodies = recovery_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // The lost request counts as a body too. Both must carry the same old and new codes, or a
    // relay that had taken the first request would end up with a code the helper does not know.
    for (const auto& body : bodies) {
        EXPECT_EQ(body.new_recovery_code.view(), kept);
        EXPECT_EQ(body.recovery_code.view(), old_code);
        EXPECT_TRUE(recovery_proof_verifies(body));
    }
    // Only the code is reused. The nonce is drawn again for each request, and the proof still
    // verifies over each body.
    EXPECT_NE(bodies[0].nonce, bodies[1].nonce);
    // The jobs themselves name no device; for a recovery the device travels in the body.
    for (const auto& job : relay.jobs())
        EXPECT_FALSE(job.device_id.has_value());
    EXPECT_EQ(accounts.code("acct-1"), kept);
    EXPECT_EQ(accounts.account_of("dev-1"), std::optional<std::string>("acct-1"));
    // Success does not remove or rewrite the record, and the third attempt below depends on that.
    EXPECT_EQ(prepared(), stored);

    // Once the relay holds the device in the account, no further recovery is sent.
    auto third = recover(*asked);
    ASSERT_EQ(recovery_outcome(third), "ok");
    // No recovery answer arrives this time, yet the caller still gets the code that was kept in
    // the vault.
    EXPECT_EQ(third->recovery_code.view(), kept);
    EXPECT_EQ(recovery_bodies().size(), 2u);
    // Two jobs from the first attempt, three from the second and a single authentication from the
    // third make six.
    EXPECT_EQ(relay.jobs().size(), 6u);
    EXPECT_EQ(prepared(), stored);
}

// Puts records into the vault by hand and lets an ordinary attempt meet them. A record for another
// account, relay or device gives recovery_in_progress; one that matches but has no usable code
// gives remote_metadata_unavailable. Neither kind may be replaced or lead to a job.
TEST_F(AccountRecovery, ARecordedRecoveryOfAnotherKindRefusesBeforeAnyJob) {
    // The code is taken as Json rather than text, so that a row can store a number or null in its
    // place.
    const auto record = [](std::string account, std::string url, std::string device, Json code) {
        Json value = Json::object();
        value["account_id"] = ct::base::json::text(account);
        value["relay_url"] = ct::base::json::text(url);
        value["device_id"] = ct::base::json::text(device);
        value["recovery_code"] = std::move(code);
        return value;
    };
    const std::string code = code_of_bytes(0x33);
    const std::string url(kRecoveryRelayUrl);
    Json number_account = record("acct-1", url, "dev-1", ct::base::json::text(code));
    number_account["account_id"] = 7;
    Json no_url = record("acct-1", url, "dev-1", ct::base::json::text(code));
    // A member that is absent is a different case from one of the wrong type, so both are tried.
    no_url.erase("relay_url");
    // The relay is compared as exact text: the same host without its slash counts as another
    // relay, because records are written with the slash. A stored null is still a record and must
    // not be read as a free place for a first attempt.
    const struct {
        const char* name;
        Json stored;
        const char* expected;
    } cases[] = {
        {"another relay", record("acct-1", "https://other.example/", "dev-1", ct::base::json::text(code)),
         "recovery_in_progress"},
        {"the relay without its slash", record("acct-1", "https://relay.example", "dev-1", ct::base::json::text(code)),
         "recovery_in_progress"},
        {"another account", record("acct-2", url, "dev-1", ct::base::json::text(code)), "recovery_in_progress"},
        {"another device", record("acct-1", url, "dev-2", ct::base::json::text(code)), "recovery_in_progress"},
        {"an account that is a number", number_account, "recovery_in_progress"},
        {"no relay", no_url, "recovery_in_progress"},
        {"null", Json(nullptr), "recovery_in_progress"},
        {"a padded code", record("acct-1", url, "dev-1", ct::base::json::text(code + "=")),
         "remote_metadata_unavailable"},
        {"a code of 31 bytes", record("acct-1", url, "dev-1", ct::base::json::text(code_of_bytes(0x33, 31))),
         "remote_metadata_unavailable"},
        {"a code that is a number", record("acct-1", url, "dev-1", Json(5)), "remote_metadata_unavailable"},
        {"no code", record("acct-1", url, "dev-1", Json(nullptr)), "remote_metadata_unavailable"},
    };
    auto asked = request();
    ASSERT_EQ(recovery_outcome(asked), "ok");
    for (const auto& c : cases) {
        // Every row gets a vault of its own, so the record of the row before cannot decide its
        // outcome.
        ct::vault::testing::TempDir dir;
        vault = ct::vault::testing::make_unlocked_vault(dir.path());
        record_prepared(c.stored);
        EXPECT_EQ(recovery_outcome(recover(*asked)), c.expected) << c.name;
        // The refused record must stay as it was. Overwriting it could drop the last copy of a
        // code that a relay has already taken for the other recovery.
        EXPECT_EQ(prepared(), std::optional<Json>(c.stored)) << c.name;
    }
    EXPECT_TRUE(relay.jobs().empty());
}

// Calls the answer check directly, without vault or relay. The first row is the accepted answer
// and each later row changes a single member of it, so a row that wrongly passes points at the
// comparison that is gone.
TEST_F(AccountRecovery, OnlyAnOkAnswerNamingThisAccountDeviceAndNewCodeIsTaken) {
    const ct::base::SecretString new_code(code_of_bytes(0x44));
    const auto answer = [](bool ok, std::string account, std::string device, std::string code) {
        ct::records::RecoverAccountResponse out;
        out.ok = ok;
        out.account_id = std::move(account);
        out.device_id = std::move(device);
        out.recovery_code = ct::base::SecretString(code);
        return out;
    };
    const std::string code(new_code.view());
    // The code must match in full: the row cut to 42 of its 43 characters is a true prefix and is
    // still refused, as is the empty code.
    const struct {
        const char* name;
        ct::records::RecoverAccountResponse answer;
        const char* expected;
    } cases[] = {
        {"a good answer", answer(true, "acct-1", "dev-1", code), "ok"},
        {"ok false", answer(false, "acct-1", "dev-1", code), "invalid_remote_response"},
        {"another device", answer(true, "acct-1", "dev-2", code), "invalid_remote_response"},
        {"another account", answer(true, "acct-2", "dev-1", code), "invalid_remote_response"},
        {"another code", answer(true, "acct-1", "dev-1", code_of_bytes(0x45)), "invalid_remote_response"},
        {"the code cut short", answer(true, "acct-1", "dev-1", code.substr(0, 42)), "invalid_remote_response"},
        {"no code", answer(true, "acct-1", "dev-1", ""), "invalid_remote_response"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recovery_outcome(check_recovery_answer(c.answer, "acct-1", "dev-1", new_code)), c.expected) << c.name;
}

// Three exchanges go wrong after the recovery was sent. The relay model, its job list and the
// hooks live on from block to block, so each block first resets the vault and the model and counts
// jobs from its own start.
TEST_F(AccountRecovery, TheAnswerCountsOnlyWhenTheSecondAuthenticationFindsTheDeviceInTheAccount) {
    auto asked = request();
    ASSERT_EQ(recovery_outcome(asked), "ok");
    // A new vault has no prepared record, which makes the next attempt a first one. The device and
    // the old code are put back as well, since the block before may have moved the device or had
    // the code replaced.
    const auto fresh_vault = [this](ct::vault::testing::TempDir& dir) {
        vault = ct::vault::testing::make_unlocked_vault(dir.path());
        accounts.place("dev-1", "unregistered:dev-1");
        accounts.set_code("acct-1", old_code);
    };
    // The relay lists the jobs of the whole test, so this cuts off those that were there before
    // the block began.
    const auto since = [this](std::size_t before) {
        const auto ops = relay.ops();
        return std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end());
    };

    // A good answer, but the relay then authenticates the device into another account.
    {
        ct::vault::testing::TempDir dir;
        fresh_vault(dir);
        on_recover = [this](const RelayControlJob& job) {
            // The order matters: the recovery puts the device into acct-1, and only then is it
            // moved to acct-9. The answer therefore looks right and the fault shows up in the
            // second authentication alone.
            auto answer = accounts.recover(job);
            accounts.place("dev-1", "acct-9");
            return answer;
        };
        const std::size_t before = relay.jobs().size();
        EXPECT_EQ(recovery_outcome(recover(*asked)), "identity_account_mismatch");
        EXPECT_EQ(since(before), (std::vector<std::string>{"authenticate", "recover_account", "authenticate"}));
        // The relay model took the new code before the mismatch was seen, so the record holding
        // that code has to outlive the error.
        EXPECT_TRUE(prepared().has_value());
    }

    // An answer that is not ok, although the relay then holds the device in the account: the
    // queue refuses it as a result of that recovery, and the relay client's next result, a
    // failure, ends the exchange with its code before any rebinding could follow.
    {
        ct::vault::testing::TempDir dir;
        fresh_vault(dir);
        int answers = 0;
        on_recover = [this, &answers](const RelayControlJob& job) {
            // The hook is asked again for the same job once its first answer has been refused, so
            // the counter tells the two calls apart.
            if (++answers > 1)
                return std::string(R"({"kind":"failure","value":"relay_unreachable"})");
            const auto& body = std::get<2>(job.command.params);
            // The device really is in the account here, so a second authentication would succeed.
            // Its absence from the job list shows that the refused answer was not followed up.
            accounts.place("dev-1", "acct-1");
            return RelayAccounts::recovered_text(false, "acct-1", "dev-1", std::string(body.new_recovery_code.view()));
        };
        const std::size_t before = relay.jobs().size();
        EXPECT_EQ(recovery_outcome(recover(*asked)), "relay_unreachable");
        EXPECT_EQ(since(before), (std::vector<std::string>{"authenticate", "recover_account"}));
        // One job, two completions: the first is turned away as an invalid result, the second is
        // accepted and carries the failure that the caller sees.
        EXPECT_EQ(relay.completions().back(), (std::vector<std::string>{"invalid_control_result", "ok"}));
        EXPECT_TRUE(prepared().has_value());
    }

    // A second authentication that fails ends the exchange with its code.
    {
        ct::vault::testing::TempDir dir;
        fresh_vault(dir);
        int authentications = 0;
        on_authenticate = [&](const RelayControlJob& job) {
            // The first authentication of the exchange goes to the model, and the second, which
            // follows the accepted recovery, gets the failure.
            return ++authentications == 2 ? std::string(R"({"kind":"failure","value":"rate_limited"})")
                                          : accounts.authenticate(job);
        };
        // Replaces the hook of the block above, which refers to a counter that no longer exists
        // and would not carry out the recovery.
        on_recover = [this](const RelayControlJob& job) { return accounts.recover(job); };
        EXPECT_EQ(recovery_outcome(recover(*asked)), "rate_limited");
    }
}

// Interleaves two attempts on one thread by running the second from inside the first, at the named
// point just before the record is written. The result is the same on every run, which two real
// threads could not promise.
TEST_F(AccountRecovery, OfTwoFirstAttemptsAtOnceOnlyOneRecordsItsCode) {
    auto asked = request();
    ASSERT_EQ(recovery_outcome(asked), "ok");
    // The second attempt reads the empty record after the first did and runs whole before the
    // first writes.
    ct::base::Result<RecoveredAccount> inner = ct::base::coded_error("not run");
    arm_crash_point("recovery.before_prepared_write", CrashAction::run_callback, [&] { inner = recover(*asked); });
    const auto outer = recover(*asked);
    // The outer attempt saw no record, but by the time it writes there is one. It has to give up
    // rather than replace the code that the inner attempt has already sent.
    EXPECT_EQ(recovery_outcome(outer), "remote_metadata_unavailable");
    // The inner result starts out as an error, so a callback that never ran fails here instead of
    // passing unnoticed.
    ASSERT_EQ(recovery_outcome(inner), "ok");
    const auto stored = prepared();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(ct::base::json::text_member(*stored, "recovery_code").value(), inner->recovery_code.view());
    EXPECT_EQ(accounts.code("acct-1"), inner->recovery_code.view());
    // One body in total means that the code drawn by the outer attempt never left the helper.
    EXPECT_EQ(recovery_bodies().size(), 1u);
}

// Takes the recovery one step further than the tests above: after the exchange with the relay, the
// helper's own state has to follow the device into the account. It looks at the vault identity,
// the database row and the runtime, first after the move, then after a repeat, then after a
// restart.
TEST_F(AccountRecovery, TheRecoveredAccountHoldsTheIdentityDirectoryRowAndTheNewRuntime) {
    HelperFolder& f = helper();
    auto asked = request();
    ASSERT_EQ(recovery_outcome(asked), "ok");
    ASSERT_EQ(recovery_outcome(require_unpaired_device(f.runtime())), "ok");
    // The last argument says whether the device is already bound to the account: false for this
    // first run, true for the repeat below.
    auto done = run_account_recovery(f.dir.path(), *asked, f.outcome.runtime, f.outcome.vault, false);
    ASSERT_EQ(recovery_outcome(done), "ok");
    EXPECT_EQ(done->recovered.account_id, "acct-1");
    EXPECT_EQ(done->recovered.device_id, f.device_id());
    EXPECT_EQ(done->recovered.recovery_code.view(), accounts.code("acct-1"));
    ASSERT_TRUE(done->runtime);
    // The account changes by way of a new runtime object; the one passed in is not the one handed
    // back.
    EXPECT_NE(done->runtime, f.outcome.runtime);
    EXPECT_EQ(done->runtime->account_id(), "acct-1");
    EXPECT_EQ(f.row_accounts(), std::vector<std::string>{"acct-1"});
    EXPECT_EQ(f.stored_account(ct::vault::kRemoteIdentityNamespace), "acct-1");
    // The rebinding entry reads null at the end, while the identity entry already names the new
    // account.
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteAccountRebindingNamespace), "null");
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "recover_account", "authenticate"}));

    // Already bound: the recorded recovery finishes at the relay and the runtime stays.
    auto again = run_account_recovery(f.dir.path(), *asked, done->runtime, f.outcome.vault, true);
    ASSERT_EQ(recovery_outcome(again), "ok");
    EXPECT_EQ(again->runtime, done->runtime);
    EXPECT_EQ(again->recovered.recovery_code.view(), done->recovered.recovery_code.view());
    // Three jobs from the first run and one authentication from the repeat: the relay already has
    // the device in the account, so no second recovery is sent.
    EXPECT_EQ(relay.jobs().size(), 4u);

    // A restart loads the recovered account.
    done.value().runtime.reset();
    // Both results point to the same runtime, so both have to let go of it before the restart.
    again.value().runtime.reset();
    // Clears the old outcome in a statement of its own. Assigning the new one directly would run
    // the bootstrap while the old runtime and vault were still held.
    f.outcome = BootstrapOutcome{};
    f.outcome = f.bootstrapped();
    EXPECT_EQ(f.runtime().account_id(), "acct-1");
}

// Makes three attempts fail in different ways and lets a fourth succeed, then searches everything
// they left behind for the codes and nonces they used. Stderr is captured across all four.
TEST_F(AccountRecovery, NoRecoveryCodeOrNonceReachesAnErrorTextALogLineOrAnAuditEntry) {
    HelperFolder& f = helper();
    // The old code is known from the start; the new code and the nonces are read from the sent
    // bodies afterwards.
    std::vector<std::string> secrets = {old_code};
    std::vector<std::string> errors;
    ::testing::internal::CaptureStderr();
    // A refused answer, a lost one, then the recovery that goes through.
    int answers = 0;
    on_recover = [&answers](const RelayControlJob& job) {
        if (++answers > 1)
            return std::string(R"({"kind":"failure","value":"relay_unreachable"})");
        const auto& body = std::get<2>(job.command.params);
        // Takes the device id from the request, because the helper folder has an identity of its
        // own and a fixed id might not match it.
        return RelayAccounts::recovered_text(false, body.account_id, body.device.device_id,
                                             std::string(body.new_recovery_code.view()));
    };
    auto asked = request();
    ASSERT_EQ(recovery_outcome(asked), "ok");
    auto refused = recover(*asked);
    ASSERT_FALSE(refused.ok());
    errors.push_back(refused.error().message + " " + refused.error().code.value_or(""));
    on_recover = [](const RelayControlJob&) { return std::string(R"({"kind":"failure","value":"relay_unreachable"})"); };
    auto lost = recover(*asked);
    ASSERT_FALSE(lost.ok());
    errors.push_back(lost.error().message + " " + lost.error().code.value_or(""));
    // The failed attempts left a record for acct-1, so asking for acct-2 is refused before a body
    // is sent. That adds a third kind of error text but no secret.
    auto elsewhere = request("acct-2");
    ASSERT_EQ(recovery_outcome(elsewhere), "ok");
    auto in_progress = recover(*elsewhere);
    ASSERT_FALSE(in_progress.ok());
    errors.push_back(in_progress.error().message);
    on_recover = [this](const RelayControlJob& job) { return accounts.recover(job); };
    ASSERT_EQ(recovery_outcome(require_unpaired_device(f.runtime())), "ok");
    auto done = run_account_recovery(f.dir.path(), *asked, f.outcome.runtime, f.outcome.vault, false);
    // The capture ends once the last recovery has run and before its result is asserted, so the
    // text spans every attempt.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(recovery_outcome(done), "ok");

    for (const auto& body : recovery_bodies()) {
        secrets.emplace_back(body.new_recovery_code.view());
        secrets.push_back(body.nonce);
    }
    // The old code plus a new code and a nonce from each of three bodies makes seven. The new code
    // is the same in all three, as the record is reused. The count guards the loop below, which
    // would prove little with an empty list.
    ASSERT_EQ(secrets.size(), 7u);
    std::string audit;
    for (const Json& entry : ct::test::real_audit_entries(*done->runtime))
        audit += RelayAccounts::to_text(entry);
    const std::string audit_log = f.file_text("audit.log");
    // The files are searched as raw bytes, so a secret stored as plain text in any column or page
    // would be found without knowing the layout.
    const std::string database = f.file_text(std::string(store::kStateFileName));
    for (const auto& secret : secrets) {
        for (const auto& error : errors)
            EXPECT_EQ(error.find(secret), std::string::npos) << error;
        EXPECT_EQ(logged.find(secret), std::string::npos);
        EXPECT_EQ(audit.find(secret), std::string::npos);
        EXPECT_EQ(audit_log.find(secret), std::string::npos);
        EXPECT_EQ(database.find(secret), std::string::npos);
    }
}

}  // namespace
}  // namespace ct::remote::testing
