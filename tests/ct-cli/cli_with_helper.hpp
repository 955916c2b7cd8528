// A staged install with a running helper whose owner's agent is the scripted fake agent,
// for whole-program tests of ct-cli: the helper started, the serving agent launched, and the
// vault set up on a terminal on request. Needs root; skips elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-vault/vault_file.hpp"
#include "ct-vault/vault_handle.hpp"
#include "program_runs.hpp"
#include "support/staged_helper.hpp"

namespace ct::cli::testing {

using namespace std::chrono_literals;
using namespace ct::test;

inline constexpr char kIntroduction[] = "Enter a separate recovery passphrase (12–1024 bytes";
inline constexpr char kConfirm[] = "Enter the recovery passphrase again to confirm: ";

class CliWithHelper : public StagedHelperTest {
  protected:
    void SetUp() override { serve_with_fake_agent(); }

    // The installed ct-cli as root; with `as_owner`, started from the owner's login (as under
    // sudo), which the helper's settings and set-up commands require of their caller.
    std::vector<std::string> argv(const Words& words, bool as_owner = false) const {
        std::vector<std::string> out;
        if (as_owner)
            out = {build_bin_dir() + "/ct-test-loginuid", std::to_string(kOwner), "--"};
        out.push_back(install_.program("ct-cli").string());
        out.insert(out.end(), words.begin(), words.end());
        return out;
    }
    ProgramResult cli(const Words& words, std::optional<std::string> input = {}, Environment extra = {},
                      std::optional<uid_t> uid = {}) {
        Environment env = env_;
        for (auto& [name, value] : extra)
            env[name] = value;
        return run_cli(argv(words), env, uid, std::move(input));
    }
    ProgramResult cli_as_owner(const Words& words) { return run_cli(argv(words, true), env_); }

    // setup-hello on a terminal, the passphrase typed twice.
    void initialise() {
        const TerminalRun setup = run_on_terminal(
            argv({"setup-hello"}), env_,
            {{kIntroduction, std::string(kPassphrase) + "\r"}, {kConfirm, std::string(kPassphrase) + "\r"}});
        ASSERT_EQ(setup.exit_code, 0) << setup.terminal;
        ASSERT_EQ(setup.out, "Device key vault initialized\n");
    }

    bool data_file_exists(std::string_view name) const { return std::filesystem::exists(install_.data_dir() / name); }
    void write_data_file(std::string_view name, std::string_view content) const {
        write_text(install_.data_dir() / name, std::string(content), 0600);
    }

    // A vault of the file-key era holding openai/work: master.key and a vault.enc without
    // key metadata.
    void make_legacy_vault() const {
        vault::Vault v = vault::build_data_dir_paths(install_.data_dir());
        ASSERT_TRUE(vault::ensure_secure_data_dir(v).ok());
        const std::string key(32, '\x5a');
        write_data_file("master.key", key);
        vault::VaultData data;
        data.types["openai"].description = "";
        data.credentials["openai"]["work"].value = "sk-legacy-value";
        auto content = vault::encrypt_vault_file(
            data, vault::MasterKeyView(reinterpret_cast<const std::uint8_t*>(key.data()), 32), std::nullopt);
        ASSERT_TRUE(content.ok());
        ASSERT_TRUE(vault::write_vault_file(v, std::string_view(*content)).ok());
    }

    // A command that asks for a new recovery passphrase, typed twice on a terminal.
    TerminalRun with_new_passphrase(const Words& words, const std::string& passphrase = kPassphrase,
                                    bool as_owner = false) {
        return run_on_terminal(argv(words, as_owner), env_,
                               {{kIntroduction, passphrase + "\r"}, {kConfirm, passphrase + "\r"}});
    }

    std::vector<nlohmann::json> audit_lines() const { return cli_audit_lines(install_.data_dir() / "audit.log"); }
};

}  // namespace ct::cli::testing
