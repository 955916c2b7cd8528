// The registrars the remote bootstrap is handed: enrollment by registration or by a pairing
// token's join, and recovery with the identity kept in the remote vault, over the real relay
// queue answered by the scripted relay client, and through the real bootstrap.
#include "ct-remote/identity/enrollment.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-records/identity_records.hpp"
#include "recovery_fixture.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::RelayControlOp;

// Checks both registrars by scripting the relay's answers per operation, calling the registrar,
// and then reading the jobs the relay client recorded. The answers have to be in place before the
// call that uses them. The first tests call the registrars directly and look at the job sent, the
// returned registration and the slot that keeps a join's reply; the last one hands them to the
// bootstrap and checks the resulting runtime and vault. Device, vault, relay and accounts come
// from RecoveryRoad and start afresh with each test.
class EnrollmentClosures : public ::testing::Test, public RecoveryRoad {
  protected:
    void SetUp() override { start_road(1); }
    // GoogleTest runs this even after a failed ASSERT has left the test body early, so the road is
    // taken down in that case too.
    void TearDown() override { stop_road(); }

    // The token decides the road taken: none means registration, a token means a join. Each call
    // makes a separate registrar with its own reply slot, so a test about what the slot keeps has
    // to stay with one object.
    RelayEnrollment enrollment(std::optional<ct::base::SecretBuffer> token) {
        return RelayEnrollment(context.io().get_executor(), validate_relay_url(kRecoveryRelayUrl, queue).value(),
                               std::move(token));
    }
    // Gives the same sixteen bytes on every call, 0xA0 for i = 0 up to 0xAF for i = 15. The
    // registrar takes its token by move, so a test calls this again to learn what should have been
    // sent.
    static ct::base::SecretBuffer token_bytes() {
        ct::base::SecretBuffer token(16);
        for (std::size_t i = 0; i < 16; ++i)
            token.data()[i] = static_cast<std::uint8_t>(0xA0 + i);
        return token;
    }

    // The join's answer: a pairing of another device in `account` (none: no account_id).
    std::string pair_completed(std::optional<std::string> account) {
        Json value = Json::object();
        value["pairing_id"] = "pair-1";
        value["initiator"] = ct::test::relay_device_value(*initiator_key, "dev-initiator");
        // Without an account the key is left out altogether rather than set to null, which is the
        // case the refusal test needs.
        if (account)
            value["account_id"] = ct::base::json::text(*account);
        // A field the record does not declare. The join test expects to find it again under
        // extra_fields.
        value["relay_note"] = "kept";
        Json result = Json::object();
        result["kind"] = "pair_completed";
        result["value"] = std::move(value);
        return RelayAccounts::to_text(result);
    }

    // Made once per test object, so all the replies built within one test name the same initiator
    // key.
    std::shared_ptr<const ct::platform::DeviceKey> initiator_key = new_software_identity_key().value().key;
};

TEST_F(EnrollmentClosures, WithoutATokenTheDeviceRegistersAtDevicesAndTheAnswerComesAsItCame) {
    relay.answer(RelayControlOp::register_device,
                 {R"({"kind":"registered","value":{"account_id":"acct-new","device_id":"dev-1",)"
                  R"("recovery_code":"code-text","relay_note":7}})"});
    auto registering = enrollment(std::nullopt);
    auto answer = registering.relay_enrollment(device);
    ASSERT_EQ(recovery_outcome(answer), "ok");
    EXPECT_EQ(answer->account_id, "acct-new");
    EXPECT_EQ(answer->device_id, "dev-1");
    EXPECT_EQ(ct::records::to_value(*answer).at("recovery_code"), "code-text");
    // The undeclared relay_note lands in extra_fields, while recovery_code, checked above, does
    // not: the comparison is with the whole object, so any further leftover would fail it.
    EXPECT_EQ(answer->extra_fields, Json::parse(R"({"relay_note":7})"));

    const auto jobs = relay.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].command.op(), RelayControlOp::register_device);
    // The job itself names no device, although the device being registered has an id. That id
    // travels in the parameters, which are compared with the device below.
    EXPECT_FALSE(jobs[0].device_id.has_value());
    EXPECT_EQ(jobs[0].relay_url, "https://relay.example/");
    const Json params = ct::records::to_value(jobs[0].command).at("params");
    EXPECT_FALSE(params.contains("push_token"));
    // The parameters are picked by position in the variant: 1 for register_device here, 4 for
    // pair_complete in the next test. If the alternatives are reordered these numbers have to
    // follow, or std::get stops compiling or throws.
    const auto& registration = std::get<1>(jobs[0].command.params);
    EXPECT_TRUE(ct::records::same_value(registration.device, device));
    // The slot reads successfully and is empty, because registration is not a join and leaves no
    // pairing reply behind.
    EXPECT_EQ(registering.pairing_reply().current().value(), std::nullopt);

    // A relay failure passes unchanged.
    relay.answer(RelayControlOp::register_device, {R"({"kind":"failure","value":"rate_limited"})"});
    // The same registrar is used a second time, so an earlier success must not keep it from asking
    // the relay again.
    EXPECT_EQ(recovery_outcome(registering.relay_enrollment(device)), "rate_limited");
}

TEST_F(EnrollmentClosures, WithATokenTheDeviceJoinsAsItselfAndTheWholeAnswerIsKept) {
    relay.answer(RelayControlOp::pair_complete, {pair_completed("acct-paired")});
    auto joining = enrollment(token_bytes());
    auto answer = joining.relay_enrollment(device);
    ASSERT_EQ(recovery_outcome(answer), "ok");
    EXPECT_EQ(answer->account_id, "acct-paired");
    // The scripted reply holds no id for the joining device, just the initiator's, so "dev-1" must
    // come from the device that was passed in.
    EXPECT_EQ(answer->device_id, "dev-1");
    // Comparing the whole value shows that the registration carries nothing else: no recovery
    // code, and no relay_note, which is found in the kept reply instead.
    EXPECT_EQ(ct::records::to_value(*answer), Json::parse(R"({"account_id":"acct-paired","device_id":"dev-1"})"));

    const auto jobs = relay.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].command.op(), RelayControlOp::pair_complete);
    EXPECT_FALSE(jobs[0].device_id.has_value());
    const auto& body = std::get<4>(jobs[0].command.params);
    const ct::base::SecretBuffer sent = token_bytes();
    const std::vector<std::uint8_t> token(sent.data(), sent.data() + sent.size());
    EXPECT_EQ(body.token, ct::base::base64url_encode(token));
    // Sixteen bytes are 128 bits, and at 6 bits a character that takes 22 characters: 21 full ones
    // and one for the last 2 bits. Padding would have made it 24, so this also pins the unpadded
    // form.
    EXPECT_EQ(body.token.size(), 22u);
    EXPECT_TRUE(ct::records::same_value(body.joiner, device));

    const auto kept = joining.pairing_reply().current();
    ASSERT_TRUE(kept.ok());
    // Two separate questions: whether the slot could be read, checked above, and whether it holds
    // a reply. Both have to be settled before the double dereference below.
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ((*kept)->pairing_id, "pair-1");
    EXPECT_EQ((*kept)->initiator.device_id, "dev-initiator");
    EXPECT_EQ((*kept)->account_id, std::optional<std::string>("acct-paired"));
    EXPECT_EQ((*kept)->extra_fields, Json::parse(R"({"relay_note":"kept"})"));
}

TEST_F(EnrollmentClosures, AJoinAnswerWithoutAnAccountIsRefusedAndTheSlotKeepsWhatItHad) {
    // The four answers are used up in order by the four calls that follow: no account, a good
    // join, no account again, and a relay failure. Adding or moving a call shifts all the later
    // ones.
    relay.answer(RelayControlOp::pair_complete,
                 {pair_completed(std::nullopt), pair_completed("acct-paired"), pair_completed(std::nullopt),
                  R"({"kind":"failure","value":"unknown_token"})"});
    auto joining = enrollment(token_bytes());
    EXPECT_EQ(recovery_outcome(joining.relay_enrollment(device)), "invalid_remote_response");
    // The refused reply was not put into the slot, even though the slot was still empty.
    EXPECT_EQ(joining.pairing_reply().current().value(), std::nullopt);
    ASSERT_EQ(recovery_outcome(joining.relay_enrollment(device)), "ok");
    EXPECT_EQ(recovery_outcome(joining.relay_enrollment(device)), "invalid_remote_response");
    // The good reply from the second call survives the refused third one, and the check after the
    // fourth shows that a relay failure does not clear it either.
    EXPECT_EQ(joining.pairing_reply().current().value()->account_id, std::optional<std::string>("acct-paired"));
    EXPECT_EQ(recovery_outcome(joining.relay_enrollment(device)), "unknown_token");
    EXPECT_EQ(joining.pairing_reply().current().value()->account_id, std::optional<std::string>("acct-paired"));

    // A slot whose holder left by an exception refuses; the relay has completed the join by then.
    relay.answer(RelayControlOp::pair_complete, {pair_completed("acct-paired")});
    // The exception has to leave through hold itself, since that is what marks the slot as
    // unusable for the calls below.
    EXPECT_THROW(joining.pairing_reply().lock.hold([]() -> ct::base::Status { throw std::runtime_error("holder"); }),
                 std::runtime_error);
    EXPECT_EQ(recovery_outcome(joining.relay_enrollment(device)), "state_unavailable");
    EXPECT_EQ(recovery_outcome(joining.pairing_reply().current()), "state_unavailable");
    // Four joins before the exception and one after it. The fifth job shows that the last call was
    // refused after the relay had been asked, not before.
    EXPECT_EQ(relay.jobs().size(), 5u);
}

TEST_F(EnrollmentClosures, TheRecoveryClosureNeedsTheStoredIdentityBeforeAnyJob) {
    const auto keys = std::make_shared<const DeviceKeyProvider>(nullptr, std::vector<ct::platform::DeviceKeyRole>{}, true);
    auto asked = request();
    ASSERT_EQ(recovery_outcome(asked), "ok");
    StoredIdentityRecovery recovery(*asked, keys);

    // It never enrolls a device of its own.
    EXPECT_EQ(recovery_outcome(recovery.register_device(device, *identity, vault)), "forbidden");
    // This has to run before the record is put into the vault below, as it covers a vault with no
    // identity at all.
    EXPECT_EQ(recovery_outcome(recovery.recover_with_stored_identity(device, vault)), "remote_identity_missing");

    // An identity record without its key's metadata.
    ASSERT_EQ(recovery_outcome(ct::vault::put_private_metadata(vault, ct::vault::kRemoteIdentityNamespace,
                                                               Json::parse(R"({"version":1})"), std::nullopt)),
              "ok");
    // Any failure will do here; the test deliberately leaves open which code a bare identity
    // record leads to.
    EXPECT_NE(recovery_outcome(recovery.recover_with_stored_identity(device, vault)), "ok");

    // A vault that cannot be read.
    ct::vault::testing::TempDir broken_dir;
    { std::ofstream(broken_dir / "vault.enc") << "not a vault"; }
    const ct::vault::Vault broken = ct::vault::build_data_dir_paths(broken_dir.path());
    EXPECT_EQ(recovery_outcome(recovery.recover_with_stored_identity(device, broken)), "remote_metadata_unavailable");
    // Checked at the end so that it covers all four calls above: none of these failures reached
    // the relay, and none left a prepared recovery behind.
    EXPECT_TRUE(relay.jobs().empty());
    EXPECT_FALSE(prepared().has_value());
}

TEST_F(EnrollmentClosures, TheBootstrapTakesANewIdentitysAccountFromEitherRegistrar) {
    // Registration: the relay answers with the new device's own id.
    relay.respond(RelayControlOp::register_device, [](const RelayControlJob& job) {
        Json value = Json::object();
        value["account_id"] = "acct-registered";
        // The bootstrap makes the device id itself, so the test cannot write it into a fixed
        // answer. The handler echoes the id from the job, and the comparison with own_device_id
        // below relies on that.
        value["device_id"] = ct::base::json::text(std::get<1>(job.command.params).device.device_id);
        Json result = Json::object();
        result["kind"] = "registered";
        result["value"] = std::move(value);
        return RelayAccounts::to_text(result);
    });
    auto clock = std::make_shared<ct::test::TestClock>(kRecoveryNow);
    {
        // A folder of its own, gone at the end of the block. The recovery half uses another one,
        // so its bootstrap also starts without an identity instead of finding this one.
        ct::vault::testing::TempDir dir;
        auto registering = enrollment(std::nullopt);
        auto made = bootstrap_remote_state(BootstrapConfig{ApprovalConfig{}, new_identity_params(""), dir.path()},
                                           software_bootstrap_services(clock), &registering);
        ASSERT_EQ(recovery_outcome(made), "ok");
        EXPECT_EQ(made->runtime->account_id(), "acct-registered");
        ASSERT_TRUE(made->registration.has_value());
        EXPECT_EQ(made->registration->device_id, made->runtime->own_device_id());
    }

    // Recovery: the relay moves the new identity into the account it names.
    accounts.set_code("acct-1", old_code);
    ct::vault::testing::TempDir dir;
    auto asked = request();
    ASSERT_EQ(recovery_outcome(asked), "ok");
    StoredIdentityRecovery recovering(*asked, software_bootstrap_services(clock).keys);
    auto made = bootstrap_remote_state(BootstrapConfig{ApprovalConfig{}, new_identity_params(""), dir.path()},
                                       software_bootstrap_services(clock), &recovering);
    ASSERT_EQ(recovery_outcome(made), "ok");
    EXPECT_EQ(made->runtime->account_id(), "acct-1");
    // The runtime's own view is checked above; this asks the relay's side whether it moved the
    // same device into the account.
    EXPECT_EQ(accounts.account_of(made->runtime->own_device_id()), std::optional<std::string>("acct-1"));
    ASSERT_TRUE(made->registration.has_value());
    // Compared with the code the account has after the recovery, not with the old_code set at the
    // start.
    EXPECT_EQ(ct::records::to_value(*made->registration).at("recovery_code"), accounts.code("acct-1"));
    // The code must also be in the vault the bootstrap made, so that it can still be found there
    // once the returned registration is gone.
    auto stored = ct::vault::get_private_metadata(*made->vault, ct::vault::kRemoteRecoveryPreparedNamespace);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ(ct::base::json::text_member(***stored, "recovery_code"), std::optional<std::string_view>(accounts.code("acct-1")));
    // The recovery was signed with the identity the bootstrap made and stored.
    const auto bodies = recovery_bodies();
    // One body means the recovery was sent once, and the ASSERT guards the indexing below.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(recovery_proof_verifies(bodies[0]));
    EXPECT_EQ(bodies[0].device.device_id, made->runtime->own_device_id());
}

}  // namespace
}  // namespace ct::remote::testing
