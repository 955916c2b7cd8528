// Pairing end to end with a phone-like test device: the accept, both confirmations and the
// completion into the store and directory, every refusal ending the pairing, the joining
// side's paths, the expiry and the token wiped whenever a pairing is dropped.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-remote/pairing/sas.hpp"
#include "ct-remote/grants/grant_issue.hpp"
#include "pairing_fixture.hpp"
#include "support/in_memory_remote.hpp"

namespace ct::remote::store::testing {
namespace {

// Drives the pairing functions directly on the fixture's single slot. accepted() leaves it as the
// offering side sees it after an accept, joined() as the joining side sees it. A pairing completes
// only when both confirmation flags of the pending entry are set; which call sets which flag
// depends on the side.
class PairingFlow : public PairingTest {
  protected:
    ct::test::PairingTestDevice phone{"dev-phone"};
    std::vector<std::string> secrets;  // tokens and codes handed out

    // Offer, the phone's accept; the code the phone computed on its own.
    std::string accepted(ct::test::PairingTestDevice& device) {
        const std::string token = offer();
        EXPECT_EQ(pairing_code_of(record_pair_join(runtime, slot, device.accept(token))), "ok");
        // The token and the code are kept so that the refusal test can look for them in error
        // texts. The code goes in last because it is what the caller gets back.
        secrets.push_back(token);
        secrets.push_back(device.sas(token, own));
        return secrets.back();
    }

    // This helper joined `offering`'s offer (driven without a relay): the candidate is the
    // offering device, the code computed with it first.
    std::string joined(ct::test::PairingTestDevice& offering) {
        // emplace discards whatever pairing the slot held, so a test may call this again for
        // another device. It also bypasses the checks that record_pair_join makes on a candidate.
        PendingPairing& pending = slot.pending.emplace();
        const std::vector<std::uint8_t> token(16, 0x5a);
        pending.token = ct::base::SecretBuffer(std::span<const std::uint8_t>(token));
        pending.candidate = offering.record();
        // The second member marks the joining side; the refusal cases set it to false for an
        // offering side that uses a relay. Having a relay at all also means that an outcome is
        // kept when the pairing ends.
        pending.relay = RelayPairing{"pr-1", true};
        // The fixture's clock starts at 1000, so this leaves 600 seconds.
        pending.expires_at = 1600;
        pending.sas = compute_pairing_sas(token, offering.record(), own).value();
        return *pending.sas;
    }
};

TEST_F(PairingFlow, TheOfferingSideStoresTheDeviceOnceTheOwnerTypedTheCode) {
    const std::string sas = accepted(phone);
    auto status = pairing_status_json(runtime, slot);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->at("sas"), ct::base::json::text(sas));
    EXPECT_EQ(status->at("terminal_confirmed"), false);
    EXPECT_EQ(status->at("candidate"), phone.record_value());
    EXPECT_EQ(status->at("global_grants"), 0);

    // The phone's signed confirmation alone stores nothing.
    EXPECT_EQ(pairing_code_of(end_pairing_on_error(runtime, slot, apply_pair_confirm(runtime, slot, phone.confirm(sas)))),
              "ok");
    EXPECT_EQ(device_rows(), 0);
    // On the offering side the phone's confirmation sets peer_confirmed and the typed code
    // supplies the other half. With one flag set nothing is stored, and no waiter is woken.
    EXPECT_TRUE(slot.pending->peer_confirmed);
    EXPECT_EQ(woken, 0);

    EXPECT_EQ(pairing_code_of(end_pairing_on_error(runtime, slot, pair_confirm_op(runtime, slot, typed_code(sas)))),
              "ok");
    EXPECT_EQ(texts("SELECT id || ' ' || trust FROM devices"), std::vector<std::string>{"dev-phone verified_sas"});
    // The directory change is staged first and finished afterwards. The failure test further down
    // shows the other ending, where the staged change is aborted.
    EXPECT_EQ(directory.calls, (std::vector<std::string>{"stage acct-1 1", "finish"}));
    // The commit id is written to the store together with the device, so a later lookup can tell a
    // commit that went through from one that did not.
    EXPECT_TRUE(directory_commit_exists(store(), directory.last_commit_id).value());
    EXPECT_FALSE(directory_commit_exists(store(), "no-such-commit").value());
    EXPECT_EQ(chain_ops(), (std::vector<std::string>{"pair_started", "pair_completed"}));
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(slot.pending.has_value());
    EXPECT_TRUE(slot.last_outcome.is_null());  // no relay: no outcome kept
    EXPECT_EQ(number("SELECT COUNT(*) FROM remote_outbox"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM settings WHERE key LIKE 'global_excluded:%'"), 0);
}

TEST_F(PairingFlow, ExcludingGlobalGrantsStoresTheSettingAndSendsNothing) {
    int sent = 0;
    // Counts the requests instead of sending, which lets the test tell a device that was excluded
    // from one that was not.
    runtime.send_global_grants = [&](RemoteStore&, const ct::records::DeviceRecord&) -> Status {
        ++sent;
        return {};
    };
    const std::string sas = accepted(phone);
    // The exclusion arrives as an extra member of the phone's confirmation, but the setting is
    // written only when the typed code completes the pairing.
    ASSERT_EQ(pairing_code_of(apply_pair_confirm(runtime, slot, phone.confirm(sas, Json::object({{"exclude_global", true}})))),
              "ok");
    ASSERT_EQ(pairing_code_of(pair_confirm_op(runtime, slot, typed_code(sas))), "ok");
    EXPECT_EQ(text("SELECT value_json || ' ' || set_by FROM settings WHERE key='global_excluded:dev-phone'"),
              "true local");
    EXPECT_EQ(sent, 0);

    // Without the exclusion the sender is asked for the new device.
    ct::test::PairingTestDevice second("dev-second");
    // The slot can be used again at once because the completed pairing has left it empty.
    const std::string code = accepted(second);
    ASSERT_EQ(pairing_code_of(apply_pair_confirm(runtime, slot, second.confirm(code))), "ok");
    ASSERT_EQ(pairing_code_of(pair_confirm_op(runtime, slot, typed_code(code))), "ok");
    EXPECT_EQ(sent, 1);
}

// At time 1000 only g1 and g4 count. g4 shows that a grant is still active in the very second it
// expires, while g2, with 999, is already out.
TEST_F(PairingFlow, TheStatusCountsActiveGlobalGrantsForAnExecutingCandidate) {
    ct::test::PairingTestDevice executor("dev-exec", {.execute = true});
    exec("INSERT INTO issued_grants VALUES ('g1','*','global',NULL,'T1',NULL,'settings',1,NULL)");
    exec("INSERT INTO issued_grants VALUES ('g2','*','global',NULL,'T1',999,'settings',1,NULL)");    // expired
    exec("INSERT INTO issued_grants VALUES ('g3','dev-x','global',NULL,'T1',NULL,'settings',1,NULL)");  // not for all
    exec("INSERT INTO issued_grants VALUES ('g4','*','global',NULL,'T1',1000,'settings',1,NULL)");
    exec("INSERT INTO issued_grants VALUES ('g5','*','global',NULL,'T1',NULL,'settings',1,5)");  // revoked
    exec("INSERT INTO issued_grants VALUES ('g6','*','global',NULL,'T1',NULL,'settings',1,NULL)");
    // g6 has no revocation time in its own row, yet a row in the revocations table is enough to
    // leave it out of the count.
    exec("INSERT INTO issued_grant_revocations VALUES ('g6',1,NULL)");  // being revoked
    EXPECT_EQ(count_active_global_grants(store(), 1000).value(), 2U);

    const std::string token = offer();
    auto accept = executor.accept(token);
    // The announced number is far above what is accepted: 250000 counts as 100000, and the two
    // active grants of this helper bring the shown total to 100002.
    accept.extra_fields["global_grants"] = 250000;
    ASSERT_EQ(pairing_code_of(record_pair_join(runtime, slot, accept)), "ok");
    auto status = pairing_status_json(runtime, slot).value();
    EXPECT_EQ(status.at("global_grants"), 100002);  // the announced count and this helper's active ones
    EXPECT_FALSE(status.contains("active_global_grants"));
}

TEST_F(PairingFlow, EveryRefusalEndsThePairingWithItsAuditEntry) {
    struct Case {
        const char* name;
        // A step prepares the slot itself and returns the refusal still unhandled. The loop hands
        // that status to end_pairing_on_error, which drops the pairing and writes the audit entry.
        std::function<Status()> step;
        const char* code;
        const char* audit_op;
    };
    const std::vector<Case> cases = {
        {"owner types a wrong code",
         [this]() {
             const std::string sas = this->accepted(this->phone);
             // The fixed wrong code is swapped for 000001 when the real code happens to be 000000,
             // so the typed one is sure to differ.
             return pair_confirm_op(this->runtime, this->slot, typed_code(sas == "000000" ? "000001" : "000000"));
         },
         "pair_sas_mismatch", "pair_sas_mismatch"},
        {"a replayed confirmation",
         [this]() {
             const auto confirmation = this->phone.confirm(this->accepted(this->phone));
             EXPECT_EQ(pairing_code_of(apply_pair_confirm(this->runtime, this->slot, confirmation)), "ok");
             // The first call has set peer_confirmed, and the same confirmation is refused the
             // second time even though its code and signature are right.
             return apply_pair_confirm(this->runtime, this->slot, confirmation);
         },
         "replay", "pair_rejected"},
        {"a second accept",
         [this]() {
             this->accepted(this->phone);
             ct::test::PairingTestDevice other("dev-other");
             // The second device uses the correct token, read back from the slot, so it is refused
             // because a candidate is already present and not for a token mismatch.
             std::string token = ct::base::base64url_encode(this->slot.pending->token.span());
             return record_pair_join(this->runtime, this->slot, other.accept(token));
         },
         "replay", "pair_rejected"},
        {"a wrong token",
         [this]() {
             this->offer();
             // Sixteen bytes have the right length and decode properly, so this reaches the token
             // comparison, unlike the next case, which fails in decoding.
             return record_pair_join(this->runtime, this->slot, this->phone.accept(ct::base::base64url_encode(
                                                             std::vector<std::uint8_t>(16, 7))));
         },
         "unknown_token", "pair_rejected"},
        {"a token that is no base64url",
         [this]() {
             this->offer();
             return record_pair_join(this->runtime, this->slot, this->phone.accept("!!"));
         },
         "invalid_encoding", "pair_rejected"},
        {"a joiner without a strong path",
         [this]() {
             // A joiner without a strong key is refused here because it cannot execute either; the
             // dev-exec case further down shows that one which can execute is accepted.
             ct::test::PairingTestDevice weak("dev-weak", {.strong = false});
             return record_pair_join(this->runtime, this->slot, weak.accept(this->offer()));
         },
         "strong_key_required", "pair_rejected"},
        {"a joiner with this device's id",
         [this]() {
             ct::test::PairingTestDevice twin("dev-own");
             return record_pair_join(this->runtime, this->slot, twin.accept(this->offer()));
         },
         "strong_key_required", "pair_rejected"},
        {"a relay confirmation naming another device",
         [this]() {
             const std::string sas = this->accepted(this->phone);
             // Once the offering side has a relay pairing, a confirmation must also carry the
             // sender's device record, and it must match the candidate. Here the code and the
             // signer are right and only that record differs.
             this->slot.pending->relay = RelayPairing{"pr-1", false};
             ct::test::PairingTestDevice other("dev-other");
             return apply_pair_confirm(this->runtime, this->slot,
                                       this->phone.confirm(sas, Json::object({{"device", other.record_value()}})));
         },
         "pair_key_mismatch", "pair_rejected"},
        {"a relay confirmation without its device",
         [this]() {
             const std::string sas = this->accepted(this->phone);
             this->slot.pending->relay = RelayPairing{"pr-1", false};
             return apply_pair_confirm(this->runtime, this->slot, this->phone.confirm(sas));
         },
         "pair_key_mismatch", "pair_rejected"},
        {"a confirmation before any accept",
         [this]() {
             this->offer();
             return apply_pair_confirm(this->runtime, this->slot, this->phone.confirm("123456"));
         },
         "pair_not_accepted", "pair_rejected"},
        {"a strong-key candidate before the code exists",
         [this]() {
             this->accepted(this->phone);
             // The candidate stays while the code is removed, so the missing code alone has to
             // cause the refusal.
             this->slot.pending->sas.reset();
             return apply_pair_confirm(this->runtime, this->slot, this->phone.confirm("123456"));
         },
         "pair_not_accepted", "pair_rejected"},
        {"a signed wrong code from the joiner",
         [this]() {
             const std::string sas = this->accepted(this->phone);
             return apply_pair_confirm(this->runtime, this->slot, this->phone.confirm(sas == "000000" ? "000001" : "000000"));
         },
         "pair_sas_mismatch", "pair_sas_mismatch"},
        {"an unsigned code from a joiner without a strong key",
         [this]() {
             ct::test::PairingTestDevice executor("dev-exec", {.strong = false, .execute = true});
             const std::string sas = this->accepted(executor);
             ct::records::PairConfirm unsigned_confirm;
             unsigned_confirm.sas = sas;
             EXPECT_EQ(pairing_code_of(apply_pair_confirm(this->runtime, this->slot, unsigned_confirm)), "ok");
             // The unsigned confirmation was accepted just before, as this device has no strong
             // key. The flag is cleared so that the next call is not refused as a replay and gets
             // as far as the signature.
             this->slot.pending->peer_confirmed = false;
             // A signature from a device that has no strong key cannot be checked against
             // anything, so its presence alone is refused.
             unsigned_confirm.sig = "AAAA";
             return apply_pair_confirm(this->runtime, this->slot, unsigned_confirm);
         },
         "strong_key_required", "pair_rejected"},
        // Last: the phone is known from here on.
        {"a known device",
         [this]() {
             // The device is stored directly, without a pairing. Making an offer still works, and
             // the refusal comes only when the known phone accepts it.
             EXPECT_EQ(pairing_code_of(insert_device(this->store(), this->phone.record(), "acct-1", 5)), "ok");
             return record_pair_join(this->runtime, this->slot, this->phone.accept(this->offer()));
         },
         "device_already_known", "pair_rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slot.drop();
        // Taken before the step runs, because the step may add entries of its own, such as
        // pair_started. The last entry is therefore the one that must belong to the refusal.
        const auto before = chain_ops().size();
        const Status outcome = end_pairing_on_error(runtime, slot, c.step());
        // end_pairing_on_error returns the step's own code after its clean-up, so the caller still
        // learns why the pairing ended.
        EXPECT_EQ(pairing_code_of(outcome), c.code);
        EXPECT_FALSE(slot.pending.has_value());
        const auto ops = chain_ops();
        ASSERT_GT(ops.size(), before);
        EXPECT_EQ(ops.back(), c.audit_op);
        EXPECT_EQ(chain_reasons().back(), c.code);
        // No error text carries a token or the code the devices show.
        if (!outcome.ok()) {
            // The list grows over the whole loop, so each message is also searched for the tokens
            // and codes of earlier cases.
            for (const std::string& secret : secrets)
                EXPECT_EQ(outcome.error().message.find(secret), std::string::npos);
        }
    }
    // The phone's row was inserted by the last case itself; none of the refused joiners may have
    // left one.
    EXPECT_EQ(number("SELECT COUNT(*) FROM devices WHERE id<>'dev-phone'"), 0);
}

// Device row, directory commit and audit entry share one transaction, so a failure at commit
// undoes all three. The confirmation flags live in the slot, outside that transaction, and stay
// set.
TEST_F(PairingFlow, AStoreFailureInsideCompletionRollsBackAndKeepsTheFlags) {
    const std::string sas = accepted(phone);
    ASSERT_EQ(pairing_code_of(apply_pair_confirm(runtime, slot, phone.confirm(sas))), "ok");
    metadata.failing = {"begin"};  // the vault refuses the checkpoint at commit
    EXPECT_NE(pairing_code_of(pair_confirm_op(runtime, slot, typed_code(sas))), "ok");
    EXPECT_EQ(device_rows(), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM directory_commits"), 0);
    // The pair_completed entry was rolled back with the rest, which leaves only the entry made by
    // the offer.
    EXPECT_EQ(chain_ops(), std::vector<std::string>{"pair_started"});
    ASSERT_TRUE(slot.pending.has_value());
    EXPECT_TRUE(slot.pending->terminal_confirmed);
    EXPECT_TRUE(slot.pending->peer_confirmed);
    // The change already staged in the directory has to be withdrawn as well, or it would describe
    // a device the store does not hold.
    EXPECT_EQ(directory.calls.back(), "abort");
    EXPECT_EQ(woken, 0);

    // With one confirmation completion changes nothing and succeeds.
    slot.pending->terminal_confirmed = false;
    // The vault works again at this point, so the unchanged store below is due to the missing flag
    // and not to another failure.
    metadata.failing.clear();
    EXPECT_EQ(pairing_code_of(complete_pairing(runtime, slot)), "ok");
    EXPECT_TRUE(slot.pending.has_value());
    EXPECT_EQ(device_rows(), 0);
}

TEST_F(PairingFlow, TheJoiningSideTakesTheOfferingDevicesConfirmationAndKeepsTheOutcome) {
    const std::string sas = joined(phone);
    ASSERT_EQ(pairing_code_of(apply_pair_confirm(runtime, slot,
                                                 phone.confirm(sas, Json::object({{"device", phone.record_value()}})))),
              "ok");
    // The flags swap their sources on the joining side: the offering device's message sets
    // terminal_confirmed, and the code typed here provides the remaining confirmation.
    EXPECT_TRUE(slot.pending->terminal_confirmed);
    EXPECT_FALSE(slot.pending->peer_confirmed);
    EXPECT_EQ(pairing_status_json(runtime, slot).value().at("terminal_confirmed"), true);
    ASSERT_EQ(pairing_code_of(pair_confirm_op(runtime, slot, typed_code(sas))), "ok");
    EXPECT_EQ(slot.last_outcome,
              Json::object({{"state", "completed"}, {"sas", ct::base::json::text(sas)}, {"device_id", "dev-phone"}}));
    // With no pairing pending, the status falls back to the kept outcome, so a caller who asks
    // late still sees the result.
    EXPECT_EQ(pairing_status_json(runtime, slot).value(), slot.last_outcome);
    EXPECT_EQ(device_rows(), 1);
}

// Both halves send a wrong code with the right device record. A candidate with a strong key signs
// its confirmation, and the mismatch shows up as digest_mismatch; without that key the codes are
// simply compared.
TEST_F(PairingFlow, OnTheJoiningSideAWrongCodeIsADigestMismatchOnlyWithAStrongKey) {
    std::string sas = joined(phone);
    const std::string wrong = sas == "000000" ? "000001" : "000000";
    EXPECT_EQ(pairing_code_of(end_pairing_on_error(
                  runtime, slot,
                  apply_pair_confirm(runtime, slot,
                                     phone.confirm(wrong, Json::object({{"device", phone.record_value()}}))))),
              "digest_mismatch");
    EXPECT_EQ(chain_ops().back(), "pair_rejected");
    EXPECT_EQ(slot.last_outcome, Json::object({{"state", "failed"}, {"error", "digest_mismatch"}}));

    ct::test::PairingTestDevice plain("dev-plain", {.strong = false});
    // The direct set-up matters here, since record_pair_join would refuse a device that has
    // neither a strong key nor the right to execute.
    sas = joined(plain);
    ct::records::PairConfirm unsigned_confirm;
    // wrong was chosen against the first code and could equal the new one by chance. It is either
    // 000000 or 000001, so 999999 differs from it in both cases.
    unsigned_confirm.sas = wrong == sas ? "999999" : wrong;
    unsigned_confirm.extra_fields["device"] = plain.record_value();
    EXPECT_EQ(pairing_code_of(end_pairing_on_error(runtime, slot, apply_pair_confirm(runtime, slot, unsigned_confirm))),
              "pair_sas_mismatch");
    EXPECT_EQ(chain_ops().back(), "pair_sas_mismatch");
}

TEST_F(PairingFlow, TheTimerPassEndsAnExpiredPairingAndRecordsTheOutcome) {
    joined(phone);
    bool changed = false;
    // The time is passed in and the fixture's clock stays at 1000. 1601 is the first second after
    // the expiry of 1600.
    EXPECT_EQ(pairing_code_of(expire_pairing(runtime, slot, 1601, changed)), "ok");
    EXPECT_TRUE(changed);
    EXPECT_FALSE(slot.pending.has_value());
    EXPECT_EQ(slot.last_outcome, Json::object({{"state", "failed"}, {"error", "expired"}}));
    // An expiry leaves two entries, the general rejection and then the specific one, both with the
    // reason expired.
    EXPECT_EQ(chain_ops(), (std::vector<std::string>{"pair_rejected", "pair_expired"}));
    EXPECT_EQ(texts("SELECT json_extract(entry_json,'$.reason') FROM remote_audit ORDER BY seq"),
              (std::vector<std::string>{"expired", "expired"}));
}

// Here the pending pairing lives in the runtime's own state maps and not in the fixture's slot,
// while the audit entries still go to the fixture's store through the shared pairing runtime.
TEST_F(PairingFlow, TheRuntimesTimerPassRunsThePairingStepUnderItsLock) {
    RuntimeParts parts;
    parts.store = std::make_unique<ct::test::InMemoryStore>();
    // The deleter does nothing because the fixture owns the clock; an ordinary shared_ptr would
    // delete a member object. The pairing runtime is wrapped in the same way.
    parts.clock = std::shared_ptr<const RemoteClock>(&clock, [](const RemoteClock*) {});
    parts.pairing_timer_step = pairing_timer_step_for(std::shared_ptr<PairingRuntime>(&runtime, [](PairingRuntime*) {}));
    RemoteRuntime remote(std::move(parts));
    int wakes = 0;
    remote.add_waiter([&] { ++wakes; });
    {
        // The guard lives only in this block. The timer pass takes the same lock, so it has to be
        // released before the timers run.
        auto guard = remote.lock_remote_state();
        ASSERT_TRUE(guard.ok());
        PendingPairing& pending = guard->maps().pairing.pending.emplace();
        pending.expires_at = 1600;
        pending.relay = RelayPairing{"pr-1", true};
    }
    // The second of the expiry itself still counts as valid: nothing changes and no waiter is
    // woken. One second later the pairing ends and the waiter runs once.
    clock.now = 1600;
    ASSERT_EQ(pairing_code_of(remote.run_remote_timers()), "ok");
    EXPECT_EQ(wakes, 0);
    clock.now = 1601;
    ASSERT_EQ(pairing_code_of(remote.run_remote_timers()), "ok");
    EXPECT_EQ(wakes, 1);
    auto guard = remote.lock_remote_state();
    ASSERT_TRUE(guard.ok());
    EXPECT_FALSE(guard->maps().pairing.pending.has_value());
    EXPECT_EQ(guard->maps().pairing.last_outcome, Json::object({{"state", "failed"}, {"error", "expired"}}));
    EXPECT_EQ(chain_ops(), (std::vector<std::string>{"pair_rejected", "pair_expired"}));
}

#if CT_TEST_HOOKS
TEST_F(PairingFlow, EveryDroppedPairingLeavesItsTokenZeroed) {
    std::vector<std::vector<std::uint8_t>> seen;
    // The span is only a view of the token's storage, so the bytes are copied out while the
    // observer runs and compared later.
    set_pairing_token_wipe_observer([&](std::span<const std::uint8_t> storage) {
        seen.emplace_back(storage.begin(), storage.end());
    });
    offer();
    // Three drops are expected in all: this offer replaces the first, fail_pairing drops the
    // second, and the completed pairing drops the third.
    offer();                               // replaced
    ASSERT_EQ(pairing_code_of(fail_pairing(runtime, slot, "expired")), "ok");  // failed
    const std::string sas = accepted(phone);
    ASSERT_EQ(pairing_code_of(apply_pair_confirm(runtime, slot, phone.confirm(sas))), "ok");
    ASSERT_EQ(pairing_code_of(pair_confirm_op(runtime, slot, typed_code(sas))), "ok");  // completed
    // The observer holds a reference to the local list, so it is taken out once the three drops
    // have been made.
    set_pairing_token_wipe_observer({});
    ASSERT_EQ(seen.size(), 3U);
    // Comparing with sixteen zero bytes checks the length too, so a wipe of only part of the token
    // would not pass.
    for (const auto& storage : seen)
        EXPECT_EQ(storage, std::vector<std::uint8_t>(16, 0));
}
#endif

}  // namespace
}  // namespace ct::remote::store::testing
