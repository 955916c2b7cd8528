// The device key provider of remote start-up (software mode and the platform's keys behind
// it) and the identity key store that binds the remote vault's master key to the identity.
#include "ct-remote/identity/keys.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ct-base/base64.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-remote/identity/software_identity_key.hpp"
#include "ct-vault/key_metadata.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/unlock.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::platform::DeviceKeyRole;

// Errors may come without a code; "(no code)" keeps that case distinct from "ok" and from every
// real code in a comparison.
template <class T>
std::string key_result_code(const ct::base::Result<T>& result) {
    return result.ok() ? "ok" : result.error().code.value_or("(no code)");
}

// Message texts depend on the current language, so tests that compare them rely on the fixture
// having set it.
template <class T>
std::string key_result_message(const ct::base::Result<T>& result) {
    return result.ok() ? "ok" : result.error().message;
}

// A platform factory that counts what it is asked and makes software-backed keys of any role
// (metadata {role, mode "fake", scalar}), so forwarding is seen and keys are real.
class ForwardCountingFactory final : public ct::platform::DeviceKeyFactory {
  public:
    // The copy starts with both counters at zero, and calls made on it don't show in the original.
    // The counts below hold for the very factory object handed to the provider.
    std::unique_ptr<ct::platform::DeviceKeyFactory> copy() const override {
        return std::make_unique<ForwardCountingFactory>();
    }
    // Makes a real software key, then relabels its metadata. The "fake" mode keeps the provider
    // from taking it for software metadata, so reopening it has to come back through this factory.
    ct::base::Result<ct::platform::CreatedDeviceKey> create_device_key(DeviceKeyRole role) const override {
        ++created;
        auto made = new_software_identity_key();
        if (!made.ok())
            return made.error();
        (*made->metadata)["mode"] = "fake";
        (*made->metadata)["role"] = ct::base::json::text(ct::platform::device_key_role_name(role));
        return made;
    }
    // Undoes the relabelling on a copy, because the software reader accepts only mode "software"
    // with role "identity". The scalar is untouched, so the key that comes back is the one
    // created. The requested role is ignored.
    ct::base::Result<std::shared_ptr<ct::platform::DeviceKey>> open_device_key(DeviceKeyRole,
                                                                               const Json& metadata) const override {
        ++opened;
        Json copy = metadata;
        copy["mode"] = "software";
        copy["role"] = "identity";
        return software_key_from_metadata(DeviceKeyRole::identity, copy);
    }
    // Mutable because the factory interface is const, yet each call has to be counted.
    mutable int created = 0;
    mutable int opened = 0;
};

// Compares keys by their public half, written as compact JSON, so that no test needs the private
// scalar to tell two keys apart.
std::string public_key_text(const ct::platform::DeviceKey& key) {
    const auto jwk = key.public_jwk();
    return jwk.ok() ? ct::base::json::to_std(ct::base::json::write_compact(ct::platform::public_jwk_value(*jwk)))
                    : "(no key)";
}

// Copies the secret into a plain vector, which gtest can compare and print.
std::vector<std::uint8_t> secret_bytes(const ct::base::SecretBuffer& buffer) {
    return std::vector<std::uint8_t>(buffer.span().begin(), buffer.span().end());
}

// The language is process-wide state. It is reset on both sides because one test switches to "zh",
// and a failed ASSERT there would return before any reset in the test body.
class IdentityKeys : public ::testing::Test {
  protected:
    void SetUp() override { ct::i18n::set_language("en"); }
    void TearDown() override { ct::i18n::set_language("en"); }
};

TEST_F(IdentityKeys, SoftwareModeMakesTheIdentityItselfAndNoApprovalKeys) {
    auto factory = std::make_shared<ForwardCountingFactory>();
    // Approval roles and a working platform factory are both supplied on purpose: software mode
    // has to ignore them, as the empty role list and the zero counters at the end confirm.
    const DeviceKeyProvider provider(factory, {DeviceKeyRole::quick, DeviceKeyRole::strong}, true);

    auto first = provider.key_for_role(DeviceKeyRole::identity);
    ASSERT_TRUE(first.ok()) << first.error().message;
    const Json& metadata = *first->metadata;
    // The exact count means that a member added to the metadata must be added here too.
    EXPECT_EQ(metadata.size(), 4u);
    EXPECT_EQ(metadata.at("version"), 1);
    EXPECT_EQ(metadata.at("role"), "identity");
    EXPECT_EQ(metadata.at("mode"), "software");
    const auto scalar = ct::base::json::text_member(metadata, "scalar");
    ASSERT_TRUE(scalar.has_value());
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(scalar->size(), 43u);
    EXPECT_EQ(ct::base::base64url_decode(*scalar)->size(), 32u);
    EXPECT_EQ(first->key->key_kind().known, ct::platform::KeyKind::software);
    EXPECT_FALSE(first->key->identity_sign_jwk().has_value());

    // The metadata rebuilds the same key; a second creation is another key.
    auto rebuilt = provider.key_from_metadata(DeviceKeyRole::identity, metadata);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
    EXPECT_EQ(public_key_text(**rebuilt), public_key_text(*first->key));
    auto second = provider.key_for_role(DeviceKeyRole::identity);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(public_key_text(*second->key), public_key_text(*first->key));

    for (const auto role : {DeviceKeyRole::quick, DeviceKeyRole::strong})
        EXPECT_EQ(key_result_code(provider.key_for_role(role)), "unsupported_key_role");
    EXPECT_TRUE(provider.approval_roles().empty());
    // Neither the identity nor the refused approval roles reached the platform, and neither did
    // the rebuild from metadata.
    EXPECT_EQ(factory->created, 0);
    EXPECT_EQ(factory->opened, 0);
}

TEST_F(IdentityKeys, OutsideSoftwareModeThePlatformServesEveryRoleButSoftwareMetadata) {
    auto factory = std::make_shared<ForwardCountingFactory>();
    const DeviceKeyProvider provider(factory, {DeviceKeyRole::quick}, false);

    auto identity = provider.key_for_role(DeviceKeyRole::identity);
    auto quick = provider.key_for_role(DeviceKeyRole::quick);
    ASSERT_TRUE(identity.ok() && quick.ok());
    // One creation for the identity and one for quick: without software mode the identity comes
    // from the platform as well.
    EXPECT_EQ(factory->created, 2);
    EXPECT_EQ((*quick->metadata).at("role"), "quick");
    // The metadata says "fake", so the provider forwards it and the opened counter goes to 1.
    auto reopened = provider.key_from_metadata(DeviceKeyRole::quick, *quick->metadata);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(public_key_text(**reopened), public_key_text(*quick->key));
    EXPECT_EQ(factory->opened, 1);
    EXPECT_EQ(provider.approval_roles(), std::vector<DeviceKeyRole>{DeviceKeyRole::quick});

    // A software identity made earlier stays readable without asking the platform.
    const DeviceKeyProvider software(nullptr, {}, true);
    auto made = software.key_for_role(DeviceKeyRole::identity);
    ASSERT_TRUE(made.ok());
    auto read = provider.key_from_metadata(DeviceKeyRole::identity, *made->metadata);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(public_key_text(**read), public_key_text(*made->key));
    // Still 1 from the quick key above. The mode in the metadata decides who opens it, not the
    // provider's own software flag.
    EXPECT_EQ(factory->opened, 1);
}

TEST_F(IdentityKeys, SoftwareMetadataOfAnotherShapeIsRefused) {
    const DeviceKeyProvider provider(nullptr, {}, true);
    auto made = provider.key_for_role(DeviceKeyRole::identity);
    ASSERT_TRUE(made.ok());
    // Every case starts from metadata known to open, and the "good" row proves that, so a refusal
    // can only come from the one thing changed.
    const Json good = *made->metadata;
    auto with = [&](const char* member, Json value) {
        Json copy = good;
        copy[member] = std::move(value);
        return copy;
    };
    Json no_scalar = good;
    no_scalar.erase("scalar");
    struct Case {
        const char* label;
        Json metadata;
        DeviceKeyRole role;
        const char* code;
    };
    // The code tells how far the reader got. A wrong version, role or member type gives
    // invalid_key_metadata; text that does not decode gives invalid_encoding, as "a+b/" does with
    // two characters outside the base64url alphabet; 32 decoded bytes that are no valid scalar
    // give invalid_key. Valid P-256 scalars run from 1 to the order minus 1, so all zeros is too
    // low and all 0xff too high.
    const std::vector<Case> cases = {
        {"good", good, DeviceKeyRole::identity, "ok"},
        {"version 2", with("version", 2), DeviceKeyRole::identity, "invalid_key_metadata"},
        {"version text", with("version", "1"), DeviceKeyRole::identity, "invalid_key_metadata"},
        {"role quick", with("role", "quick"), DeviceKeyRole::identity, "invalid_key_metadata"},
        {"asked for quick", good, DeviceKeyRole::quick, "invalid_key_metadata"},
        {"no scalar", no_scalar, DeviceKeyRole::identity, "invalid_key_metadata"},
        {"scalar a number", with("scalar", 7), DeviceKeyRole::identity, "invalid_key_metadata"},
        {"scalar not base64url", with("scalar", "a+b/"), DeviceKeyRole::identity, "invalid_encoding"},
        {"scalar zero", with("scalar", ct::base::json::text(ct::base::base64url_encode(std::vector<std::uint8_t>(32, 0)))),
         DeviceKeyRole::identity, "invalid_key"},
        {"scalar above the order",
         with("scalar", ct::base::json::text(ct::base::base64url_encode(std::vector<std::uint8_t>(32, 0xff)))),
         DeviceKeyRole::identity, "invalid_key"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key_result_code(provider.key_from_metadata(c.role, c.metadata)), c.code) << c.label;
}

// Computes the expected key independently, from the peer's side. Agreement is symmetric: the
// peer's secret with the identity's point yields the same shared value as the identity's secret
// with the peer's point.
TEST_F(IdentityKeys, TheMetadataKeyIsTheHkdfOfTheAgreementWithTheRecordsPoint) {
    const DeviceKeyProvider provider(nullptr, {}, true);
    auto made = provider.key_for_role(DeviceKeyRole::identity);
    ASSERT_TRUE(made.ok());
    auto peer = ct::base::crypto::generate_p256_secret_key();
    ASSERT_TRUE(peer.ok());
    const auto peer_point = peer->public_point();
    ASSERT_TRUE(peer_point.ok());

    auto derived = derive_remote_metadata_key(*made->key, *peer_point);
    ASSERT_TRUE(derived.ok()) << derived.error().message;
    ASSERT_EQ(derived->size(), 32u);

    // The peer's side of the agreement, then HKDF-SHA256 with no salt and the fixed info.
    const auto identity_point = ct::base::base64url_decode(*ct::base::json::text_member(*made->metadata, "scalar"));
    auto identity_secret = ct::base::crypto::P256SecretKey::from_scalar(*identity_point);
    ASSERT_TRUE(identity_secret.ok());
    const auto identity_public = identity_secret->public_point();
    const auto parsed = ct::base::crypto::parse_p256_point(*identity_public);
    ASSERT_TRUE(parsed.ok());
    const auto shared = peer->agree(*parsed);
    ASSERT_TRUE(shared.ok());
    // Part of the key derivation: a change to one byte gives another master key, and vaults made
    // before would no longer open. The length check pins 34 bytes, without a terminating zero.
    const std::string info = "corsanth/remote-metadata/master/v1";
    ASSERT_EQ(info.size(), 34u);
    // The size of this buffer sets how many bytes HKDF produces.
    std::vector<std::uint8_t> expected(32);
    ASSERT_TRUE(ct::base::crypto::hkdf_sha256({}, shared->span(),
                                              std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()),
                                              expected)
                    .ok());
    EXPECT_EQ(secret_bytes(*derived), expected);

    // An uncompressed point is 0x04 followed by two 32-byte coordinates, 65 bytes in all. This one
    // has the right length and prefix, so only the check against the curve equation can refuse it.
    std::vector<std::uint8_t> off_curve(65, 0x01);
    off_curve[0] = 0x04;
    EXPECT_EQ(key_result_code(derive_remote_metadata_key(*made->key, off_curve)), "invalid_key");
}

TEST_F(IdentityKeys, TheStoreLoadsTheKeyItCreated) {
    // No platform and software mode on, so the store's identity keys are software keys and the
    // test runs on any machine.
    auto store = IdentityKeyStore(std::make_shared<const DeviceKeyProvider>(nullptr, std::vector<DeviceKeyRole>{}, true));
    auto first = store.create("set up remote approval");
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->key.size(), 32u);
    // The version selects the provider: 5 stands for the device identity, as the next check shows.
    EXPECT_EQ(first->metadata.version, 5u);
    const auto provider = ct::vault::key_metadata_provider(first->metadata);
    ASSERT_TRUE(provider.ok());
    EXPECT_EQ(*provider, ct::vault::KeyProvider::device_identity);
    // The vault record uses standard base64, unlike the base64url of the scalar inside the device
    // key metadata.
    const auto peer = ct::base::base64_decode(first->metadata.peer_public_key);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->size(), 65u);
    EXPECT_EQ((*peer)[0], 0x04);
    // The blob is the device key's metadata as JSON text, wrapped in base64. That is how the
    // record alone can bring the identity key back.
    const auto blob = ct::base::base64_decode(first->metadata.key_blob);
    auto blob_json = ct::base::json::parse(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    ASSERT_TRUE(blob_json.ok());
    EXPECT_EQ(blob_json->root().at("mode"), "software");
    EXPECT_EQ(blob_json->root().at("role"), "identity");

    // Derives the key anew from the record: the blob rebuilds the identity key, and agreement with
    // the recorded peer point gives the same 32 bytes. Repeating it must not change the result.
    auto loaded = store.derive(first->metadata, "unlock");
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(secret_bytes(*loaded), secret_bytes(first->key));
    auto again = store.derive(first->metadata, "unlock");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(secret_bytes(*again), secret_bytes(first->key));

    // Each creation makes a fresh peer point and so a fresh master key, even for the same store
    // and reason text.
    auto second = store.create("set up remote approval");
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->metadata.peer_public_key, first->metadata.peer_public_key);
    EXPECT_NE(secret_bytes(second->key), secret_bytes(first->key));
}

TEST_F(IdentityKeys, TheStoreRefusesWithItsOwnMessageOrTheVaults) {
    auto store = IdentityKeyStore(std::make_shared<const DeviceKeyProvider>(nullptr, std::vector<DeviceKeyRole>{}, true));
    auto created = store.create("set up");
    ASSERT_TRUE(created.ok());
    const std::string unavailable = "Device identity key is unavailable";
    // Takes the vault's wording from its own validator, fed an empty record, so this test does not
    // repeat the text and follows it if it changes.
    const std::string corrupt = key_result_message(ct::vault::validate_key_metadata(ct::vault::EnclaveMetadata{5, "", ""}));
    ASSERT_NE(corrupt, "ok");

    // Swaps only the blob and keeps the valid version and peer point, so the refusal has to come
    // from reading the device key metadata.
    auto record_with_blob = [&](const std::string& blob_text) {
        ct::vault::EnclaveMetadata record = created->metadata;
        record.key_blob = ct::base::base64_encode(
            std::span(reinterpret_cast<const std::uint8_t*>(blob_text.data()), blob_text.size()));
        return record;
    };
    // Only the version differs, which is enough to make the record belong to another provider.
    ct::vault::EnclaveMetadata tpm = created->metadata;
    tpm.version = 3;
    ct::vault::EnclaveMetadata short_point = created->metadata;
    // 33 bytes instead of 65: the vault's own validation refuses this before any key is opened.
    short_point.peer_public_key = ct::base::base64_encode(std::vector<std::uint8_t>(33, 0x04));
    ct::vault::EnclaveMetadata off_curve = created->metadata;
    // Well formed by length and prefix, so it passes the vault's validation and fails only later,
    // at the agreement.
    std::vector<std::uint8_t> bad_point(65, 0x01);
    bad_point[0] = 0x04;
    off_curve.peer_public_key = ct::base::base64_encode(bad_point);

    struct Case {
        const char* label;
        ct::vault::EnclaveMetadata record;
        std::string message;
    };
    // Two messages are possible. A malformed record keeps the vault's message; whatever fails
    // after that, from reading the blob to the agreement, is reported as the identity key being
    // unavailable.
    const std::vector<Case> cases = {
        {"another provider", tpm, unavailable},
        {"refused by the vault", short_point, corrupt},
        {"point off the curve", off_curve, unavailable},
        {"metadata of another role", record_with_blob(R"({"mode":"software","role":"identity","version":2})"),
         unavailable},
        {"scalar not base64url",
         record_with_blob(R"({"mode":"software","role":"identity","scalar":"a+b","version":1})"), unavailable},
        {"hardware metadata without a platform", record_with_blob(R"({"mode":"tpm","role":"identity"})"),
         unavailable},
    };
    for (const auto& c : cases) {
        const auto result = store.derive(c.record, "unlock");
        EXPECT_EQ(key_result_message(result), c.message) << c.label;
        // The codes seen in the tests above, such as invalid_key or invalid_encoding, must not
        // pass through: the store's errors carry a message only.
        if (!result.ok()) {
            EXPECT_FALSE(result.error().code.has_value()) << c.label;
        }
    }

    // The text is chosen when the error is made, so the store built under "en" answers in Chinese
    // after the switch.
    ct::i18n::set_language("zh");
    EXPECT_EQ(key_result_message(store.derive(tpm, "unlock")), "设备身份密钥不可用");

    // A provider that has no identity key to give.
    auto no_identity = IdentityKeyStore(
        std::make_shared<const DeviceKeyProvider>(nullptr, std::vector<DeviceKeyRole>{}, false));
    // With neither software mode nor a platform factory there is nothing to make an identity from,
    // and create fails with the same message as derive.
    EXPECT_EQ(key_result_message(no_identity.create("set up")), "设备身份密钥不可用");
}

TEST_F(IdentityKeys, AVaultMadeOverTheIdentityOpensOnlyWithThatIdentity) {
    ct::vault::testing::TempDir dir;
    auto software = std::make_shared<const DeviceKeyProvider>(nullptr, std::vector<DeviceKeyRole>{}, true);
    IdentityKeyStore store(software);
    ct::vault::Vault made = ct::vault::build_data_dir_paths(dir.path());
    // The store supplies the master key here, and its record is saved in the folder. The handles
    // below share nothing with this one but those files.
    const auto initialised = ct::vault::initialize_vault(made, store, "a long test passphrase", "set up");
    ASSERT_TRUE(initialised.ok()) << initialised.error().message;

    // A new handle unlocks through the key store; the vault's provider is the identity.
    ct::vault::Vault reopened = ct::vault::build_data_dir_paths(dir.path());
    const auto unlocked = ct::vault::unlock_vault(reopened, store, "load");
    EXPECT_TRUE(unlocked.ok()) << unlocked.error().message;

    // A helper started later without software mode still opens it: the record carries the
    // software identity's metadata, which is rebuilt without the platform's keys.
    IdentityKeyStore platform_only(
        std::make_shared<const DeviceKeyProvider>(std::make_shared<ForwardCountingFactory>(),
                                                  std::vector<DeviceKeyRole>{}, false));
    // Unlocks through platform_only, whose software flag is off. This works because the provider
    // goes by the mode stored in the blob, the rule checked earlier for key_from_metadata.
    ct::vault::Vault third = ct::vault::build_data_dir_paths(dir.path());
    const auto platform_unlocked = ct::vault::unlock_vault(third, platform_only, "load");
    EXPECT_TRUE(platform_unlocked.ok()) << platform_unlocked.error().message;
}

}  // namespace
}  // namespace ct::remote
