/*
 * Builds key metadata records with the fixture helpers, passes them to the validating and JSON
 * functions, and checks the result or the error text. Two layers are exercised:
 * validate_key_metadata and the check_ functions decode base64 and judge sizes and contents, while
 * the JSON readers judge form, such as field names, types and duplicates. A record can therefore
 * pass the JSON reader and still be refused by the validator. Failing cases depart from a valid
 * record in one respect, because the validator answers one shared text that does not tell which
 * check refused.
 */
#include "ct-vault/key_metadata.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "fixtures.hpp"

namespace ct::vault {
namespace {

using namespace testing;

// Both validate_key_metadata and key_metadata_provider answer this text whatever is wrong, so
// comparing it proves a refusal but not which rule caused it.
constexpr std::string_view kCorrupt = "Hardware key metadata is corrupt or unsupported";

// Kept by hand: a provider added to the enum is not covered by the loop below until it is listed
// here. The order follows the versions 1 to 5 passed to enclave() in this file, but nothing
// depends on it.
constexpr KeyProvider kProviders[] = {KeyProvider::secure_enclave, KeyProvider::windows_hello, KeyProvider::tpm2,
                                      KeyProvider::software_key, KeyProvider::device_identity};

TEST(KeyMetadata, WellFormedMetadataOfEveryProviderPasses) {
    for (KeyProvider p : kProviders) {
        SCOPED_TRACE(std::string(key_provider_name(p)));
        const EnclaveMetadata meta = valid_enclave(p);
        auto checked = validate_key_metadata(meta);
        ASSERT_TRUE(checked.ok()) << checked.error().message;
        // Encoding the decoded bytes again must give the stored text, which shows that the
        // validator hands back the key material whole.
        EXPECT_EQ(b64(checked->key_blob), meta.key_blob);
        EXPECT_EQ(b64(checked->peer_public_key), meta.peer_public_key);
        auto provider = key_metadata_provider(meta);
        ASSERT_TRUE(provider.ok());
        EXPECT_EQ(*provider, p);
    }
    // Upper-case hexadecimal digits and a null `tpm_backed` are accepted.
    for (std::string blob : {hello_blob_json("corsanth.vault.0123456789ABCDEF0123456789abcdef"),
                             hello_blob_json("corsanth.vault.0123456789abcdef0123456789abcdef", ",\"tpm_backed\":null"),
                             hello_blob_json("corsanth.vault.0123456789abcdef0123456789abcdef", ",\"tpm_backed\":true")})
        EXPECT_TRUE(validate_key_metadata(enclave(2, b64(blob), b64(filled(32, 7)))).ok()) << blob;
}

TEST(KeyMetadata, MalformedMetadataFailsWithOneText) {
    // Valid halves: a case that breaks one part of a record pairs it with a good other part, so
    // the named defect is what gets refused.
    const std::string peer32 = b64(filled(32, 7));
    const std::string hello = b64(hello_blob_json());
    auto tpm_with = [](std::vector<std::uint8_t> pub, std::vector<std::uint8_t> priv) {
        return enclave(3, b64(tpm_blob_json(pub, priv)), b64(tpm_point()));
    };
    auto curve = tpm_public_template();
    curve[18] = 0x00, curve[19] = 0x04;
    auto y_size = tpm_public_template();
    y_size[57] = 0x21;
    auto short_template = tpm_public_template();
    short_template.pop_back();
    auto bad_point = tpm_point();
    bad_point[37] = 0x21;

    struct Case {
        std::string_view name;
        EnclaveMetadata meta;
    };
    // The long texts stay well-formed base64, so their length is what is wrong: 8196, 132 and 1028
    // are multiples of four. 4097 bytes encode to 5464 characters, below the 8192 limit on the
    // text, so that case reaches the separate limit of 4096 decoded bytes. For the unpadded case,
    // 32 bytes encode to 44 characters, and keeping 43 drops the padding sign.
    const Case cases[] = {
        {"version 0", enclave(0, hello, peer32)},
        {"version 6", enclave(6, hello, peer32)},
        {"key_blob text over 8192", enclave(4, std::string(8196, 'A'), "")},
        {"peer text over 128", enclave(1, b64("k"), std::string(132, 'A'))},
        {"empty key_blob", enclave(4, "", "")},
        {"key_blob over 4096 bytes", enclave(1, b64(filled(4097, 1)), b64(p256_point()))},
        {"key_blob without padding", enclave(4, b64(filled(32, 9)).substr(0, 43), "")},
        {"enclave peer not uncompressed", enclave(1, b64("k"), b64(filled(65, 2)))},
        {"software key of 31 bytes", enclave(4, b64(filled(31, 9)), "")},
        {"software key with a peer byte", enclave(4, b64(filled(32, 9)), b64(filled(1, 1)))},
        {"hello 31 hex digits", enclave(2, b64(hello_blob_json("corsanth.vault.0123456789abcdef0123456789abcde")), peer32)},
        {"hello 33 hex digits", enclave(2, b64(hello_blob_json("corsanth.vault.0123456789abcdef0123456789abcdef0")), peer32)},
        {"hello g digit", enclave(2, b64(hello_blob_json("corsanth.vault.0123456789abcdeg0123456789abcdef")), peer32)},
        {"hello other prefix", enclave(2, b64(hello_blob_json("corsanth.other.0123456789abcdef0123456789abcdef")), peer32)},
        {"hello extra label", enclave(2, b64(hello_blob_json("corsanth.vault.0123456789abcdef0123456789abcdef", ",\"label\":\"x\"")), peer32)},
        {"hello trailing text", enclave(2, b64(hello_blob_json() + " x"), peer32)},
        {"hello public key empty", enclave(2, b64(R"({"key_name":"corsanth.vault.0123456789abcdef0123456789abcdef","public_key":""})"), peer32)},
        {"hello public key over 1024", enclave(2, b64(R"({"key_name":"corsanth.vault.0123456789abcdef0123456789abcdef","public_key":")" + std::string(1028, 'A') + "\"}"), peer32)},
        {"hello peer of 31 bytes", enclave(2, hello, b64(filled(31, 7)))},
        {"tpm curve 00 04", tpm_with(curve, tpm_private_blob(100))},
        {"tpm y size", tpm_with(y_size, tpm_private_blob(100))},
        {"tpm public 89 bytes", tpm_with(short_template, tpm_private_blob(100))},
        {"tpm private of 1 byte", tpm_with(tpm_public_template(), tpm_private_blob(1))},
        {"tpm private of 1025 bytes", tpm_with(tpm_public_template(), tpm_private_blob(1025))},
        {"tpm private prefix off by one", tpm_with(tpm_public_template(), tpm_private_blob(100, 1))},
        {"tpm point marker", enclave(3, b64(tpm_blob_json(tpm_public_template(), tpm_private_blob(100))), b64(bad_point))},
        {"device identity role quick", enclave(5, b64(R"({"role":"quick"})"), b64(p256_point()))},
        {"device identity not an object", enclave(5, b64(R"(["identity"])"), b64(p256_point()))},
    };
    for (const auto& c : cases) {
        auto r = validate_key_metadata(c.meta);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message, kCorrupt) << c.name;
        // Asking for the provider meets the same refusal even where the version is a known one: a
        // software key of 31 bytes carries version 4 and still gets no provider.
        auto p = key_metadata_provider(c.meta);
        ASSERT_FALSE(p.ok()) << c.name;
        EXPECT_EQ(p.error().message, kCorrupt) << c.name;
    }
    // The edge sizes themselves pass.
    EXPECT_TRUE(validate_key_metadata(tpm_with(tpm_public_template(), tpm_private_blob(2))).ok());
    EXPECT_TRUE(validate_key_metadata(tpm_with(tpm_public_template(), tpm_private_blob(1024))).ok());
    EXPECT_TRUE(validate_key_metadata(enclave(1, b64(filled(4096, 1)), b64(p256_point()))).ok());
}

TEST(KeyMetadata, HelloKeyMetadataIsReadOnlyFromHelloKeys) {
    auto hello = read_hello_key_metadata(valid_enclave(KeyProvider::windows_hello));
    ASSERT_TRUE(hello.ok());
    EXPECT_EQ(hello->metadata.key_name, "corsanth.vault.0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(hello->metadata.tpm_backed.has_value());
    EXPECT_EQ(hello->peer_public_key[31], 7);

    // A valid key of another provider gets its own text, while a version 2 record with a broken
    // blob gets the corrupt one. A caller can thus tell the wrong kind of key from a damaged one.
    auto other = read_hello_key_metadata(valid_enclave(KeyProvider::tpm2));
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message, "This key is not a Corsanth Hello key");
    auto bad = read_hello_key_metadata(enclave(2, b64("{}"), b64(filled(32, 7))));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, kCorrupt);
}

TEST(KeyMetadata, RecoveryWrapAndDeviceBindingChecks) {
    auto wrap = check_recovery_wrap(valid_wrap());
    ASSERT_TRUE(wrap.ok());
    EXPECT_EQ(wrap->salt[0], 1);
    // The ciphertext is 48 bytes, the 32-byte master key and the 16-byte AES-GCM tag, so index 47
    // is its last byte.
    EXPECT_EQ(wrap->ciphertext[47], 3);
    auto bad_wrap = [](auto change) {
        WrappedMasterKey w = valid_wrap();
        change(w);
        return w;
    };
    // Character counts cannot catch some of these: 47 and 48 bytes both encode to 64 characters,
    // so the decoded length has to be compared. Others fail on the text itself, such as 129
    // characters, which is no multiple of four.
    for (const WrappedMasterKey& w : {
             bad_wrap([](auto& w) { w.version = 2; }),
             bad_wrap([](auto& w) { w.salt = b64(filled(15, 1)); }),
             bad_wrap([](auto& w) { w.nonce = b64(filled(16, 1)); }),
             bad_wrap([](auto& w) { w.ciphertext = std::string(129, 'A'); }),
             bad_wrap([](auto& w) { w.ciphertext = b64(filled(47, 1)); }),
             bad_wrap([](auto& w) { w.salt = std::string(36, 'A'); }),
             bad_wrap([](auto& w) { w.salt = "AQEBAQEBAQEBAQEBAQEBAQ"; }),  // 16 bytes, padding left out
         }) {
        auto r = check_recovery_wrap(w);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "Recovery key metadata is corrupt or unsupported");
    }

    auto binding = check_device_binding(valid_binding());
    ASSERT_TRUE(binding.ok());
    EXPECT_EQ((*binding)[31], 4);
    // 31 and 32 bytes both encode to 44 characters, so the short digest shows up after decoding.
    // The trailing space shows that the text is taken strictly, without trimming.
    for (const DeviceBinding& b : {DeviceBinding{0, b64(filled(32, 4))}, DeviceBinding{1, b64(filled(31, 4))},
                                   DeviceBinding{1, b64(filled(32, 4)) + " "}, DeviceBinding{1, ""}}) {
        auto r = check_device_binding(b);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "Vault metadata is corrupt (invalid device binding version or digest)");
    }
}

base::Result<MasterKeyMetadata> key_metadata_read_json(std::string_view text) {
    CT_ASSIGN_OR_RETURN(auto doc, base::json::parse(text));
    return read_master_key_metadata_json(doc, doc.root());
}

TEST(KeyMetadata, MasterKeyMetadataJsonForm) {
    const MasterKeyMetadata meta = valid_metadata(KeyProvider::software_key);
    const std::string text = write_master_key_metadata(meta);
    // The whole text is compared, which fixes the member order and the absence of spaces, and
    // shows that the empty `peer_public_key` of a software key is written out and not dropped.
    EXPECT_EQ(text, R"({"provider":"software_key","enclave":{"version":4,"key_blob":")" + meta.enclave.key_blob +
                        R"(","peer_public_key":""},"recovery":{"version":1,"salt":")" + meta.recovery.salt +
                        R"(","nonce":")" + meta.recovery.nonce + R"(","ciphertext":")" + meta.recovery.ciphertext +
                        R"("},"device_binding":{"version":1,"digest":")" + meta.device_binding->digest + R"("}})");
    auto back = key_metadata_read_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, meta);

    // The tagged form of the provider, and a null binding, read too.
    auto j = nlohmann::json::parse(text);
    // nlohmann turns this nested list into an object with the one member `tpm2`, set to null. The
    // enclave keeps version 4, a software key's, and the read still succeeds: the reader does not
    // compare the provider with the enclave version.
    j["provider"] = {{"tpm2", nullptr}};
    j["device_binding"] = nullptr;
    // dump() writes the members sorted by name, so this read also shows that their order does not
    // matter.
    auto tagged = key_metadata_read_json(j.dump());
    ASSERT_TRUE(tagged.ok()) << tagged.error().message;
    EXPECT_EQ(tagged->provider, KeyProvider::tpm2);
    EXPECT_FALSE(tagged->device_binding.has_value());

    struct Case {
        std::string_view where;
        nlohmann::json value;
        std::string_view message;
    };
    // 4294967296 is 2^32, one more than a u32 can hold, so it must be refused and not wrapped
    // round to 0. Variant names are matched by case: `TPM2` is unknown although `tpm2` is
    // accepted.
    const Case cases[] = {
        {"/label", "x", "unknown field `label` in struct MasterKeyMetadata, expected one of `provider`, `enclave`, `recovery`, `device_binding`"},
        {"/enclave/label", "x", "unknown field `label` in struct EnclaveMetadata"},
        {"/recovery/label", "x", "unknown field `label` in struct WrappedMasterKey"},
        {"/device_binding/label", "x", "unknown field `label` in struct DeviceBinding, expected `version` or `digest`"},
        {"/provider", "TPM2", "unknown variant `TPM2`, expected one of `secure_enclave`, `windows_hello`, `tpm2`, `software_key`, `device_identity`"},
        {"/provider", {{"tpm2", 1}}, "invalid type for field `provider` in struct MasterKeyMetadata"},
        {"/enclave/version", 4294967296LL, "invalid type for field `version` in struct EnclaveMetadata: expected u32"},
        {"/enclave/key_blob", nullptr, "field `key_blob`"},
    };
    for (const auto& c : cases) {
        auto changed = nlohmann::json::parse(text);
        // operator[] with a pointer creates a member that does not exist, which is how the `label`
        // cases get their unknown field.
        changed[nlohmann::json::json_pointer(std::string(c.where))] = c.value;
        auto r = key_metadata_read_json(changed.dump());
        ASSERT_FALSE(r.ok()) << c.where;
        EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    }
    auto missing = nlohmann::json::parse(text);
    missing.erase("recovery");
    EXPECT_FALSE(key_metadata_read_json(missing.dump()).ok());
    // Dropping the opening brace of the valid text and putting a new start before it gives
    // `provider` twice. The text is joined by hand because an nlohmann object holds a name once.
    auto repeated = key_metadata_read_json(R"({"provider":"tpm2",)" + text.substr(1));
    ASSERT_FALSE(repeated.ok());
    EXPECT_NE(repeated.error().message.find("duplicate field `provider`"), std::string::npos);
}

// The enclave record read from its own text, as the agent link and the vault file carry it.
base::Result<EnclaveMetadata> read_enclave_text(const std::string& text) {
    auto doc = base::json::parse(text);
    if (!doc)
        return std::move(doc).error();
    return read_enclave_metadata_json(*doc, doc->root());
}

TEST(KeyMetadata, EnclaveMetadataReadsTheObjectOrTheArrayAndNothingElse) {
    // Four base64 characters hold three bytes, far short of the 32-byte peer that the validator
    // cases use for version 2. That such a record reads shows that the reader leaves sizes to
    // validate_key_metadata.
    const EnclaveMetadata meta = enclave(2, "QUJD", "REVG");
    const std::string text = base::json::to_std(base::json::write_compact(enclave_metadata_to_json(meta)));
    EXPECT_EQ(text, R"({"version":2,"key_blob":"QUJD","peer_public_key":"REVG"})");
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // empty: reads as `meta`
    };
    // An array must have exactly three items, in the written order. With two fields absent, the
    // message names `version`, the earlier of them in that order. White space after the value is
    // accepted, but a further character is not.
    const std::vector<Case> cases{
        {"the written form", text, ""},
        {"members in another order", R"({"peer_public_key":"REVG","key_blob":"QUJD","version":2})", ""},
        {"the array form", R"([2,"QUJD","REVG"])", ""},
        {"trailing spaces and LF", text + "  \n", ""},
        {"missing peer_public_key", R"({"version":2,"key_blob":"QUJD"})", "missing field `peer_public_key`"},
        {"missing version and key_blob", R"({"peer_public_key":"REVG"})", "missing field `version`"},
        {"a fourth member", R"({"version":2,"key_blob":"QUJD","peer_public_key":"REVG","x":1})", "unknown field `x`"},
        {"a repeated version", R"({"version":2,"version":2,"key_blob":"QUJD","peer_public_key":"REVG"})",
         "duplicate field `version`"},
        {"version 4294967296", R"({"version":4294967296,"key_blob":"QUJD","peer_public_key":"REVG"})", "version"},
        {"version -1", R"({"version":-1,"key_blob":"QUJD","peer_public_key":"REVG"})", "version"},
        {"version \"2\"", R"({"version":"2","key_blob":"QUJD","peer_public_key":"REVG"})", "version"},
        {"version 1.0", R"({"version":1.0,"key_blob":"QUJD","peer_public_key":"REVG"})", "version"},
        {"an array of four", R"([2,"QUJD","REVG",1])", "EnclaveMetadata"},
        {"an array of two", R"([2,"QUJD"])", "EnclaveMetadata"},
        {"a trailing character", text + " x", "trailing"},
        {"a trailing TAB and x", text + "\tx", "trailing"},
    };
    for (const Case& c : cases) {
        auto read = read_enclave_text(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().message;
            EXPECT_EQ(*read, meta) << c.what;
        } else {
            ASSERT_FALSE(read.ok()) << c.what;
            EXPECT_NE(read.error().message.find(c.error), std::string::npos) << c.what << ": " << read.error().message;
        }
    }
    // The largest u32 and an empty blob read as they stand, although the validator refuses version
    // 6 and an empty blob.
    EXPECT_EQ(read_enclave_text(R"({"version":4294967295,"key_blob":"","peer_public_key":""})")->version, 4294967295u);
}

}  // namespace
}  // namespace ct::vault
