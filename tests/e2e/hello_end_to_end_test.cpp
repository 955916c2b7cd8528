// The Hello stand-in end to end: an install staged for the test owner (an account with a
// home), the real agent started by the helper, its PIN prompt and pre-prompt answered by the
// dialog script, and ct-cli setting up and using a Hello-protected vault on a terminal.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "ct-cli/program_runs.hpp"
#include "support/openssl_cli.hpp"
#include "support/process.hpp"
#include "support/staged_helper.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;
using ct::cli::testing::kPassphrase;
using ct::cli::testing::run_on_terminal;

constexpr char kIntroduction[] = "Enter a separate recovery passphrase (12–1024 bytes";
constexpr char kConfirm[] = "Enter the recovery passphrase again to confirm: ";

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

    fs::path store_;
};

TEST_F(HelloEndToEnd, SetUpTestAndUnlockWithThePinWhileTheKeysStaySealed) {
    // The creation with a new PIN chosen twice, then the derive that checks the new key.
    // hello-test then creates a key, the PIN verified with the vault's key, and derives with it.
    if (!serve("prompt first\npin 123456 123456\nprompt first\npin 123456\n"
               "prompt first\npin 654321 123456\nprompt first\npin 123456\n"))
        GTEST_SKIP_("cannot unset the login uid here");
    const auto setup = run_on_terminal(
        cli({"setup-hello"}), env_,
        {{kIntroduction, std::string(kPassphrase) + "\r"}, {kConfirm, std::string(kPassphrase) + "\r"}});
    ASSERT_EQ(setup.exit_code, 0) << setup.terminal << "\n" << transcript();
    EXPECT_EQ(setup.out, "Device key vault initialized\n");
    const std::string shown = transcript();
    EXPECT_NE(shown.find("prompt: Corsanth | "), std::string::npos) << shown;
    EXPECT_NE(shown.find("| Use Windows Hello | Cancel |"), std::string::npos) << shown;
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
    write_text(install_.path() / "opt/corsanth/test-dialog-script", "prompt first\npin 123456\n", 0644);
    const ProgramResult relaunched = as_owner_in_session({install_.program("ct-agent").string(), "--launch"});
    EXPECT_EQ(relaunched.exit_code(), 0) << relaunched.err;
    const std::string auth = R"({"op":"auth","purpose":"deploy","cwd":"/","ppid":1,"session":"s1","client":"probe"})";
    const ProgramResult unlocked = run_program({build_bin_dir() + "/ct-test-client", "--as-uid", std::to_string(owner_),
                                                "--socket", install_.helper_socket().string(), "--send", auth},
                                               env_);
    EXPECT_NE(unlocked.out.find("\"ready\":true"), std::string::npos) << unlocked.out << unlocked.err;
    bool opened = false;
    for (const auto& line : audit())
        opened = opened || (line.value("op", "") == "unlock" && line.value("ok", false) &&
                            line.value("vault_protection", "") == "windows_hello");
    EXPECT_TRUE(opened);
    const std::string after = transcript();
    const auto unlock_prompt = after.find("| unlock vault; approve each credential | Use Windows Hello | Cancel |");
    ASSERT_NE(unlock_prompt, std::string::npos) << after;
    EXPECT_NE(after.find("pin: Corsanth Hello | verify | unlock vault; approve each credential |", unlock_prompt),
              std::string::npos)
        << after;
    const FileMode parts = mode_of(install_.data_dir() / "hello");
    EXPECT_EQ(parts.mode, 0700u);
    EXPECT_EQ(parts.uid, 0u);
}

}  // namespace
}  // namespace ct::e2e
