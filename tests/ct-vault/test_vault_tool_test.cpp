// The test tool that later end-to-end tests use to make vaults, run as a program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ct-vault/credentials.hpp"
#include "ct-vault/unlock.hpp"
#include "support/process.hpp"
#include "support/software_key_ops.hpp"
#include "temp_dir.hpp"
#include "fixtures.hpp"

namespace ct::vault {
namespace {

namespace fs = std::filesystem;

using testing::kTool;
// Built once by a lambda called on the spot. The language is fixed because the tests compare whole
// English messages, whatever the language of the machine.
const test::Environment kEnglish = [] {
    auto env = test::base_environment();
    env["CORSANTH_LANG"] = "en";
    return env;
}();

test::ProgramResult run(std::vector<std::string> args) {
    // The program path goes first, as argument zero; the list was taken by value, so the caller's
    // copy is untouched.
    args.insert(args.begin(), kTool);
    return test::run_program(args, kEnglish);
}

using testing::mode_of;
using testing::keys_of;
TEST(TestVaultTool, InitialisesAVaultAndReportsItsStatus) {
    testing::TempDir tmp;
    const fs::path dir = tmp / "data";
    auto init = run({"init", dir.string(), "--passphrase", "correct horse battery"});
    ASSERT_EQ(init.exit_code(), 0) << init.err;

    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "vault.enc"), 0600u);
    std::ifstream in(dir / "vault.enc", std::ios::binary);
    // The ordered JSON type keeps members as they stand in the file. The plain type would sort
    // them, and the order checks below would mean nothing.
    const auto file = nlohmann::ordered_json::parse(in);
    EXPECT_EQ(keys_of(file), (std::vector<std::string>{"v", "alg", "iv", "tag", "ct", "master_key"}));
    EXPECT_EQ(keys_of(file["master_key"]),
              (std::vector<std::string>{"provider", "enclave", "recovery", "device_binding"}));
    std::vector<fs::path> key_files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("device-binding"))
            key_files.push_back(e.path());
    ASSERT_EQ(key_files.size(), 1u);
    const std::string name = key_files[0].filename().string();
    // 51 is 15 characters of `device-binding-`, 32 hex digits and 4 of `.key`.
    EXPECT_EQ(name.size(), 51u);
    // The search starts behind the prefix at 15, so the first character that is not a hex digit
    // must be the dot at 15 + 32 = 47.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 15), 47u) << name;
    EXPECT_TRUE(name.ends_with(".key"));
    EXPECT_EQ(mode_of(key_files[0]), 0600u);
    EXPECT_EQ(fs::file_size(key_files[0]), 32u);

    auto status = run({"status", dir.string()});
    ASSERT_EQ(status.exit_code(), 0) << status.err;
    EXPECT_EQ(status.out,
              "{\"device_binding\":true,\"hardware_required\":false,\"legacy_key_present\":false,"
              "\"migration_backup_present\":false,\"provider\":\"software_key\",\"recovery_configured\":true,"
              "\"tpm_backed\":false}\n");

    auto again = run({"init", dir.string(), "--passphrase", "correct horse battery"});
    // Exit code 1 stands for a refusal by the vault code, with its message on the error stream;
    // wrong usage ends with 2, as the next test shows.
    EXPECT_EQ(again.exit_code(), 1);
    EXPECT_EQ(again.err,
              "ct-test-vault: Vault contains data or a legacy key; migrate or recover instead of initializing again\n");

    auto fresh = run({"status", (tmp / "other").string()});
    ASSERT_EQ(fresh.exit_code(), 0) << fresh.err;
    EXPECT_NE(fresh.out.find("\"provider\":\"uninitialized\""), std::string::npos);
    // For a folder that was never created the status still succeeds, but the member is left out
    // and not reported as false.
    EXPECT_EQ(fresh.out.find("tpm_backed"), std::string::npos);
}

TEST(TestVaultTool, StoresStaticCredentialsThatAnUnlockedHandleReads) {
    testing::TempDir tmp;
    const fs::path dir = tmp / "data";
    ASSERT_EQ(run({"init", dir.string(), "--passphrase", "correct horse battery"}).exit_code(), 0);
    auto set = run({"set", dir.string(), "mail", "home", "s3cret value"});
    ASSERT_EQ(set.exit_code(), 0) << set.err;
    // Sets the same type and name again, which must replace the value and not fail as a duplicate.
    ASSERT_EQ(run({"set", dir.string(), "mail", "home", "newer value"}).exit_code(), 0);

    Vault vault = build_data_dir_paths(dir);
    // A provider made in this process has to derive the key of a vault that another process wrote,
    // so what it needs must come from the files in the folder.
    test::SoftwareKeyOps provider;
    ASSERT_TRUE(unlock_vault(vault, provider, "check").ok());
    auto found = get_credential(vault, "mail", "home");
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->record.value.view(), "newer value");

    auto bad_name = run({"set", dir.string(), "mail", "Bad Name", "v"});
    EXPECT_EQ(bad_name.exit_code(), 1);
    EXPECT_TRUE(bad_name.err.starts_with("ct-test-vault: ")) << bad_name.err;
    auto empty_value = run({"set", dir.string(), "mail", "work", ""});
    EXPECT_EQ(empty_value.exit_code(), 1);
    EXPECT_EQ(empty_value.err, "ct-test-vault: Credential value must be a string of 1-65536 characters\n");

    // A missing value and an unknown option are both caught as usage errors.
    EXPECT_EQ(run({"set", dir.string(), "mail"}).exit_code(), 2);
    EXPECT_EQ(run({"init", dir.string(), "--passfrase", "x"}).exit_code(), 2);
}

}  // namespace
}  // namespace ct::vault
