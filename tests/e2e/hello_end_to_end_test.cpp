// The Hello stand-in end to end: an install staged for the test owner (an account with a
// home), the real agent started by the helper, its PIN prompt and pre-prompt answered by the
// dialog script, and ct-cli setting up and using a Hello-protected vault on a terminal.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/rsa.hpp"
#include "ct-cli/cli_with_helper.hpp"
#include "ct-cli/program_runs.hpp"
#include "support/openssl_cli.hpp"
#include "support/process.hpp"
#include "support/staged_helper.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;
using ct::cli::testing::kConfirm;
using ct::cli::testing::kIntroduction;
using ct::cli::testing::kPassphrase;
using ct::cli::testing::run_on_terminal;

class HelloEndToEnd : public StagedHelperTest {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(false))
            GTEST_SKIP() << *reason;
        const passwd* pw = ::getpwnam("ct-test-owner");
        if (!pw)
            GTEST_SKIP() << "the account ct-test-owner does not exist (scripts/test-accounts.sh makes it)";
        owner_ = pw->pw_uid;
        owner_gid_ = pw->pw_gid;
        home_lock_ = std::make_unique<TestOwnerHomeLock>();
        store_ = fs::path(pw->pw_dir) / ".local/share/corsanth/hello";
        std::error_code ignored;
        fs::remove_all(store_, ignored);
        env_["CORSANTH_LANG"] = "en";
    }

    void TearDown() override {
        StagedHelperTest::TearDown();
        std::error_code ignored;
        if (!store_.empty())
            fs::remove_all(store_, ignored);
    }

    // Stages the install with the real agent and PIN prompt, the dialog script and the
    // transcript folder, starts the helper and has the owner ask for the agent.
    bool serve(const std::string& dialog_script) {
        if (!start({"--marker"}))
            return false;
        write_text(install_.path() / "opt/corsanth/test-dialog-script", dialog_script, 0644);
        const fs::path dialogs = install_.path() / "test-dialogs";
        if (::mkdir(dialogs.c_str(), 0700) != 0 || ::chown(dialogs.c_str(), owner_, owner_gid_) != 0)
            return false;
        const ProgramResult launched = as_owner_in_session({install_.program("ct-agent").string(), "--launch"});
        EXPECT_EQ(launched.exit_code(), 0) << launched.err;
        return eventually([&] {
            int accepted = 0;
            for (const auto& line : audit())
                accepted += line.value("op", "") == "agent-accepted-unsigned";
            return accepted == 2;
        }, 30s);
    }

    std::vector<std::string> cli(const std::vector<std::string>& words) const {
        std::vector<std::string> out{install_.program("ct-cli").string()};
        out.insert(out.end(), words.begin(), words.end());
        return out;
    }

    std::string transcript() const { return read_file(install_.path() / "test-dialogs/transcript"); }

    // setup-hello with the recovery passphrase typed twice on the terminal.
    ct::cli::testing::TerminalRun setup_hello() const {
        return run_on_terminal(cli({"setup-hello"}), env_,
                               {{kIntroduction, std::string(kPassphrase) + "\r"},
                                {kConfirm, std::string(kPassphrase) + "\r"}});
    }

    // A local session of the owner asks to be served: the helper unlocks the vault for it.
    ProgramResult open_session() const {
        const std::string auth =
            R"({"op":"auth","purpose":"deploy","cwd":"/","ppid":1,"session":"s1","client":"probe"})";
        return run_program({build_bin_dir() + "/ct-test-client", "--as-uid", std::to_string(owner_), "--socket",
                            install_.helper_socket().string(), "--send", auth},
                           env_);
    }

    nlohmann::json command(const nlohmann::json& request) const {
        const nlohmann::json reply = nlohmann::json::parse(test_command(request, {"--timeout", "40"}), nullptr, false);
        return reply.is_object() ? reply : nlohmann::json::object();
    }

    // The name of the vault's Hello key: the one part the helper holds besides the count.
    std::string held_part_name() const {
        std::string name;
        for (const auto& entry : fs::directory_iterator(install_.data_dir() / "hello"))
            if (entry.path().filename().string().starts_with("corsanth.vault."))
                name = entry.path().filename();
        return name;
    }

    std::unique_ptr<TestOwnerHomeLock> home_lock_;  // held until after TearDown removed the store
    fs::path store_;
};

// The DER SubjectPublicKeyInfo of an RSA-2048 key with exponent 65537 from its JWK modulus:
// a 2,048-bit modulus has its top bit set, so its INTEGER always takes a leading zero byte.
std::vector<std::uint8_t> rsa2048_spki(const std::vector<std::uint8_t>& modulus) {
    std::vector<std::uint8_t> der = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                     0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0x0f, 0x00, 0x30, 0x82,
                                     0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00};
    std::copy(modulus.begin(), modulus.end(), std::back_inserter(der));
    der.insert(der.end(), {0x02, 0x03, 0x01, 0x00, 0x01});
    return der;
}

TEST_F(HelloEndToEnd, SetUpUnlockStrongKeyLockRecoveryAndAMissingPart) {
    // The creation with a new PIN chosen twice, then the derive that checks the new key.
    // hello-test then creates a key, the PIN verified with the vault's key, and derives with it.
    if (!serve("prompt first\npin 123456 123456\nprompt first\npin 123456\n"
               "prompt first\npin 654321 123456\nprompt first\npin 123456\n"))
        GTEST_SKIP_("cannot unset the login uid here");
    const auto setup = setup_hello();
    ASSERT_EQ(setup.exit_code, 0) << setup.terminal << "\n" << transcript();
    EXPECT_EQ(setup.out, "Device key vault initialized\n");
    const std::string shown = transcript();
    EXPECT_NE(shown.find("prompt: Corsanth | "), std::string::npos) << shown;
    EXPECT_NE(shown.find("| Use Corsanth Hello | Cancel |"), std::string::npos) << shown;
    EXPECT_NE(shown.find("pin: Corsanth Hello | enrol |"), std::string::npos) << shown;
    EXPECT_NE(shown.find("pin: Corsanth Hello | verify |"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("123456"), std::string::npos) << "the PIN is never written";

    const auto vault = read_file(install_.data_dir() / "vault.enc");
    EXPECT_NE(vault.find("\"provider\":\"windows_hello\""), std::string::npos);
    const ProgramResult summary = run_program(cli({"status", "--summary"}), env_);
    EXPECT_NE(summary.out.find("Agent software key (PIN-sealed)"), std::string::npos) << summary.out << summary.err;
    EXPECT_NE(summary.out.find("Corsanth Hello PIN in the agent (no biometrics)"), std::string::npos) << summary.out;

    const ProgramResult checked = run_program(cli({"hello-test"}), env_);
    EXPECT_EQ(checked.exit_code(), 0) << checked.err << "\n" << transcript();
    EXPECT_EQ(checked.out, "Device key verification passed; vault unchanged\n");
    EXPECT_NE(transcript().find("messages: Incorrect PIN (4 tries left) | accepted"), std::string::npos)
        << transcript();

    const FileMode folder = mode_of(store_);
    EXPECT_EQ(folder.mode, 0700u);
    EXPECT_EQ(folder.uid, owner_);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(store_)) {
        ++files;
        EXPECT_EQ(mode_of(entry.path()).mode, 0600u) << entry.path();
        EXPECT_NE(openssl({"pkey", "-in", entry.path().string(), "-noout"}).exit_code(), 0);
        EXPECT_NE(openssl({"pkey", "-inform", "DER", "-in", entry.path().string(), "-noout"}).exit_code(), 0);
    }
    EXPECT_EQ(files, 2);  // the vault's key and hello-test's

    // After the helper restarts and the owner's agent is started again, a local session's
    // unlock derives the master key with the PIN.
    helper_->send(SIGTERM);
    ASSERT_TRUE(helper_->wait_for(15s));
    ASSERT_TRUE(start_helper());
    // The new agent answers everything that follows, in this order.
    write_text(install_.path() / "opt/corsanth/test-dialog-script",
               "prompt first\npin 123456\n"                                     // the session's unlock
               "pin 123456\npin 123456\n"                                       // strong key: create, sign
               "prompt first\npin 111111 222222 333333\n"                       // hello-test: three wrong
               "prompt first\npin 444444 555555\n"                              // hello-test: two wrong
               "prompt first\npin 246810 246810\nprompt first\npin 246810\n"  // recover-vault
               "prompt first\npin 246810\n"                                     // the session's unlock
               "prompt first\n",                                                // hello-test, no part
               0644);
    const ProgramResult relaunched = as_owner_in_session({install_.program("ct-agent").string(), "--launch"});
    EXPECT_EQ(relaunched.exit_code(), 0) << relaunched.err;
    const ProgramResult unlocked = open_session();
    EXPECT_NE(unlocked.out.find("\"ready\":true"), std::string::npos) << unlocked.out << unlocked.err;
    bool opened = false;
    for (const auto& line : audit())
        opened = opened || (line.value("op", "") == "unlock" && line.value("ok", false) &&
                            line.value("vault_protection", "") == "windows_hello");
    EXPECT_TRUE(opened);
    const std::string after = transcript();
    const auto unlock_prompt = after.find("| unlock vault; approve each credential | Use Corsanth Hello | Cancel |");
    ASSERT_NE(unlock_prompt, std::string::npos) << after;
    EXPECT_NE(after.find("pin: Corsanth Hello | verify | unlock vault; approve each credential |", unlock_prompt),
              std::string::npos)
        << after;
    const FileMode parts = mode_of(install_.data_dir() / "hello");
    EXPECT_EQ(parts.mode, 0700u);
    EXPECT_EQ(parts.uid, 0u);

    // The remote approval strong key: the PIN asked with its purpose, no pre-prompt.
    const nlohmann::json created = command({{"action", "device_key_create"}, {"role", "strong"}});
    ASSERT_EQ(created.value("ok", false), true) << created.dump() << "\n" << transcript();
    const nlohmann::json descriptor = created["descriptor"];
    ASSERT_TRUE(descriptor.value("key_name", "").starts_with("corsanth.remote.strong.")) << descriptor.dump();
    EXPECT_NE(transcript().find("pin: Corsanth Hello | verify | Create the remote approval strong key |"),
              std::string::npos)
        << transcript();
    const std::string message = "approve deploy";
    const auto data = ct::base::base64url_encode(std::vector<std::uint8_t>(message.begin(), message.end()));
    const nlohmann::json signed_reply =
        command({{"action", "device_key_sign"}, {"descriptor", descriptor}, {"data", data}});
    ASSERT_EQ(signed_reply.value("ok", false), true) << signed_reply.dump() << "\n" << transcript();
    EXPECT_NE(transcript().find("pin: Corsanth Hello | verify | Sign with the remote approval strong key |"),
              std::string::npos)
        << transcript();
    const auto signature = ct::base::base64url_decode(signed_reply.value("signature", ""));
    const auto modulus = ct::base::base64url_decode(descriptor["public_jwk"].value("n", ""));
    ASSERT_TRUE(signature && modulus);
    ASSERT_EQ(modulus->size(), 256u);
    EXPECT_EQ(descriptor["public_jwk"].value("e", ""), "AQAB");
    EXPECT_TRUE(ct::base::crypto::rsa_verify(rsa2048_spki(*modulus),
                                             std::vector<std::uint8_t>(message.begin(), message.end()), *signature));

    // Three wrong PINs in one hello-test and two in the next lock the PIN.
    for (int run = 0; run < 2; ++run) {
        const ProgramResult wrong = run_program(cli({"hello-test"}), env_);
        EXPECT_NE(wrong.exit_code(), 0) << wrong.out;
        EXPECT_NE(wrong.err.find("Corsanth Hello failed: "), std::string::npos) << wrong.err;
    }
    EXPECT_EQ(read_file(install_.data_dir() / "hello/failures"), "5\n");
    const std::string before_lock = transcript();
    const ProgramResult refused = open_session();
    EXPECT_EQ(refused.out.find("\"ready\":true"), std::string::npos) << refused.out;
    const std::string lock_text =
        "The Corsanth Hello PIN is locked after 5 wrong entries; run corsanth recover-vault to set it up again with "
        "the recovery passphrase";
    EXPECT_NE(refused.out.find(lock_text), std::string::npos) << refused.out << refused.err;
    EXPECT_EQ(transcript(), before_lock) << "nothing is shown while the PIN is locked";

    // recover-vault: the recovery passphrase opens the vault and a new PIN is chosen. The
    // agent has read its script already; ct-cli reads this one for its own confirmation.
    write_text(install_.path() / "opt/corsanth/test-dialog-script", "confirm yes\n", 0644);
    const auto recovered = run_on_terminal(cli({"recover-vault"}), env_,
                                           {{"Enter the vault's recovery passphrase: ", std::string(kPassphrase) + "\r"}});
    ASSERT_EQ(recovered.exit_code, 0) << recovered.terminal << "\n" << transcript();
    EXPECT_EQ(recovered.out, "Recovered and bound to a new device key on this machine\n");
    EXPECT_EQ(read_file(install_.data_dir() / "hello/failures"), "0\n");
    // The refused unlock started the retry window; the test ends it instead of waiting it out.
    fs::remove(install_.data_dir() / "auth-failure");
    const ProgramResult reopened = open_session();
    EXPECT_NE(reopened.out.find("\"ready\":true"), std::string::npos) << reopened.out << reopened.err << transcript();

    // The new PIN made the strong key unusable: its part and its key file went with the
    // enrolment. The agent answers key_unavailable without asking; the helper's device-key
    // link reports every refusal of the agent as key_operation_failed.
    const std::string strong_key = descriptor.value("key_name", "");
    EXPECT_FALSE(fs::exists(install_.data_dir() / "hello" / strong_key));
    EXPECT_FALSE(fs::exists(store_ / strong_key));
    const std::string before_sign = transcript();
    const nlohmann::json stale = command({{"action", "device_key_sign"}, {"descriptor", descriptor}, {"data", data}});
    EXPECT_EQ(stale.value("ok", true), false) << stale.dump();
    EXPECT_EQ(stale.value("error", ""), "key_operation_failed") << stale.dump();
    EXPECT_EQ(transcript(), before_sign) << "nothing is asked for a key that is gone";

    // Without the part of the vault's key, hello-test fails and chooses no new PIN.
    const std::string vault_key = held_part_name();
    ASSERT_FALSE(vault_key.empty());
    ASSERT_TRUE(fs::remove(install_.data_dir() / "hello" / vault_key));
    const ProgramResult missing = run_program(cli({"hello-test"}), env_);
    EXPECT_NE(missing.exit_code(), 0) << missing.out;
    EXPECT_NE(missing.err.find("Corsanth Hello failed: key missing or unavailable; use recover-vault; no file-key "
                               "fallback"),
              std::string::npos)
        << missing.err << "\n" << transcript();
    EXPECT_EQ(transcript().find("| enrol |", before_sign.size()), std::string::npos) << transcript();
    EXPECT_EQ(held_part_name(), "");
    EXPECT_EQ(read_file(install_.data_dir() / "hello/failures"), "0\n");
}

}  // namespace
}  // namespace ct::e2e
