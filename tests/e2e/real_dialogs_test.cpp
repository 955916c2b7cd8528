// The owner's real dialogs end to end: an install staged for the test owner, whose x11
// session on an Xvfb display with a window manager is at the console (logind's records in the
// helper's mount namespace, where the system's locale files set only "C"); the helper, started
// with no locale variable at all, starts the real agent there, and the agent shows the real
// yad and ct-pin-prompt windows, which the test answers with xdotool as a person would: the
// README's first run, a pairing confirmation whose texts are not ASCII, in English and in
// Chinese, and the confirmation of an HTTP configuration. No dialog script is staged.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-cli/cli_fixtures.hpp"
#include "ct-cli/cli_with_helper.hpp"
#include "ct-cli/program_runs.hpp"
#include "support/mcp_sdk_client.hpp"
#include "support/owner_desktop.hpp"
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
using nlohmann::json;

constexpr char kWindowSession[] = "4545";  // the owner's session in the faked logind records
constexpr char kWindowPin[] = "864213";
constexpr char kWindowPurpose[] = "deploy with the real dialogs";

// One window the owner answers: how it is found and the keys typed there.
struct Answer {
    WindowSearch window;
    KeySteps keys;
};

// The agent's pre-prompt (yad, Cancel focused): Tab reaches the first button, Return takes it;
// Escape cancels.
const WindowSearch kPrePrompt{"--name", "^Corsanth$"};
const WindowSearch kPinPrompt{"--name", "^Corsanth Hello$"};
Answer allow_pre_prompt() { return {kPrePrompt, {{"key", "--delay", "100", "Tab", "Return"}}}; }
Answer cancel_pre_prompt() { return {kPrePrompt, {{"key", "Escape"}}}; }
Answer enter_pin() { return {kPinPrompt, {{"type", "--delay", "30", kWindowPin}, {"key", "Return"}}}; }
Answer choose_pin() {
    return {kPinPrompt,
            {{"type", "--delay", "30", kWindowPin}, {"key", "Tab"}, {"type", "--delay", "30", kWindowPin}, {"key", "Return"}}};
}

class RealDialogs : public StagedHelperTest {
  protected:
    void SetUp() override {
        // CI installs every program these tests need: there a missing one is a failure.
        if (auto reason = OwnerDesktop::unavailable_reason()) {
            if (std::getenv("CI"))
                GTEST_FAIL() << *reason;
            GTEST_SKIP() << *reason;
        }
        if (auto reason = staged_helper_unavailable_reason(false))
            GTEST_SKIP() << *reason;
        const passwd* pw = ::getpwnam("ct-test-owner");
        if (!pw)
            GTEST_SKIP() << "the account ct-test-owner does not exist (scripts/test-accounts.sh makes it)";
        if (run_program({build_bin_dir() + "/ct-test-loginuid", "unset", "--", "/bin/true"}).exit_code() ==
            kLoginUidUnavailable)
            GTEST_SKIP() << "cannot unset the login uid here";
        owner_ = pw->pw_uid;
        owner_gid_ = pw->pw_gid;
        home_ = pw->pw_dir;
        home_lock_ = std::make_unique<TestOwnerHomeLock>();
        std::error_code ignored;
        fs::remove_all(store(), ignored);
        desktop_ = std::make_unique<OwnerDesktop>(owner_, "ct-test-owner", kWindowSession);
        if (auto failed = desktop_->failure())
            GTEST_FAIL() << *failed;
        helper_prefix_ = desktop_->namespace_prefix();
        // The helper's environment holds no locale variable: what the agent and its dialogs
        // run in comes from the helper alone.
        for (auto it = env_.begin(); it != env_.end();)
            it = it->first == "LANG" || it->first.starts_with("LC_") ? env_.erase(it) : std::next(it);
    }

    void TearDown() override {
        StagedHelperTest::TearDown();
        // What the helper logged says which dialog failed and why.
        if (HasFailure() && helper_)
            std::cout << "the helper's log:\n" << helper_->standard_error() << "the audit log:\n"
                      << read_file(install_.data_dir() / "audit.log");
        std::error_code ignored;
        if (!home_.empty())
            fs::remove_all(store(), ignored);
    }

    fs::path store() const { return fs::path(home_) / ".local/share/corsanth/hello"; }
    std::string agent_command() const { return install_.program("ct-agent").string() + " --serve"; }

    // The helper serving with its texts in `language`, and the agent it started at the console
    // admitted; the agent's environment as "NAME=value" lines, or empty (the test has failed).
    std::string serve(const std::string& language, bool stage = true) {
        env_["CORSANTH_LANG"] = language;
        if (stage ? !start({"--marker"}) : !start_helper()) {
            ADD_FAILURE() << "the staged helper did not start";
            return "";
        }
        std::vector<std::string> agents;
        if (!eventually([&] { return (agents = processes_naming(agent_command())).size() == 1; }, 30s)) {
            ADD_FAILURE() << "the helper did not start one agent at the console";
            return "";
        }
        // The agent is there for requests once the helper admitted its hello.
        const bool admitted = eventually([&] {
            const std::vector<json> lines = audit();
            return std::any_of(lines.begin(), lines.end(), [](const json& line) {
                return line.value("op", "") == "agent-accepted-unsigned";
            });
        }, 30s);
        EXPECT_TRUE(admitted) << "the helper did not admit the agent";
        std::string environ = read_file("/proc/" + agents[0].substr(0, agents[0].find(':')) + "/environ");
        std::replace(environ.begin(), environ.end(), '\0', '\n');
        return "\n" + environ;
    }

    // The helper stopped and started again with its texts in `language`; the new agent's
    // environment as serve() gives it.
    std::string restart(const std::string& language) {
        helper_->send(SIGTERM);
        EXPECT_TRUE(helper_->wait_for(30s));
        EXPECT_TRUE(eventually([&] { return processes_naming(agent_command()).empty(); }, 30s));
        EXPECT_EQ(::truncate((install_.data_dir() / "audit.log").c_str(), 0), 0);
        return serve(language, false);
    }

    // `answers` given in order in the background while the test runs a command: the empty text
    // once every window was answered, else what went wrong.
    std::future<std::string> answer_in_background(std::vector<Answer> answers) const {
        return std::async(std::launch::async, [this, answers = std::move(answers)] {
            for (std::size_t i = 0; i < answers.size(); ++i)
                if (std::string failed = desktop_->answer(answers[i].window, answers[i].keys); !failed.empty())
                    return "window " + std::to_string(i + 1) + " of " + std::to_string(answers.size()) + ": " + failed;
            return std::string();
        });
    }

    // The staged command line run by the owner elevated, as the README's `sudo corsanth ...`
    // runs: root with the owner's login uid.
    std::vector<std::string> corsanth(const std::vector<std::string>& words) const {
        std::vector<std::string> argv{build_bin_dir() + "/ct-test-loginuid", std::to_string(owner_), "--",
                                      install_.program("ct-cli").string()};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }
    Environment english() const {
        Environment env = install_.environment();
        env["CORSANTH_LANG"] = "en";
        return env;
    }

    // The README's first steps: setup-hello (a new PIN chosen and confirmed, then checked) and
    // set, each window answered by the owner.
    void set_up_and_store(const std::string& value) {
        auto windows = answer_in_background({allow_pre_prompt(), choose_pin(), allow_pre_prompt(), enter_pin()});
        const auto setup = run_on_terminal(corsanth({"setup-hello"}), english(),
                                           {{kIntroduction, std::string(kPassphrase) + "\r"},
                                            {kConfirm, std::string(kPassphrase) + "\r"}});
        EXPECT_EQ(windows.get(), "");
        ASSERT_EQ(setup.exit_code, 0) << setup.terminal;
        EXPECT_EQ(setup.out, "Device key vault initialized\n");

        windows = answer_in_background({allow_pre_prompt(), enter_pin()});
        const auto set = run_on_terminal(corsanth({"set", "api_key", "example"}), english(),
                                         {{"Enter the value for api_key/example (hidden): ", value + "\r"},
                                          {"Enter it again to confirm: ", value + "\r"}});
        EXPECT_EQ(windows.get(), "");
        ASSERT_EQ(set.exit_code, 0) << set.terminal;
        EXPECT_EQ(set.out, "Credential type \"api_key\" did not exist and was created\nSaved api_key/example\n");
    }

    // The official MCP client, run by the owner with the README's "mcpServers" entry, makes
    // `calls` while `answers` are given: one result object per call.
    std::vector<json> mcp_calls(const json& calls, std::vector<Answer> answers) {
        if (!sdk_) {
            sdk_ = std::make_unique<TempDir>("ct-sdk", 0755);
            copy_mcp_sdk(sdk_->path(), {"first_run.mjs"});
        }
        const json server = {{"command", install_.program("ct-mcp").string()},
                             {"args", json::array()},
                             {"env", {{"CORSANTH_ROOT", install_.path().string()}, {"CORSANTH_LANG", "en"}}}};
        auto windows = answer_in_background(std::move(answers));
        const std::vector<std::string> argv{build_bin_dir() + "/ct-test-loginuid",
                                            std::to_string(owner_),
                                            "--",
                                            "/usr/bin/setpriv",
                                            "--reuid=" + std::to_string(owner_),
                                            "--regid=" + std::to_string(owner_gid_),
                                            "--clear-groups",
                                            "/usr/bin/env",
                                            "--chdir=" + sdk_->path().string(),
                                            "HOME=" + home_,
                                            node_->string(),
                                            (sdk_->path() / "first_run.mjs").string(),
                                            server.dump(),
                                            calls.dump()};
        const ProgramResult run = run_program(argv, base_environment(), 180s);
        EXPECT_EQ(windows.get(), "");
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        std::vector<json> results;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            const json result = json::parse(line, nullptr, false);
            results.push_back(result.is_object() ? result : json{{"line", line}});
        }
        return results;
    }

    // For the tests that use the MCP client.
    bool mcp_client_found() {
        node_ = find_node();
        if (auto reason = mcp_sdk_unavailable_reason(node_)) {
            mcp_unavailable_ = *reason;
            return false;
        }
        return true;
    }

    // The pairing confirmation the remote engine asks the owner for, through the helper's
    // remote dialog sender: the agent's reply.
    json pairing_confirmation(const WindowSearch& window) {
        auto windows = answer_in_background({{window, {{"key", "--delay", "100", "Tab", "Return"}}}});
        const json request = {{"action", "remote_ui"},
                              {"op", "remote_pair"},
                              {"parameter",
                               {{"sas", "482913"},
                                {"peer", {{"label", "phone"}, {"os", "Android"}, {"key_kind", "tpm"},
                                          {"caps", {"approve"}}}}}}};
        const std::string printed = test_command(request, {"--timeout", "100"});
        EXPECT_EQ(windows.get(), "");
        const json reply = json::parse(printed, nullptr, false);
        return reply.is_object() ? reply : json{{"unreadable", printed}};
    }

    std::string home_;
    std::unique_ptr<TestOwnerHomeLock> home_lock_;  // held until after TearDown removed the store
    std::unique_ptr<OwnerDesktop> desktop_;
    std::optional<fs::path> node_;
    std::string mcp_unavailable_;
    std::unique_ptr<TempDir> sdk_;
};

TEST_F(RealDialogs, FirstRunAnsweredInTheWindows) {
    if (!mcp_client_found())
        GTEST_SKIP() << mcp_unavailable_;
    const std::string agent_env = serve("en");
    ASSERT_FALSE(agent_env.empty());
    EXPECT_NE(agent_env.find("\nDISPLAY=" + desktop_->display() + "\n"), std::string::npos) << agent_env;
    const std::string canary = "ct-canary-" + std::to_string(::getpid()) + "-real-dialogs";
    set_up_and_store(canary);
    ASSERT_FALSE(HasFatalFailure());

    // The MCP session's unlock, then the key's use, each allowed with the PIN.
    const json get = {{"name", "credential_get"},
                      {"arguments", {{"type", "api_key"}, {"name", "example"}, {"purpose", kWindowPurpose}}}};
    const std::vector<json> allowed =
        mcp_calls(json::array({get}), {allow_pre_prompt(), enter_pin(), allow_pre_prompt(), enter_pin()});
    ASSERT_EQ(allowed.size(), 1u);
    EXPECT_EQ(allowed[0].value("isError", true), false) << allowed[0].dump();
    const std::string credential = allowed[0].value("text", "");
    ASSERT_TRUE(credential.starts_with("Credential:\n")) << credential;
    EXPECT_EQ(json::parse(credential.substr(12), nullptr, false), json({{"fields", nullptr}, {"value", canary}}));

    // A new session: its unlock allowed, then the owner cancels the use in its window.
    const std::vector<json> cancelled =
        mcp_calls(json::array({get}), {allow_pre_prompt(), enter_pin(), cancel_pre_prompt()});
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].value("isError", false), true) << cancelled[0].dump();
    EXPECT_EQ(cancelled[0].value("text", ""),
              "Error: Corsanth Hello authentication failed (denied, canceled, or timed out)");
    EXPECT_EQ(read_file(install_.data_dir() / "audit.log").find(canary), std::string::npos);
}

TEST_F(RealDialogs, NonAsciiTextsReachTheOwnerInAUtf8Locale) {
    // The system's locale files set "C" here and the helper has no locale variable: the agent
    // and its dialogs still run in a UTF-8 locale.
    std::string agent_env = serve("en");
    ASSERT_FALSE(agent_env.empty());
    EXPECT_NE(agent_env.find("\nLANG=C.UTF-8\n"), std::string::npos) << agent_env;

    // The peer row reads "phone · Android · tpm": yad takes it only in a UTF-8 locale.
    json reply = pairing_confirmation({"--name", "^Confirm pairing with phone$"});
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(reply.value("confirmed", false), true) << reply;

    // In Chinese every text of the window is.
    agent_env = restart("zh");
    ASSERT_FALSE(agent_env.empty());
    EXPECT_NE(agent_env.find("\nCORSANTH_LANG=zh\n"), std::string::npos) << agent_env;
    reply = pairing_confirmation({"--class", "^[Yy]ad$"});
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(reply.value("confirmed", false), true) << reply;
}

TEST_F(RealDialogs, ConfigureHttpIsAllowedInItsWindow) {
    if (!mcp_client_found())
        GTEST_SKIP() << mcp_unavailable_;
    ASSERT_FALSE(serve("en").empty());
    set_up_and_store("ct-canary-configure");
    ASSERT_FALSE(HasFatalFailure());

    // The session's unlock, the use of the key for the session, then the change's own
    // confirmation, each allowed with the PIN.
    const json configure = {{"name", "credential_configure_http"},
                            {"arguments",
                             {{"purpose", kWindowPurpose},
                              {"type", "api_key"},
                              {"name", "example"},
                              {"allowed_hosts", {"api.example.test"}},
                              {"inject", {{"headers", {{"Authorization", "Bearer {{value}}"}}}}}}}};
    const json list = {{"name", "credential_list"}, {"arguments", json::object()}};
    const std::vector<json> results =
        mcp_calls(json::array({configure, list}), {allow_pre_prompt(), enter_pin(), allow_pre_prompt(), enter_pin(),
                                                   allow_pre_prompt(), enter_pin()});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].value("isError", true), false) << results[0].dump();
    EXPECT_TRUE(results[0].value("text", "").starts_with("Proxy configuration updated:\n")) << results[0].dump();
    // The stored configuration, as the list shows it.
    const std::string listed = results[1].value("text", "");
    ASSERT_TRUE(listed.starts_with("Credentials:\n")) << listed;
    const json credentials = json::parse(listed.substr(13), nullptr, false);
    ASSERT_TRUE(credentials.is_array() && credentials.size() == 1) << listed;
    EXPECT_EQ(credentials[0].value("http", json()),
              json({{"allowed_hosts", {"api.example.test"}},
                    {"inject", {{"headers", {{"Authorization", "Bearer {{value}}"}}}}},
                    {"proxy_only", false}}))
        << listed;
}

}  // namespace
}  // namespace ct::e2e
