// The helper's own device keys: creation, reopening, signing and agreement over the fake
// hardware store (and the TPM store against swtpm), the metadata and name checks, the
// inventory, and the factory that also reaches the agent's strong key.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_end.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-platform/hello_parts.hpp"
#include "ct-platform/pcp_device_key.hpp"
#include "support/fake_key_store.hpp"
#include "support/swtpm_simulator.hpp"
#include "support/json_text.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;
using ct::base::json::Json;
using ct::base::json::String;
using ct::test::compact;

// An error that carries no code becomes "(none)", so a comparison against an expected code fails
// with readable text.
std::string code_of(const ct::base::Error& e) { return e.code.value_or("(none)"); }
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// The member must be present and hold a String: operator[] on a const Json inserts nothing for a
// missing name, and get_ref throws when the type differs.
std::string name_of(const Json& metadata, const char* member) {
    return ct::base::json::to_std(metadata[member].get_ref<const String&>());
}

// The ES256 signature verifies under the JWK's point.
bool verifies(const Json& jwk, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
    // The point is 65 bytes: the lead byte 0x04, x in bytes 1 to 32 and y in bytes 33 to 64. That
    // is why x is cut at offset 1 and y at offset 33. A JWK that gives no point counts as a
    // signature that does not verify.
    const auto point = jwk_to_ec_point(jwk);
    if (!point)
        return false;
    return ct::base::crypto::es256_verify(std::span(*point).subspan(1, 32), std::span(*point).subspan(33, 32), message,
                                          signature) == ct::base::crypto::Es256Check::valid;
}

// Checks a key created or opened from `metadata`: its signature under the signing JWK, and
// for the identity role its agreement with a peer against OpenSSL's.
void check_key_works(const DeviceKey& key, const Json& metadata) {
    // The role decides what the rest expects: an identity has two keys, one to agree and one to
    // sign, while a quick key has one that only signs. An ASSERT in here leaves this helper alone;
    // the calling test carries on after it.
    const bool identity = metadata["role"] == "identity";
    const auto message = bytes_of("approve request 42");
    auto signature = key.sign(SignatureAlgorithm::of(SignatureAlgorithm::es256), message);
    ASSERT_TRUE(signature) << signature.error().message;
    // An ES256 signature is r and s side by side, 32 bytes each, and not the DER form, whose
    // length varies.
    ASSERT_EQ(signature->size(), 64u);
    // The identity signs with its second key, so checking its signature under public_jwk would
    // fail.
    EXPECT_TRUE(verifies(identity ? metadata["identity_sign_jwk"] : metadata["public_jwk"], message, *signature));
    EXPECT_EQ(key.key_kind().text, "pcp_tpm");
    EXPECT_EQ(key.local_auth_kind().text, identity ? "none" : "unlocked");
    ASSERT_TRUE(key.public_jwk());
    EXPECT_EQ(public_jwk_value(*key.public_jwk()), metadata["public_jwk"]);
    EXPECT_EQ(key.identity_sign_jwk().has_value(), identity);
    ct::test::TestP256Peer peer;
    const auto peer_point = peer.point();
    // Agreement is asked of both roles. A quick key has to answer with an error, and the check
    // ends there because it has no shared value to compare.
    auto agreed = key.agree(peer_point);
    if (!identity) {
        ASSERT_FALSE(agreed);
        EXPECT_EQ(code_of(agreed.error()), "unsupported_algorithm");
        return;
    }
    ASSERT_TRUE(agreed) << agreed.error().message;
    const auto own = jwk_to_ec_point(metadata["public_jwk"]);
    ASSERT_TRUE(own);
    // Each side combines its own private key with the other's public point. Equal results show
    // that the key held by the store really belongs to the public_jwk written in the metadata.
    EXPECT_EQ(*agreed, peer.agree(*own));
    EXPECT_EQ(agreed->size(), 32u);
}

bool is_local_system() { return require_local_system().ok(); }

// Gives each test an empty folder and a store whose behaviour it can change midway. The opener and
// the test share one settings object, so setting `hardware` or `reachable` affects the next use of
// the store, and its counters show what the code under test opened.
class PcpDeviceKey : public ::testing::Test {
  protected:
    // A skip in SetUp also keeps the test body from running, so no test here has to repeat the
    // identity check.
    void SetUp() override {
        if (!is_local_system())
            GTEST_SKIP() << "the device keys need the service identity (root without a login uid)";
        settings_->dir = scratch_.path() / "platform-keys";
    }
    // Names of the files in the key folder, sorted because directory iteration has no fixed order.
    // A folder that does not exist yet gives an empty list, so "no key left behind" can be checked
    // either way.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (fs::exists(settings_->dir))
            for (const auto& entry : fs::directory_iterator(settings_->dir))
                out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Creates a key and keeps only its metadata; the key object is dropped on return and the tests
    // reopen the key from the store. The check is an EXPECT because ASSERT cannot be used in a
    // function that returns a value, so a failed creation yields a null Json.
    Json created_metadata(DeviceKeyRole role) {
        auto key = create_pcp_device_key(store_, role);
        EXPECT_TRUE(key) << key.error().message;
        return key ? (*key)->metadata() : Json();
    }

    ct::test::TempDir scratch_{"ct-pcp-key"};
    std::shared_ptr<ct::test::FakeKeyStoreSettings> settings_ = std::make_shared<ct::test::FakeKeyStoreSettings>();
    // Built from settings_, which therefore has to be declared above it: members are initialised
    // in declaration order.
    os::TpmStoreOpener store_ = ct::test::fake_key_store(settings_);
};

TEST_F(PcpDeviceKey, IdentityAndQuickKeysAreCreatedReopenedAndUsed) {
    auto identity = create_pcp_device_key(store_, DeviceKeyRole::identity);
    ASSERT_TRUE(identity) << identity.error().message;
    const Json metadata = (*identity)->metadata();
    const std::string written = compact(metadata);
    // rfind with position 0 matches only at the start, so this is a prefix test. Together with the
    // checks below it pins the compact text of the metadata: members in alphabetical order, from
    // identity_sign_jwk to version.
    EXPECT_EQ(written.rfind("{\"identity_sign_jwk\":{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"", 0), 0u) << written;
    EXPECT_NE(written.find("},\"key_kind\":\"pcp_tpm\",\"key_name\":\"corsanth.remote.identity."), std::string::npos);
    EXPECT_NE(written.find("\",\"public_jwk\":{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\""), std::string::npos);
    EXPECT_NE(written.find("},\"role\":\"identity\",\"signing_key_name\":\"corsanth.remote.identity."),
              std::string::npos);
    EXPECT_TRUE(written.ends_with("\",\"version\":2}")) << written;
    const std::string key_name = name_of(metadata, "key_name");
    EXPECT_EQ(key_name.size(), std::string("corsanth.remote.identity.").size() + 32);
    // The search starts at the first of the last 32 characters, so npos means that all of them are
    // lower-case hex digits.
    EXPECT_EQ(key_name.find_first_not_of("0123456789abcdef", key_name.size() - 32), std::string::npos);
    EXPECT_NE(metadata["public_jwk"], metadata["identity_sign_jwk"]);
    // Each key is one file named after it. Which of the two names sorts first is not fixed, so min
    // and max put the expected pair in the order files() returns.
    EXPECT_EQ(files(), (std::vector<std::string>{std::min(key_name, name_of(metadata, "signing_key_name")),
                                                 std::max(key_name, name_of(metadata, "signing_key_name"))}));
    for (const auto& name : files()) {
        struct stat st {};
        ASSERT_EQ(::stat((settings_->dir / name).c_str(), &st), 0);
        // The mask 07777 also covers the setuid, setgid and sticky bits, so a file with one of
        // those set would fail too.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    check_key_works(**identity, metadata);

    auto quick = create_pcp_device_key(store_, DeviceKeyRole::quick);
    ASSERT_TRUE(quick) << quick.error().message;
    const Json quick_metadata = (*quick)->metadata();
    // The five are key_kind, key_name, public_jwk, role and version; the two members about a
    // separate signing key belong to identities only.
    EXPECT_EQ(quick_metadata.size(), 5u);
    EXPECT_FALSE(quick_metadata.contains("signing_key_name"));
    EXPECT_FALSE(quick_metadata.contains("identity_sign_jwk"));
    EXPECT_EQ(quick_metadata["role"], "quick");
    EXPECT_TRUE(name_of(quick_metadata, "key_name").starts_with("corsanth.remote.quick."));
    check_key_works(**quick, quick_metadata);

    // Reopened from the metadata alone, through a fresh provider.
    for (const Json* stored : {&metadata, &quick_metadata}) {
        auto reopened = open_pcp_device_key(store_, *stored);
        ASSERT_TRUE(reopened) << reopened.error().message;
        EXPECT_EQ((*reopened)->metadata(), *stored);
        check_key_works(**reopened, *stored);
    }

    // The strong role is not the TPM's.
    auto strong = create_pcp_device_key(store_, DeviceKeyRole::strong);
    ASSERT_FALSE(strong);
    EXPECT_EQ(code_of(strong.error()), "unsupported_algorithm");
}

TEST_F(PcpDeviceKey, AFailedCreationLeavesNoKeyBehind) {
    // An identity needs an agreement key and a signing key. Refusing only the ECDSA one makes the
    // creation fail halfway, and the empty folder then shows that the other half was not left
    // behind.
    settings_->refuse_create = os::TpmKeyAlgorithm::ecdsa_p256;
    auto identity = create_pcp_device_key(store_, DeviceKeyRole::identity);
    ASSERT_FALSE(identity);
    EXPECT_EQ(code_of(identity.error()), "key_operation_failed");
    EXPECT_TRUE(files().empty());

    settings_->refuse_create.reset();
    // A store without hardware and a store that cannot be reached are told apart here: the first
    // gives "key_unavailable", the second "key_operation_failed". The factory gives up this
    // distinction.
    settings_->hardware = false;
    auto software = create_pcp_device_key(store_, DeviceKeyRole::quick);
    ASSERT_FALSE(software);
    EXPECT_EQ(code_of(software.error()), "key_unavailable");
    settings_->hardware = true;
    settings_->reachable = false;
    auto unreachable = create_pcp_device_key(store_, DeviceKeyRole::quick);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(code_of(unreachable.error()), "key_operation_failed");
    EXPECT_TRUE(files().empty());
}

TEST_F(PcpDeviceKey, MetadataAndNamesAreCheckedBeforeAnyKeyIsOpened) {
    const Json identity = created_metadata(DeviceKeyRole::identity);
    const Json quick = created_metadata(DeviceKeyRole::quick);
    // Thirty-two valid hex digits, so the quick key's extra signing_key_name is well formed and is
    // refused for being there, not for its shape.
    const std::string other_hex(32, 'a');
    // Each case takes metadata that opens correctly and makes one change to it, so the refusal can
    // only come from that change. The expected code is the same for all of them; what differs is
    // whether the store may be touched first.
    struct Case {
        const char* name;
        Json metadata;
        std::function<void(Json&)> change;
        bool opens_keys;  // whether a key may be opened before the refusal
    } cases[] = {
        {"version 2.0", identity, [](Json& m) { m["version"] = 2.0; }, false},
        {"version 3", identity, [](Json& m) { m["version"] = 3; }, false},
        {"role strong", identity, [](Json& m) { m["role"] = "strong"; }, false},
        {"role missing", identity, [](Json& m) { m.erase("role"); }, false},
        {"key_kind windows_hello", identity, [](Json& m) { m["key_kind"] = "windows_hello"; }, false},
        {"key_name not a text", identity, [](Json& m) { m["key_name"] = 7; }, false},
        {"signing_key_name equal to key_name", identity, [](Json& m) { m["signing_key_name"] = m["key_name"]; }, false},
        {"equal JWKs", identity, [](Json& m) { m["identity_sign_jwk"] = m["public_jwk"]; }, false},
        {"identity without signing_key_name", identity, [](Json& m) { m.erase("signing_key_name"); }, false},
        {"quick with a signing_key_name", quick,
         [&](Json& m) { m["signing_key_name"] = String(("corsanth.remote.quick." + other_hex).c_str()); }, false},
        {"quick with an identity_sign_jwk", quick, [](Json& m) { m["identity_sign_jwk"] = m["public_jwk"]; }, false},
        {"31 digits", quick, [](Json& m) { auto n = m["key_name"].get<String>(); n.pop_back(); m["key_name"] = n; }, false},
        {"33 digits", quick, [](Json& m) { m["key_name"] = m["key_name"].get<String>() + "0"; }, false},
        {"another role's prefix", quick,
         [](Json& m) {
             // The last 32 digits are kept and only the prefix is replaced, leaving a well-formed
             // name that contradicts the role "quick".
             auto n = m["key_name"].get<String>();
             m["key_name"] = "corsanth.remote.identity." + n.substr(n.size() - 32);
         },
         false},
        {"public_jwk of another key", quick, [&](Json& m) { m["public_jwk"] = identity["public_jwk"]; }, true},
        {"identity JWKs swapped", identity,
         [](Json& m) { std::swap(m["public_jwk"], m["identity_sign_jwk"]); }, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The change is made to a copy, since several cases share the same starting metadata.
        Json changed = c.metadata;
        c.change(changed);
        // The fake store counts the keys it opens. An unchanged count proves that the refusal came
        // from reading the metadata alone. The last two cases are exempt: their metadata is well
        // formed, and only the opened key can show that its public half is a different one.
        const int before = settings_->keys_opened;
        auto key = open_pcp_device_key(store_, changed);
        ASSERT_FALSE(key);
        EXPECT_EQ(code_of(key.error()), "invalid_key");
        if (!c.opens_keys) {
            EXPECT_EQ(settings_->keys_opened, before);
        }
    }
    // Upper-case digits name the same key; members not in the table are ignored.
    Json upper = quick;
    std::string name = name_of(quick, "key_name");
    // Only the 32 digits are raised to upper case; the prefix stays as it was.
    std::transform(name.end() - 32, name.end(), name.end() - 32, [](char ch) { return static_cast<char>(std::toupper(ch)); });
    upper["key_name"] = String(name.c_str());
    upper["comment"] = "kept aside";
    auto file = settings_->dir / name_of(quick, "key_name");
    // The fake store finds a key by its file name, and file names here distinguish case, so the
    // same key file is put under the upper-case name as well.
    fs::copy_file(file, settings_->dir / name);
    auto opened = open_pcp_device_key(store_, upper);
    ASSERT_TRUE(opened) << opened.error().message;
}

TEST_F(PcpDeviceKey, SignAndAgreeRefuseWhatTheyCannotDo) {
    const Json identity_metadata = created_metadata(DeviceKeyRole::identity);
    auto key = open_pcp_device_key(store_, identity_metadata);
    ASSERT_TRUE(key);
    const auto rs256 = (*key)->sign(SignatureAlgorithm::of(SignatureAlgorithm::rs256), bytes_of("x"));
    ASSERT_FALSE(rs256);
    EXPECT_EQ(code_of(rs256.error()), "unsupported_algorithm");
    // 131,072 bytes (128 KiB) is the largest message sign accepts; the next one, a single byte
    // longer, is refused. The accepted signature is verified over the full message, so a cut-off
    // input would show.
    const std::vector<std::uint8_t> largest(131072, 0x61);
    auto signed_largest = (*key)->sign(SignatureAlgorithm::of(SignatureAlgorithm::es256), largest);
    ASSERT_TRUE(signed_largest);
    EXPECT_TRUE(verifies(identity_metadata["identity_sign_jwk"], largest, *signed_largest));
    const std::vector<std::uint8_t> too_large(131073, 0x61);
    auto refused = (*key)->sign(SignatureAlgorithm::of(SignatureAlgorithm::es256), too_large);
    ASSERT_FALSE(refused);
    EXPECT_EQ(code_of(refused.error()), "key_operation_failed");

    ct::test::TestP256Peer peer;
    auto point = peer.point();
    // The first 33 bytes are the lead byte and x, which is the length of a compressed point. The
    // lead byte is then set to 0x02 so that it has the compressed form as well.
    std::vector<std::uint8_t> compressed(point.begin(), point.begin() + 33);
    compressed[0] = 0x02;
    // Here the length stays at a full 65 bytes and only the lead byte is wrong, so a check of the
    // length alone would let it through.
    std::vector<std::uint8_t> with_02(point.begin(), point.end());
    with_02[0] = 0x02;
    std::vector<std::uint8_t> off_curve(point.begin(), point.end());
    // Flipping the lowest bit of y keeps the length and the lead byte valid, but the point no
    // longer satisfies the curve equation. It passes the check of the form and fails in the
    // operation itself, hence the other code in the table.
    off_curve[64] ^= 0x01;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> peer;
        const char* code;
    } cases[] = {
        {"64 bytes", std::vector<std::uint8_t>(point.begin() + 1, point.end()), "invalid_key"},
        {"compressed", compressed, "invalid_key"},
        {"65 bytes starting 0x02", with_02, "invalid_key"},
        {"off the curve", off_curve, "key_operation_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto agreed = (*key)->agree(c.peer);
        ASSERT_FALSE(agreed);
        EXPECT_EQ(code_of(agreed.error()), c.code);
    }
}

TEST_F(PcpDeviceKey, ThePublicKeyIsReadAsPeersReadItOnEveryCall) {
    auto identity = create_pcp_device_key(store_, DeviceKeyRole::identity);
    ASSERT_TRUE(identity) << identity.error().message;
    auto quick = create_pcp_device_key(store_, DeviceKeyRole::quick);
    ASSERT_TRUE(quick) << quick.error().message;
    EXPECT_EQ((*quick)->local_auth_kind().known, LocalAuthKind::unlocked);
    EXPECT_EQ((*quick)->local_auth_kind().text, "unlocked");
    EXPECT_EQ((*identity)->local_auth_kind().known, LocalAuthKind::none);
    EXPECT_EQ((*identity)->local_auth_kind().text, "none");

    // The identity's public key is its key-agreement key, not the separate signing one.
    const Json metadata = (*identity)->metadata();
    // Read twice on the same key: the second result has to equal the first, so reading must not
    // use up or alter what the key holds.
    const auto first = (*identity)->public_jwk();
    const auto again = (*identity)->public_jwk();
    ASSERT_TRUE(first && again);
    EXPECT_EQ(public_jwk_value(*first), metadata["public_jwk"]);
    EXPECT_NE(public_jwk_value(*first), metadata["identity_sign_jwk"]);
    EXPECT_EQ(public_jwk_value(*first), public_jwk_value(*again));

    // Stored metadata whose public key no peer would read: every case "invalid_key".
    const std::pair<const char*, std::optional<Json>> broken[] = {
        {"no public_jwk", std::nullopt},
        {"a text", Json("EC")},
        {"an array", Json::array({"EC"})},
        {"no kty", Json::parse(R"({"crv":"P-256","x":"AA","y":"AA"})")},
        {"kty not a text", Json::parse(R"({"kty":1,"crv":"P-256"})")},
    };
    for (const auto& [name, jwk] : broken) {
        SCOPED_TRACE(name);
        Json changed = metadata;
        if (jwk)
            changed["public_jwk"] = *jwk;
        else
            changed.erase("public_jwk");
        // public_jwk works from the metadata alone, so a key object with three null pointers is
        // enough to feed it metadata that could not come from a real creation. Such an object is
        // of no use for signing or agreement.
        ct::platform::PcpDeviceKey shell(DeviceKeyRole::identity, nullptr, nullptr, nullptr,
                                         ct::base::json::JsonBox(changed));
        const auto read = shell.public_jwk();
        ASSERT_FALSE(read);
        EXPECT_EQ(code_of(read.error()), "invalid_key");
    }
    // A null member is kept as it was rather than refused.
    Json with_null = metadata;
    // The JWK is otherwise complete, so the null "n" is the only unusual thing in it, and the
    // comparison below requires it to come back as null and not be dropped.
    with_null["public_jwk"]["n"] = nullptr;
    ct::platform::PcpDeviceKey kept(DeviceKeyRole::identity, nullptr, nullptr, nullptr,
                                    ct::base::json::JsonBox(with_null));
    const auto read = kept.public_jwk();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(public_jwk_value(*read), with_null["public_jwk"]);
    // The real key is untouched by all of that.
    check_key_works(**identity, metadata);
}

TEST_F(PcpDeviceKey, InventoryCountsIdentityKeysAndGivesUpPastTheLimit) {
    // Each call takes a new inventory, so the same lambda shows the effect of every change to the
    // folder or the settings.
    auto inventory = [&] { return compact(pcp_key_inventory(store_)); };
    // Null means that the answer could not be found out, while false means that the store was read
    // and held no such key. "ready" is false in both cases.
    const std::string unknown =
        "{\"evidence\":\"pcp_machine_key_inventory\",\"pcp_ecdh\":null,\"pcp_ecdsa\":null,\"ready\":false}";
    // Nothing has been created yet: an empty store is a known answer, so this expects false and
    // not null.
    EXPECT_EQ(inventory(),
              "{\"evidence\":\"pcp_machine_key_inventory\",\"pcp_ecdh\":false,\"pcp_ecdsa\":false,\"ready\":false}");
    (void)created_metadata(DeviceKeyRole::quick);
    // A quick key signs as well, but it does not count: only identity keys make the two members
    // true.
    EXPECT_EQ(inventory(),
              "{\"evidence\":\"pcp_machine_key_inventory\",\"pcp_ecdh\":false,\"pcp_ecdsa\":false,\"ready\":false}");
    (void)created_metadata(DeviceKeyRole::identity);
    const std::string ready =
        "{\"evidence\":\"pcp_machine_key_inventory\",\"pcp_ecdh\":true,\"pcp_ecdsa\":true,\"ready\":true}";
    EXPECT_EQ(inventory(), ready);

    // 4,095 machine keys still give an inventory; the 4,096th (whatever its name) does not.
    for (std::size_t i = files().size(); i < 4095; ++i)
        ct::test::write_text(settings_->dir / ("other-" + std::to_string(i)), "", 0600);
    // Three key files were there before, one quick and two for the identity, so the loop wrote
    // other-3 to other-4094. That is 4,092 files, which makes 4,095 in all.
    EXPECT_EQ(inventory(), ready);
    ct::test::write_text(settings_->dir / "other-last", "", 0600);
    EXPECT_EQ(inventory(), unknown);
    // Clears the crowded folder and starts again with one identity, so that the next refusal
    // cannot be due to the count.
    fs::remove_all(settings_->dir);
    (void)created_metadata(DeviceKeyRole::identity);
    // The byte 0xff never occurs in UTF-8. One such name makes the whole inventory unknown even
    // though a good identity lies beside it, and removing the file brings the answer back.
    ct::test::write_text(settings_->dir / std::string("bad-\xff-name"), "", 0600);
    EXPECT_EQ(inventory(), unknown);
    fs::remove(settings_->dir / std::string("bad-\xff-name"));
    EXPECT_EQ(inventory(), ready);

    settings_->hardware = false;
    EXPECT_EQ(inventory(), unknown);
    settings_->hardware = true;
    settings_->reachable = false;
    EXPECT_EQ(inventory(), unknown);
    settings_->reachable = true;

    // Root with a login uid is not the service identity: nothing is looked at.
    const auto child = ct::test::run_in_child([&](int out) {
        // The login uid is changed in a child process so that the test's own process keeps the
        // service identity. Exit code 2 reports that it could not be set, which the parent turns
        // into a skip.
        if (!ct::test::set_login_uid(0))
            return 2;
        const int opened = settings_->opened;
        ct::test::write_all(out, compact(pcp_key_inventory(store_)));
        // Exit code 3 means that the store was opened even though the caller was not the service
        // identity; the output alone would not show that.
        return settings_->opened == opened ? 0 : 3;
    });
    if (child.exit_code == 2)
        GTEST_SKIP() << "the login uid cannot be set here";
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output, unknown);
}

// Needs neither a store nor the service identity, so it has no fixture and runs for any user.
TEST(PcpJwk, PointsAndJwksConvertBothWays) {
    const auto pair = ct::base::crypto::P256KeyPair::generate();
    ASSERT_TRUE(pair);
    // Built by hand as 0x04, then x from index 1 and y from index 33, so the conversion is
    // compared with a layout that does not come from the code under test.
    std::array<std::uint8_t, 65> point{};
    point[0] = 0x04;
    std::copy(pair->x().begin(), pair->x().end(), point.begin() + 1);
    std::copy(pair->y().begin(), pair->y().end(), point.begin() + 33);
    auto jwk = p256_point_to_jwk(point);
    ASSERT_TRUE(jwk);
    EXPECT_EQ(compact(*jwk), "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + ct::base::base64url_encode(std::span(point).subspan(1, 32)) +
                                 "\",\"y\":\"" + ct::base::base64url_encode(std::span(point).subspan(33, 32)) + "\"}");
    auto back = jwk_to_ec_point(*jwk);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, point);
    // Both rules on the form are tried here: 64 bytes is one short of a full point, and the lead
    // byte 0x02 is wrong at the right length.
    EXPECT_FALSE(p256_point_to_jwk(std::span(point).first(64)));
    point[0] = 0x02;
    EXPECT_FALSE(p256_point_to_jwk(point));

    // Each case spoils one thing in a JWK that converts correctly. A JWK with a private member
    // such as "d" or "k" is refused as a whole and not merely stripped of it.
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    } cases[] = {
        {"kty RSA", [](Json& j) { j["kty"] = "RSA"; }},
        {"crv P-384", [](Json& j) { j["crv"] = "P-384"; }},
        {"crv not a text", [](Json& j) { j["crv"] = 256; }},
        {"private d", [](Json& j) { j["d"] = j["x"]; }},
        {"private k", [](Json& j) { j["k"] = "AA"; }},
        {"oth", [](Json& j) { j["oth"] = Json::array(); }},
        {"x of 31 bytes", [](Json& j) { j["x"] = String(ct::base::base64url_encode(std::vector<std::uint8_t>(31, 1)).c_str()); }},
        {"y padded", [](Json& j) { j["y"] = j["y"].get<String>() + "="; }},
        {"x missing", [](Json& j) { j.erase("x"); }},
        {"a point off the curve",
         [](Json& j) {
             // The bytes 1 to 32 make a y of the right length in valid base64url, so nothing but
             // the curve equation is wrong. The conversion has to check that itself, and reports
             // "invalid_key" where agree gave "key_operation_failed".
             std::vector<std::uint8_t> y(32);
             for (std::size_t i = 0; i < y.size(); ++i)
                 y[i] = static_cast<std::uint8_t>(i + 1);
             j["y"] = String(ct::base::base64url_encode(y).c_str());
         }},
        {"not an object", [](Json& j) { j = Json::array(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json changed = *jwk;
        c.change(changed);
        auto refused = jwk_to_ec_point(changed);
        ASSERT_FALSE(refused);
        EXPECT_EQ(code_of(refused.error()), "invalid_key");
    }
}

// The factory: the TPM roles through the store, the strong role through the owner's agent,
// every failure the one code.
TEST_F(PcpDeviceKey, TheFactoryReachesEveryRoleAndHidesWhyItFailed) {
    using test_agent::AgentEnd;
    test_agent::Runtime runtime;
    auto registry = std::make_shared<AgentRegistry>();
    registry->set_hello_parts(std::make_shared<HelloParts>(scratch_.path() / "hello", scratch_.path() / "vault.enc"));
    // The same user text goes into the factory's link and into the registration of the connection
    // below; the strong role finds its agent through it.
    const std::string user = "S-1-22-1-65534";
    // All the steps below use a copy of the factory, so the copy has to carry the agent link and
    // the store opener with it.
    const auto factory = make_device_key_factory(AgentKeyLink{registry, user, runtime.context().get_executor()}, store_)->copy();

    auto identity = factory->create_device_key(DeviceKeyRole::identity);
    ASSERT_TRUE(identity) << identity.error().message;
    EXPECT_EQ((*identity->metadata)["role"], "identity");
    auto reopened = factory->open_device_key(DeviceKeyRole::identity, *identity->metadata);
    ASSERT_TRUE(reopened);
    check_key_works(**reopened, *identity->metadata);

    Json broken = *identity->metadata;
    broken["version"] = 1;
    auto refused = factory->open_device_key(DeviceKeyRole::identity, broken);
    ASSERT_FALSE(refused);
    // A direct open answers an unsupported version with "invalid_key"; through the factory the
    // caller only learns that the key is unavailable.
    EXPECT_EQ(code_of(refused.error()), "key_unavailable");
    // Stays false to the end of the test, so the strong role below also shows that it does not
    // depend on the TPM store.
    settings_->reachable = false;
    auto unreachable = factory->create_device_key(DeviceKeyRole::quick);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(code_of(unreachable.error()), "key_unavailable");

    int fds[2];
    // A connected pair stands in for the agent's connection: fds[0] goes to the registry, and
    // fds[1] is the end on which the test plays the agent.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    AgentSocket socket(runtime.context());
    socket.assign(boost::asio::local::stream_protocol(), fds[0]);
    // Has to come before the strong key is asked for, since the factory reaches the agent through
    // the registry.
    register_agent_connection(*registry, user, std::move(socket), "signed");
    AgentEnd agent(fds[1]);
    // A modulus of 256 bytes whose first byte 0xc1 has its top bit set, so it is a full 2048 bits
    // long. No real RSA key is needed because the test never asks for a signature.
    std::vector<std::uint8_t> n(256, 0x5a);
    n[0] = 0xc1;
    Json descriptor = Json::object();
    descriptor["version"] = 1;
    descriptor["role"] = "strong";
    descriptor["key_kind"] = "windows_hello";
    descriptor["key_name"] = "corsanth.remote.strong.0123456789abcdef0123456789abcdef";
    descriptor["public_jwk"] = Json::object();
    descriptor["public_jwk"]["kty"] = "RSA";
    descriptor["public_jwk"]["n"] = String(ct::base::base64url_encode(n).c_str());
    descriptor["public_jwk"]["e"] = "AQAB";
    // The creation waits for the agent's reply, and this thread has to write that reply, so the
    // call runs on a thread of its own. Called directly, it would leave nobody to answer.
    auto created = std::async(std::launch::async, [&] { return factory->create_device_key(DeviceKeyRole::strong); });
    Json request = agent.read_request();
    EXPECT_EQ(request["operation"], "create");
    const std::string echoed = compact(descriptor);
    // The reply is a JSON line followed by a body. It repeats the id of the request, and "len"
    // counts the bytes after the newline: four zero bytes and the descriptor, so a descriptor of
    // 300 bytes gives 304.
    agent.write("{\"id\":" + std::to_string(request["id"].get<std::uint64_t>()) +
                ",\"len\":" + std::to_string(echoed.size() + 4) + ",\"ok\":true}\n" + std::string(4, '\0') + echoed);
    auto strong = created.get();
    ASSERT_TRUE(strong) << strong.error().message;
    EXPECT_EQ(*strong->metadata, descriptor);
    EXPECT_EQ(strong->key->key_kind().text, "windows_hello");
    // The test writes no second reply, so opening a strong key has to succeed from the descriptor
    // without waiting for the agent.
    auto opened = factory->open_device_key(DeviceKeyRole::strong, descriptor);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->key_kind().text, "windows_hello");
    // Closes the agent's connection while the runtime that serves it still exists.
    registry->close_all("test over");
}

// The TPM store itself, against a software TPM started for the test.
class TpmStore : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!is_local_system())
            GTEST_SKIP() << "the device keys need the service identity (root without a login uid)";
        if (!ct::test::SwtpmSimulator::program())
            GTEST_SKIP() << "swtpm is not installed (scripts/install-deps.sh installs it)";
        // Started only after both skip checks have passed. If it does not run, the fatal failure
        // in SetUp keeps the test body from starting.
        tpm_ = std::make_unique<ct::test::SwtpmSimulator>();
        ASSERT_TRUE(tpm_->running()) << "swtpm did not start";
        settings_->dir = scratch_.path() / "platform-keys";
    }

    os::TpmStoreOpener store() const {
        // The address and the folder are copied into the opener, so it holds no reference to the
        // simulator and can still be called after that has stopped. Each call of the opener opens
        // the store anew.
        const os::TpmStoreConfig config{tpm_->tcti(), settings_->dir};
        return [config] { return os::open_tss2_store(config); };
    }

    ct::test::TempDir scratch_{"ct-tpm-store"};
    std::unique_ptr<ct::test::SwtpmSimulator> tpm_;
    std::shared_ptr<ct::test::FakeKeyStoreSettings> settings_ = std::make_shared<ct::test::FakeKeyStoreSettings>();
};

TEST_F(TpmStore, KeysAreMadeInTheTpmAndReopenedFromTheirMetadata) {
    auto identity = create_pcp_device_key(store(), DeviceKeyRole::identity);
    ASSERT_TRUE(identity) << identity.error().message;
    auto quick = create_pcp_device_key(store(), DeviceKeyRole::quick);
    ASSERT_TRUE(quick) << quick.error().message;
    check_key_works(**identity, (*identity)->metadata());
    check_key_works(**quick, (*quick)->metadata());
    // The list holds copies of the metadata, and each key is opened through a new opener, so
    // nothing but the metadata and the folder links it to the first opening.
    for (const Json& stored : {(*identity)->metadata(), (*quick)->metadata()}) {
        auto reopened = open_pcp_device_key(store(), stored);
        ASSERT_TRUE(reopened) << reopened.error().message;
        check_key_works(**reopened, stored);
    }
    EXPECT_EQ(compact(pcp_key_inventory(store())),
              "{\"evidence\":\"pcp_machine_key_inventory\",\"pcp_ecdh\":true,\"pcp_ecdsa\":true,\"ready\":true}");

    // A point off the curve is refused by the TPM.
    ct::test::TestP256Peer peer;
    auto point = peer.point();
    // The lowest bit of y is flipped, as in the test over the fake store, and the same error code
    // is expected from the TPM.
    point[64] ^= 0x01;
    auto agreed = (*identity)->agree(point);
    ASSERT_FALSE(agreed);
    EXPECT_EQ(code_of(agreed.error()), "key_operation_failed");

    // A second creation under an existing name fails.
    auto opened = store()();
    ASSERT_TRUE(opened) << opened.error().message;
    const std::string name = name_of((*quick)->metadata(), "key_name");
    // The name belongs to the quick key made above. Were it accepted, the new key could take the
    // place of one that stored metadata still refers to.
    auto again = (*opened)->create_key(name, os::TpmKeyAlgorithm::ecdsa_p256);
    ASSERT_FALSE(again);
    EXPECT_EQ(code_of(again.error()), "key_operation_failed");

    // Root's files in root's folder, holding nothing OpenSSL takes for a private key.
    struct stat st {};
    ASSERT_EQ(::stat(settings_->dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    int count = 0;
    for (const auto& entry : fs::directory_iterator(settings_->dir)) {
        ++count;
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
        EXPECT_EQ(st.st_uid, 0u);
        // openssl exits with 0 when it can read a private key. Both encodings are tried, since a
        // file unreadable as PEM might still be a plain DER key.
        for (const char* form : {"DER", "PEM"}) {
            const auto parsed = ct::test::run_program(
                {"/usr/bin/openssl", "pkey", "-inform", form, "-in", entry.path().string(), "-noout"});
            EXPECT_NE(parsed.exit_code(), 0) << entry.path() << " " << form;
        }
    }
    // Two files for the identity and one for the quick key; the refused second creation added
    // none.
    EXPECT_EQ(count, 3);
}

TEST_F(TpmStore, AnUnreachableTpmMakesEveryKeyUnavailable) {
    // The store still names the simulator's port once the simulator has stopped.
    const os::TpmStoreOpener opener = store();
    tpm_.reset();
    test_agent::Runtime runtime;
    const auto factory = make_device_key_factory(
        AgentKeyLink{std::make_shared<AgentRegistry>(), "S-1-22-1-65534", runtime.context().get_executor()}, opener);
    for (auto role : {DeviceKeyRole::identity, DeviceKeyRole::quick}) {
        auto key = factory->create_device_key(role);
        ASSERT_FALSE(key);
        // The store alone reports an unreachable TPM as "key_operation_failed"; the factory turns
        // that into this code.
        EXPECT_EQ(code_of(key.error()), "key_unavailable");
    }
    // With no TPM to ask, the inventory answers null and not false, so a stopped TPM is not
    // mistaken for one without keys.
    EXPECT_EQ(compact(pcp_key_inventory(opener)),
              "{\"evidence\":\"pcp_machine_key_inventory\",\"pcp_ecdh\":null,\"pcp_ecdsa\":null,\"ready\":false}");
}

}  // namespace
}  // namespace ct::platform
