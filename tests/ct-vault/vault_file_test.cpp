/*
 * Seals small vault documents into the encrypted JSON file format, opens them again, and checks
 * what comes back for sound, altered and malformed input. Most tests make one good file through
 * encrypt_ok or seal_by_hand, change its text, and compare the message that parsing, decryption or
 * the metadata read gives. The first group works on strings in memory with a key at hand; the
 * fixture tests put files on disk and call read_master_key_metadata, which takes a path and no
 * key. Expected messages are compared as text, so rewording an error in the vault code shows up
 * here.
 */
#include "ct-vault/vault_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-base/random.hpp"
#include "ct-vault/aad_labels.hpp"
#include "fixtures.hpp"
#include "temp_dir.hpp"

namespace ct::vault {
namespace {

using namespace testing;

using testing::kTampered;
// A 32-byte key made of one repeated byte. Equal fills give equal keys and different fills give
// different ones, so a test gets a wrong key by changing one number, such as 0x43 against a file
// sealed with 0x42.
struct VaultFileKey {
    std::array<std::uint8_t, 32> bytes{};
    explicit VaultFileKey(std::uint8_t fill) { bytes.fill(fill); }
    MasterKeyView view() const { return MasterKeyView(bytes); }
};

// One credential under one type, with fixed timestamps, so two calls encode to the same text and
// seal to ciphertexts of the same length. Tests rely on both: the round trip compares encodings,
// and the replacement test needs files of equal size. The value contains "s3cr3t", which the round
// trip searches for in the sealed file.
VaultData vault_file_sample_data() {
    VaultData data;
    data.types["api"] = TypeRecord{"APIs", "2025-01-31T08:05:09.123Z", "2025-01-31T08:05:09.123Z"};
    CredentialRecord c;
    c.value = "sk-live-s3cr3t";
    c.created_at = c.updated_at = "2025-01-31T08:05:09.123Z";
    data.credentials["api"]["openai"] = c;
    return data;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return void and this function
// returns a string. On failure the test is marked failed and the caller carries on with an empty
// string.
std::string encrypt_ok(const VaultData& data, const VaultFileKey& key, const std::optional<MasterKeyMetadata>& meta) {
    auto bytes = encrypt_vault_file(data, key.view(), meta);
    EXPECT_TRUE(bytes.ok()) << bytes.error().message;
    return bytes.ok() ? *bytes : std::string();
}

// Seals `plaintext` under `aad` by hand, as some other writer would have.
std::string seal_by_hand(std::string_view plaintext, const VaultFileKey& key, const std::vector<std::uint8_t>& aad,
                         const std::optional<MasterKeyMetadata>& meta = std::nullopt) {
    // AES-GCM takes a 12-byte nonce here; it is drawn at random and stored beside the ciphertext,
    // since opening needs the same one.
    std::array<std::uint8_t, 12> nonce{};
    EXPECT_TRUE(base::fill_random(nonce).ok());
    auto sealed = aes256gcm_encrypt(key.view(), nonce, aad, bytes(plaintext));
    EXPECT_TRUE(sealed.ok());
    // The sealed output is the ciphertext followed by a 16-byte tag, and the file stores the two
    // apart. For the 13-byte plaintext {"version":2} the output is 29 bytes, n is 13, and bytes 13
    // to 28 are the tag.
    const std::size_t n = sealed->size() - 16;
    // The record takes the tag before the ciphertext, the reverse of their order in the sealed
    // output. `meta` is written into the record as given; it is covered by the tag only if the
    // caller put it in `aad`.
    EncryptedFile f{1, "aes-256-gcm", b64(std::vector<std::uint8_t>(nonce.begin(), nonce.end())),
                    b64(std::vector<std::uint8_t>(sealed->begin() + static_cast<std::ptrdiff_t>(n), sealed->end())),
                    b64(std::vector<std::uint8_t>(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(n))),
                    meta};
    return encode_encrypted_file(f);
}

// Folds three outcomes into one string, so a table can hold a single expected text: "parse: ..."
// when the JSON record does not read, the bare message when decryption or the document inside is
// refused, and "(opened)" on success. The prefix tells which stage refused.
std::string open_error(std::string_view file_bytes, const VaultFileKey& key) {
    auto file = parse_encrypted_file(file_bytes);
    if (!file.ok())
        return "parse: " + file.error().message;
    auto data = decrypt_vault_file(*file, key.view());
    return data.ok() ? std::string("(opened)") : data.error().message;
}

TEST(VaultFile, SealsAndOpensWithAndWithoutMetadata) {
    const VaultFileKey key(0x42);
    // The additional data differs between the two forms, so each needs its own round trip.
    for (const auto& meta : {std::optional<MasterKeyMetadata>(), std::optional(valid_metadata())}) {
        const std::string bytes = encrypt_ok(vault_file_sample_data(), key, meta);
        EXPECT_EQ(bytes.find("s3cr3t"), std::string::npos);
        auto file = parse_encrypted_file(bytes);
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(file->master_key, meta);
        auto data = decrypt_vault_file(*file, key.view());
        ASSERT_TRUE(data.ok()) << data.error().message;
        // Compares the encoded documents, which covers what the encoder writes without needing an
        // equality operator on VaultData.
        EXPECT_EQ(encode_vault_data(*data), encode_vault_data(vault_file_sample_data()));
        // A wrong key gives the same text as an altered file: the tag check fails in both cases
        // and cannot tell them apart.
        EXPECT_EQ(open_error(bytes, VaultFileKey(0x43)), kTampered);
    }
    const std::string text = encrypt_ok(VaultData{}, key, std::nullopt);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It pins the member order and the lack of white space in the written form.
    EXPECT_EQ(text.rfind(R"({"v":1,"alg":"aes-256-gcm","iv":")", 0), 0u) << text;
}

// Document, key and metadata are the same in both calls, so the nonce is the one thing that can
// make the results differ. GCM depends on this: a nonce used twice under one key exposes how the
// two plaintexts relate.
TEST(VaultFile, EveryEncryptionDrawsAFreshNonce) {
    const VaultFileKey key(1);
    auto a = parse_encrypted_file(encrypt_ok(vault_file_sample_data(), key, valid_metadata()));
    auto b = parse_encrypted_file(encrypt_ok(vault_file_sample_data(), key, valid_metadata()));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->iv, b->iv);
    EXPECT_NE(a->tag, b->tag);
    EXPECT_NE(a->ct, b->ct);
}

TEST(VaultFile, DamagedFilesFailWithTheirTexts) {
    const VaultFileKey key(7);
    const std::string good = encrypt_ok(vault_file_sample_data(), key, valid_metadata());
    // Starts from `good` on each call, so edits do not add up. A pointer to a member that does not
    // exist creates it, which is how "/comment" becomes an unknown key. nlohmann::json also sorts
    // keys by name, so edited files have another member order; the unknown-key case still opens,
    // so order alone is not a reason for refusal.
    auto edited = [&](std::string_view pointer, const nlohmann::json& value) {
        auto j = nlohmann::json::parse(good);
        j[nlohmann::json::json_pointer(std::string(pointer))] = value;
        return j.dump();
    };
    // Twelve bytes encode to 16 base64 characters without padding, so index 15 is the last one and
    // carries six full bits. Swapping it for "A", or for "B" if it was "A", leaves valid base64
    // for a different nonce.
    const std::string iv = nlohmann::json::parse(good)["iv"];
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string_view expected;
    };
    // Rows starting with "parse: " must fail while the record is read; the others must get past
    // that. Eleven bytes encode to 16 characters ending in one "=", so cutting to 15 drops just
    // the padding. The repeated key is spliced in as text because a parsed JSON object holds one
    // value per name.
    const Case cases[] = {
        {"v 2, base64 broken too", edited("/v", 2), "Unsupported vault format"},
        {"alg upper case", edited("/alg", "AES-256-GCM"), "Unsupported vault format"},
        {"iv altered", edited("/iv", iv.substr(0, 15) + (iv[15] == 'A' ? "B" : "A")), kTampered},
        {"iv missing its padding char", edited("/iv", b64(filled(11, 1)).substr(0, 15)), kTampered},
        {"16-byte iv", edited("/iv", b64(filled(16, 1))), kTampered},
        {"12-byte tag", edited("/tag", b64(filled(12, 1))), kTampered},
        {"empty ct", edited("/ct", ""), kTampered},
        {"another recovery salt", edited("/master_key/recovery/salt", b64(filled(16, 0xEE))), kTampered},
        {"metadata removed", [&] {
             // Without the member, the additional data is rebuilt as the bare label, which is not
             // what the file was sealed under, so stripping the metadata is noticed.
             auto j = nlohmann::json::parse(good);
             j.erase("master_key");
             return j.dump();
         }(),
         kTampered},
        {"unknown top-level key", edited("/comment", "ignored"), "(opened)"},
        {"repeated top-level key", R"({"v":1,)" + good.substr(1), "parse: duplicate field `v` in struct EncryptedFile"},
        {"missing ct", [&] {
             auto j = nlohmann::json::parse(good);
             j.erase("ct");
             return j.dump();
         }(),
         "parse: missing field `ct` in struct EncryptedFile"},
        {"v 256", edited("/v", 256), "parse: invalid type for field `v` in struct EncryptedFile: expected u8"},
        {"trailing text", good + "x", "parse: trailing characters"},
        {"array form", [&] {
             // The array form is read by position. ordered_json keeps the members in file order;
             // the plain json type would sort them by name and put each value in the wrong place.
             auto j = nlohmann::ordered_json::parse(good);
             nlohmann::ordered_json a = nlohmann::ordered_json::array();
             for (const auto& [k, v] : j.items())
                 a.push_back(v);
             return a.dump();
         }(),
         "(opened)"},
    };
    // Compares as many characters as the expected text has, so a message may go on, for instance
    // with a position, and still match.
    for (const auto& c : cases)
        EXPECT_EQ(open_error(c.bytes, key).substr(0, c.expected.size()), c.expected) << c.name;

    // Version and algorithm are checked before any base64 is decoded.
    auto file = parse_encrypted_file(edited("/v", 2));
    ASSERT_TRUE(file.ok());
    // "!" is not base64, so if decoding came first the error would be a different one.
    file->iv = "!";
    EXPECT_EQ(check_encrypted_file(*file).error().message, "Unsupported vault format");
}

TEST(VaultFile, AdditionalDataBindsTheMetadata) {
    auto bare = build_vault_aad(std::nullopt);
    ASSERT_TRUE(bare.ok());
    // Without metadata the additional data is just the 17-byte base label; the offsets below count
    // on that length.
    EXPECT_EQ(*bare, bytes("corsanth-vault-v1"));
    const MasterKeyMetadata meta = valid_metadata();
    auto aad = build_vault_aad(meta);
    ASSERT_TRUE(aad.ok());
    // With metadata it is the base label, a provider label between slashes, and the metadata
    // exactly as written to text. A change to how metadata is written therefore changes what
    // existing files are checked against.
    EXPECT_EQ(*aad, bytes("corsanth-vault-v1/windows-hello-v1/" + write_master_key_metadata(meta)));
    const std::pair<KeyProvider, std::string_view> suffixes[] = {
        {KeyProvider::secure_enclave, "/secure-enclave-v1/"}, {KeyProvider::tpm2, "/tpm2-v1/"},
        {KeyProvider::software_key, "/software-key-v1/"}, {KeyProvider::device_identity, "/device-identity-provider-v1/"}};
    for (const auto& [provider, suffix] : suffixes) {
        auto a = build_vault_aad(valid_metadata(provider));
        ASSERT_TRUE(a.ok());
        // Skips the 17-byte base label and compares the provider part. For "/tpm2-v1/", nine
        // characters, that is bytes 17 to 25.
        EXPECT_EQ(std::string(a->begin() + 17, a->begin() + 17 + static_cast<std::ptrdiff_t>(suffix.size())), suffix);
    }

    // Files without metadata open under either bare label; files with metadata under neither.
    const VaultFileKey key(9);
    // The view is copied into a string within the same statement, while the temporary it looks
    // into still exists.
    const std::string plain(encode_vault_data(vault_file_sample_data()).view());
    EXPECT_EQ(open_error(seal_by_hand(plain, key, bytes(labels::kVaultLegacy)), key), "(opened)");
    EXPECT_EQ(open_error(seal_by_hand(plain, key, bytes(labels::kVaultBase)), key), "(opened)");
    // Here the record carries metadata that the tag does not cover. Opening builds the additional
    // data from the record's metadata, so it differs from the bare label and the tag check fails.
    EXPECT_EQ(open_error(seal_by_hand(plain, key, bytes(labels::kVaultBase), meta), key), kTampered);
    EXPECT_EQ(open_error(seal_by_hand(plain, key, bytes(labels::kVaultLegacy), meta), key), kTampered);
}

TEST(VaultFile, PlaintextThatDoesNotReadIsRefused) {
    const VaultFileKey key(3);
    // Key, label and tag are right in these cases, so decryption succeeds and the refusal comes
    // from reading the document inside.
    EXPECT_EQ(open_error(seal_by_hand(R"({"version":2})", key, bytes(labels::kVaultBase)), key),
              "Unsupported vault version");
    const std::string err = open_error(
        seal_by_hand(R"({"version":1,"credentials":{"t":{"c":{"value":"s3cr3t"}}}})", key, bytes(labels::kVaultBase)),
        key);
    // The whole message is compared: it names the missing field and its struct, and so cannot also
    // carry the credential's value.
    EXPECT_EQ(err, "Internal error: missing field `createdAt` in struct CredentialRecord");

    // Sealing applies the same version rule as opening, with the same text, so a file that could
    // not be opened again is not produced.
    VaultData v2 = vault_file_sample_data();
    v2.version = 2;
    auto refused = encrypt_vault_file(v2, key.view(), std::nullopt);
    ASSERT_FALSE(refused.ok()) << "no bytes for a document that would not load";
    EXPECT_EQ(refused.error().message, "Unsupported vault version");
}

// Calls the cipher directly, below the file layer, with a tag that was never computed for this
// ciphertext, to pin the message the primitive itself gives.
TEST(VaultFile, PrimitiveDecryptionFailureText) {
    const VaultFileKey key(5);
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 16> tag{};
    const auto ct = filled(8, 1);
    auto r = aes256gcm_decrypt(key.view(), nonce, {}, ct, tag);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Decryption failed");
}

// gtest builds a new fixture object for each test, so each has its own `dir`. `write` puts the
// bytes at the one name "vault.enc" and returns its path; the mode matters because a file readable
// by others is refused.
class MasterKeyMetadataFile : public ::testing::Test {
  protected:
    TempDir dir;
    const VaultFileKey key{0x10};
    std::filesystem::path write(std::string_view bytes, mode_t mode = 0600) { return dir.write("vault.enc", bytes, mode); }
};

TEST_F(MasterKeyMetadataFile, ReadsCheckedMetadata) {
    // A missing file is a success with an empty optional, not an error. A file sealed without
    // metadata gives the same answer below, so a caller cannot tell the two apart from this
    // result.
    auto none = read_master_key_metadata(dir / "vault.enc");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    // write("x") makes vault.enc a regular file, so the path asks for an entry beneath something
    // that is not a directory.
    auto under_file = read_master_key_metadata(write("x") / "vault.enc");
    ASSERT_TRUE(under_file.ok()) << "a path under a file does not exist either";

    write(encrypt_ok(vault_file_sample_data(), key, std::nullopt));
    auto bare = read_master_key_metadata(dir / "vault.enc");
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->has_value());

    const MasterKeyMetadata meta = valid_metadata();
    write(encrypt_ok(vault_file_sample_data(), key, meta));
    auto read = read_master_key_metadata(dir / "vault.enc");
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->value(), meta);
}

TEST_F(MasterKeyMetadataFile, ReadsAReplacedFileAfresh) {
    // Each version is put in place the way every writer does it, by rename, with the size and
    // the last-write time of the one before: only the file itself tells them apart. What was
    // read from an earlier version is never the answer for a later one, and a damaged file
    // fails with its own error however often it is read.
    const MasterKeyMetadata first = valid_metadata();
    MasterKeyMetadata second = first;
    second.recovery.salt = b64(filled(16, 9));
    const std::string good = encrypt_ok(vault_file_sample_data(), key, first);
    const std::string other_key = encrypt_ok(vault_file_sample_data(), key, second);
    // Guards the premise of the test: if the sizes differed, a reader that compared sizes could
    // notice the replacement.
    ASSERT_EQ(other_key.size(), good.size());
    std::string other_format = good;
    // The two algorithm names are both 11 characters long, so the size stays the same.
    other_format.replace(other_format.find("aes-256-gcm"), 11, "aes-256-gcx");
    std::string bad_ciphertext = good;
    // The searched text is six characters long, so this is the index of the first base64
    // character. "*" is outside the base64 alphabet and again keeps the size.
    const std::size_t ct_at = bad_ciphertext.find("\"ct\":\"") + 6;
    bad_ciphertext[ct_at] = '*';

    const std::filesystem::path path = dir / "vault.enc";
    // The old time has to be taken before the rename, after which `path` names the new file. The
    // new file is stamped before it is moved, so it never appears at `path` with another time.
    const auto replace = [&](const std::string& bytes) {
        const auto previous = std::filesystem::last_write_time(path);
        const std::filesystem::path next = dir.write("vault.enc.next", bytes);
        std::filesystem::last_write_time(next, previous);
        std::filesystem::rename(next, path);
    };
    write(good);
    for (int round = 0; round < 2; ++round) {
        auto read = read_master_key_metadata(path);
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(read->value(), first);
    }
    replace(other_key);
    auto replaced = read_master_key_metadata(path);
    ASSERT_TRUE(replaced.ok()) << replaced.error().message;
    EXPECT_EQ(replaced->value(), second);
    struct Case {
        std::string_view name;
        const std::string& bytes;
        std::string expected;
    };
    const Case damaged[] = {{"format", other_format, "Unsupported vault format"},
                            {"ciphertext", bad_ciphertext, std::string(kTampered)}};
    for (const auto& c : damaged) {
        // Puts a sound file back and reads it successfully first, so there is an earlier good
        // answer that the read of the damaged file could wrongly repeat.
        replace(good);
        ASSERT_TRUE(read_master_key_metadata(path).ok()) << c.name;
        replace(c.bytes);
        for (int round = 0; round < 2; ++round) {
            auto r = read_master_key_metadata(path);
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message, c.expected) << c.name;
        }
    }
    // Opened and checked on every read: a file made readable by others is refused at once.
    replace(good);
    ASSERT_TRUE(read_master_key_metadata(path).ok());
    // Changes the permissions only; the bytes and the last-write time stay as they were for the
    // successful read just above.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto exposed = read_master_key_metadata(path);
    ASSERT_FALSE(exposed.ok());
    EXPECT_NE(exposed.error().message.find("must have a private DACL"), std::string::npos) << exposed.error().message;
}

// The metadata read checks the ciphertext's text as a load's read does but does not decode
// it: a very long `ct` still gives the metadata, and a file cut short, or whose `ct` is not
// canonical, fails with the error the load's read gives for the same bytes.
TEST_F(MasterKeyMetadataFile, ReadsTheMetadataBesideALongCiphertextAndRefusesWhatALoadRefuses) {
    const MasterKeyMetadata meta = valid_metadata();
    const std::string good = encrypt_ok(vault_file_sample_data(), key, meta);
    const std::size_t ct_at = good.find("\"ct\":\"") + 6;
    const std::size_t ct_end = good.find('"', ct_at);
    const std::filesystem::path path = dir / "vault.enc";
    int version = 0;
    const auto replace = [&](const std::string& bytes) {
        const std::filesystem::path next = dir.write("vault.enc." + std::to_string(++version), bytes);
        std::filesystem::rename(next, path);
    };
    std::string long_ct = good;
    // 6 << 20 is 6,291,456 bytes, a multiple of three, so the text is 8,388,608 characters with no
    // padding. The tag no longer fits this ciphertext, yet the read succeeds: without a key it
    // checks the form of the record, not its authenticity.
    long_ct.replace(ct_at, ct_end - ct_at, base::base64_encode(std::vector<std::uint8_t>(6 << 20, 0x5a)));
    replace(long_ct);
    auto read = read_master_key_metadata(path);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->value(), meta);

    std::vector<std::string> refused;
    // The cuts fall after the opening brace, two characters into the iv, at the start of ct,
    // inside a base64 group, just after ct's closing quote, within the metadata, and before the
    // final brace.
    for (const std::size_t cut : {std::size_t{1}, good.find("\"iv\"") + 8, ct_at, ct_at + 7, ct_end + 1,
                                  good.find("master_key") + 20, good.size() - 1})
        refused.push_back(good.substr(0, cut));
    refused.push_back(std::string(good).erase(ct_at, 1));                    // not whole groups
    refused.push_back(std::string(good).replace(ct_end - 1, 1, "-"));        // not the alphabet
    refused.push_back(std::string(good).erase(ct_at, ct_end - ct_at));       // empty
    for (const std::string& bytes : refused) {
        replace(bytes);
        // Opened again for each file, since the rename puts a different file at `path`. The result
        // holds an optional, so both layers are checked before the double dereference.
        auto opened = open_vault_file(path);
        ASSERT_TRUE(opened.ok() && *opened);
        const auto whole = read_vault_file(**opened, path);
        ASSERT_FALSE(whole.ok()) << bytes.size();
        const auto metadata = read_master_key_metadata(path);
        ASSERT_FALSE(metadata.ok()) << bytes.size();
        // The expected text is whatever the load's read says, so the two reads must change
        // together.
        EXPECT_EQ(metadata.error().message, whole.error().message) << bytes.size();
    }
}

// The metadata read passes over `ct` a chunk at a time and reads the rest of the record
// around a stand-in for it: every form of file, written or not, must give what the whole read
// gives, the metadata or the error. The ciphertext here spans several chunks, and the damage
// sits at and beside the chunk boundaries too.
TEST_F(MasterKeyMetadataFile, ReadPastTheCiphertextAnswersAsTheWholeRead) {
    const MasterKeyMetadata meta = valid_metadata();
    std::string good = encrypt_ok(vault_file_sample_data(), key, meta);
    const std::size_t ct_at = good.find("\"ct\":\"") + 6;
    // 150,000 bytes encode to 200,000 characters without padding. The closing quote moves, so
    // `ct_end` and `close` are looked up only after this replacement.
    good.replace(ct_at, good.find('"', ct_at) - ct_at, base::base64_encode(filled(150000, 0x37)));
    const std::size_t ct_end = good.find('"', ct_at);
    const std::size_t close = good.rfind('}');
    // Returns a changed copy, with one character replaced unless told otherwise. Offsets count
    // from the start of the file, so a position within the ciphertext needs `ct_at` added.
    const auto at = [&](std::size_t offset, std::string_view with, std::size_t erase = 1) {
        return std::string(good).replace(offset, erase, with);
    };
    // The 15 skipped characters are ct's closing quote and the 14 of the text named alongside.
    // This holds only while the metadata directly follows ct and is the last member.
    const std::string metadata_text = good.substr(ct_end + 15, close - ct_end - 15);  // after ,"master_key":
    // `head` keeps the opening brace, which is why the rows that reorder members use
    // head.substr(1). `ct_member` runs from the quote before ct through the closing quote of its
    // value, with no commas.
    const std::string head = good.substr(0, good.find(",\"ct\""));
    const std::string ct_member = good.substr(good.find(",\"ct\"") + 1, ct_end + 1 - good.find(",\"ct\"") - 1);
    // One byte beyond 150,000 adds a final group of two characters and two "=", 200,004 in all.
    const std::string padded = base::base64_encode(filled(150001, 0x37));  // ends in "=="
    std::string bad_bits = good;
    bad_bits.replace(ct_at, ct_end - ct_at, padded);
    // The last byte, 0x37, splits into 001101 and 11 followed by four zero bits: "N" and "w". "x"
    // sets the lowest of those four, so the text decodes to the same bytes but is not the
    // canonical encoding.
    bad_bits[ct_at + padded.size() - 3] = 'x';  // "w" there carries the last byte's bits, "x" one more

    // Rows have no expected result, because the whole read supplies it; a new form needs just a
    // name and its bytes. The plain offsets 65535, 65536 and 131072 count from the start of the
    // file and lie around multiples of 65536, well inside the long ciphertext. "=A" in place of
    // "==" keeps whole groups, so only the order of the characters is wrong there.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"as written", good},
        {"padded", std::string(good).replace(ct_at, ct_end - ct_at, padded)},
        {"non-zero bits after the padding", bad_bits},
        {"an escape in ct", at(ct_at + 70000, "\\u0041")},
        {"an escaped slash in ct", at(ct_at + 10, "\\/")},
        {"padding inside ct", at(ct_at + 65530, "=")},
        {"padding before the last group", at(ct_end - 5, "=")},
        {"three padding characters", std::string(good).replace(ct_at, ct_end - ct_at, padded.substr(0, padded.size() - 2) + "===")},
        {"alphabet after padding", std::string(good).replace(ct_at, ct_end - ct_at, padded.substr(0, padded.size() - 2) + "=A")},
        {"not whole groups", std::string(good).erase(ct_end - 1, 1)},
        {"one group", std::string(good).replace(ct_at, ct_end - ct_at, "QUJD")},
        {"a character at the chunk's end", at(65535, "-")},
        {"a character at the next chunk's start", at(65536, "-")},
        {"a character two chunks on", at(131072, ".")},
        {"a control character in ct", at(ct_at + 99999, "\x01")},
        {"text beyond ASCII in ct", at(ct_at + 3, "\xc3\xa9")},
        {"the quote cut off", good.substr(0, ct_end)},
        {"trailing text", good + "x"},
        {"trailing white space", good + " \n"},
        {"white space around every token", "{ " + head.substr(1) + " , " + ct_member + " ,\n\"master_key\" :\t" +
                                              metadata_text + " } "},
        {"metadata first", "{\"master_key\":" + metadata_text + "," + head.substr(1) + "," + ct_member + "}"},
        {"ct first", "{" + ct_member + "," + head.substr(1) + ",\"master_key\":" + metadata_text + "}"},
        {"ct twice", std::string(good).insert(close, ",\"ct\":\"QUJD\"")},
        {"metadata twice", std::string(good).insert(close, ",\"master_key\":" + metadata_text)},
        {"no metadata", good.substr(0, ct_end + 1) + "}"},
        {"null metadata", good.substr(0, ct_end + 1) + ",\"master_key\":null}"},
        {"a long unknown member first", "{\"x\":\"" + std::string(70000, 'y') + "\"," + good.substr(1)},
        {"an unknown member after ct", std::string(good).insert(ct_end + 1, ",\"x\":[1,{\"ct\":2}]")},
        {"ct is a number", good.substr(0, ct_at - 1) + "5" + good.substr(ct_end + 1)},
        {"ct is a key inside a member", "{\"x\":{\"ct\":\"QUJD\"}," + good.substr(1)},
        {"the array form", "[1,\"aes-256-gcm\",\"x\",\"y\",\"QUJD\"]"},
        {"a damaged metadata record", std::string(good).replace(good.find("\"provider\""), 10, "\"provides\"")},
    };
    const std::filesystem::path path = dir / "vault.enc";
    int version = 0;
    for (const auto& [name, bytes] : files) {
        const std::filesystem::path next = dir.write("vault.enc." + std::to_string(++version), bytes);
        std::filesystem::rename(next, path);
        auto opened = open_vault_file(path);
        ASSERT_TRUE(opened.ok() && *opened) << name;
        const auto whole = read_vault_file(**opened, path);
        const auto metadata = read_master_key_metadata(path);
        // Both reads must first agree on success or failure; only then can metadata be compared
        // with metadata, or message with message.
        ASSERT_EQ(metadata.ok(), whole.ok())
            << name << ": " << (whole.ok() ? metadata.error().message : whole.error().message);
        if (whole.ok())
            EXPECT_EQ(*metadata, whole->file.master_key) << name;
        else
            EXPECT_EQ(metadata.error().message, whole.error().message) << name;
    }
}

TEST_F(MasterKeyMetadataFile, RefusesBadFilesAndMetadata) {
    const std::string good = encrypt_ok(vault_file_sample_data(), key, valid_metadata());
    auto edited = [&](std::string_view pointer, const nlohmann::json& value) {
        auto j = nlohmann::json::parse(good);
        j[nlohmann::json::json_pointer(std::string(pointer))] = value;
        return j.dump();
    };
    // Some messages begin with the path, so the expected text is built from this test's own
    // directory.
    const std::string path = (dir / "vault.enc").string();
    struct Case {
        std::string_view name;
        std::string bytes;
        mode_t mode;
        std::string expected;
    };
    // The metadata is checked in plain form, with no key and no decryption, so each damaged part
    // is reported by its own message instead of as tampering. The provider row changes only the
    // name and leaves the details of the other provider in place. The last row has sound content
    // and differs in its mode alone.
    const Case cases[] = {
        {"provider changed", edited("/master_key/provider", "tpm2"), 0600, "Key provider does not match its metadata"},
        {"enclave corrupt", edited("/master_key/enclave/version", 6), 0600,
         "Hardware key metadata is corrupt or unsupported"},
        {"wrap corrupt", edited("/master_key/recovery/version", 2), 0600, "Recovery key metadata is corrupt or unsupported"},
        {"binding corrupt", edited("/master_key/device_binding/digest", b64(filled(31, 1))), 0600,
         "Vault metadata is corrupt (invalid device binding version or digest)"},
        {"format", edited("/alg", "aes-128-gcm"), 0600, "Unsupported vault format"},
        {"short iv", edited("/iv", b64(filled(8, 1))), 0600, std::string(kTampered)},
        {"not JSON", "{", 0600, "Internal error: unexpected end of input at byte 2"},
        {"extra metadata key", edited("/master_key/label", "x"), 0600, "Internal error: unknown field `label`"},
        {"readable by others", good, 0644,
         path + " must have a private DACL and a trusted owner (Administrators/SYSTEM in production)"},
    };
    for (const auto& c : cases) {
        write(c.bytes, c.mode);
        auto r = read_master_key_metadata(dir / "vault.enc");
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message.substr(0, c.expected.size()), c.expected) << c.name << ": " << r.error().message;
    }

    // The regular file has to go first, as create_directory cannot make a directory over it. A
    // directory at the path is an error, unlike a path where nothing exists.
    std::filesystem::remove(dir / "vault.enc");
    std::filesystem::create_directory(dir / "vault.enc");
    auto dir_in_place = read_master_key_metadata(dir / "vault.enc");
    ASSERT_FALSE(dir_in_place.ok());
    EXPECT_EQ(dir_in_place.error().message, path + " has the wrong file type");
}

}  // namespace
}  // namespace ct::vault
