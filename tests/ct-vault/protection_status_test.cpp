/*
 * Checks the status that read_protection_status reports for a data folder, using nothing but the
 * files in it. The first test prepares one folder per table row, from empty through old formats to
 * vaults sealed under each kind of key provider, and compares the whole status. The second covers
 * the folder itself, which is created when missing and refused when it is a symbolic link, and
 * then metadata that fails its check.
 */
#include "ct-vault/protection_status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ct-i18n/language.hpp"
#include "temp_dir.hpp"
#include "vault_fixture.hpp"

namespace ct::vault {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The extra text goes into the blob's JSON as it stands, so unless empty it must begin with a
// comma, as in ,"tpm_backed":true.
MasterKeyMetadata hello_metadata(std::string_view extra) {
    MasterKeyMetadata m = valid_metadata(KeyProvider::windows_hello);
    m.enclave.key_blob = b64(hello_blob_json("corsanth.vault.0123456789abcdef0123456789abcdef", extra));
    return m;
}

TEST(ProtectionStatus, DescribesEachKindOfFolder) {
    ::setenv("CORSANTH_LANG", "en", 1);
    i18n::forget_language_for_tests();
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        VaultProtectionStatus expected;
    };
    // The content is a lone x, so rows that use this show that the file's presence is enough to
    // change the status.
    const auto plain = [](const fs::path& d, std::string_view name) { std::ofstream(d / name) << "x"; };
    const auto sealed = [](const MasterKeyMetadata& m) {
        // Captures the metadata by value, because the row's function runs long after the temporary
        // it was given is gone.
        return [m](const fs::path& d) { write_sealed_vault(d, VaultData{}, 0x42, m); };
    };
    // The second expected value has three states: true when the Windows Hello blob says
    // tpm_backed, false for the software key, and nullopt in the other rows, tpm2 included.
    const std::vector<Case> cases = {
        {"empty folder", [](const fs::path&) {}, {"uninitialized", std::nullopt, false, false, false, false, true}},
        {"legacy key only", [&](const fs::path& d) { plain(d, "master.key"); },
         {"migration_required", std::nullopt, false, false, false, true, true}},
        {"vault without key metadata",
         [](const fs::path& d) {
             // Encrypted with a key but without key metadata, which is what makes the status ask
             // for migration.
             auto content = encrypt_vault_file(VaultData{}, test_key(), std::nullopt);
             // An ASSERT inside a lambda leaves only the lambda, so the loop below would still go
             // on to read the status.
             ASSERT_TRUE(content.ok());
             ASSERT_TRUE(write_vault_file(build_data_dir_paths(d), std::string_view(*content)).ok());
         },
         {"migration_required", std::nullopt, false, false, false, false, true}},
        {"migration backup beside a new vault",
         [&](const fs::path& d) {
             // The vault is sealed first and the backup put beside it; the provider is still
             // reported, along with the backup.
             sealed(valid_metadata(KeyProvider::software_key))(d);
             plain(d, "vault.migration-backup.enc");
         },
         {"software_key", false, true, true, true, false, false}},
        {"windows hello, not reported", sealed(hello_metadata("")),
         {"windows_hello", std::nullopt, true, true, false, false, false}},
        {"windows hello in a TPM", sealed(hello_metadata(",\"tpm_backed\":true")),
         {"windows_hello", true, true, true, false, false, false}},
        {"tpm2 without binding", sealed(valid_metadata(KeyProvider::tpm2, false)),
         {"tpm2", std::nullopt, true, false, false, false, true}},
        {"secure enclave", sealed(valid_metadata(KeyProvider::secure_enclave)),
         {"secure_enclave", std::nullopt, true, true, false, false, true}},
        {"device identity", sealed(valid_metadata(KeyProvider::device_identity)),
         {"device_identity", std::nullopt, true, true, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, so that no file from one case can affect the next.
        TempDir tmp;
        c.prepare(tmp.path());
        auto status = read_protection_status(build_data_dir_paths(tmp.path()));
        ASSERT_TRUE(status.ok()) << status.error().message;
        EXPECT_EQ(*status, c.expected);
    }
}

TEST(ProtectionStatus, CreatesAMissingFolderAndRefusesAnUnsafeOne) {
    ::setenv("CORSANTH_LANG", "en", 1);
    i18n::forget_language_for_tests();
    TempDir tmp;
    // Nothing has made this folder yet; reading the status creates it and reports it as
    // uninitialized.
    auto created = read_protection_status(build_data_dir_paths(tmp / "data"));
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(created->provider, "uninitialized");
    EXPECT_TRUE(fs::is_directory(tmp / "data"));

    // The link points at the folder that was just accepted, so the refusal can only be about the
    // link itself.
    fs::create_directory_symlink(tmp / "data", tmp / "link");
    auto link = read_protection_status(build_data_dir_paths(tmp / "link"));
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().message, (tmp / "link").string() + " must not be a symbolic link");

    // Metadata that does not check out is an error, not a status.
    MasterKeyMetadata bad = valid_metadata(KeyProvider::windows_hello);
    // The version is the one thing changed in otherwise valid metadata, so the error below comes
    // from it.
    bad.enclave.version = 4;
    write_sealed_vault(tmp / "data", VaultData{}, 0x42, bad);
    auto corrupt = read_protection_status(build_data_dir_paths(tmp / "data"));
    ASSERT_FALSE(corrupt.ok());
    EXPECT_EQ(corrupt.error().message, "Hardware key metadata is corrupt or unsupported");
}

}  // namespace
}  // namespace ct::vault
