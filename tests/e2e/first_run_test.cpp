// The README's first run, whole: scripts/dev-run.sh on the programs of this build stages an
// install for the test owner, whose x11 session on an Xvfb display is at the console (logind's
// records, given to dev-run in a mount namespace of its own); the helper starts the real
// agent there; the commands dev-run prints are run as the owner with sudo would run them
// (the PIN answered by the dialog script), and the official MCP client uses the printed
// "mcpServers" entry to list and get the stored key, approved and refused. dev-run's
// refusals, and what is left once it ends, are checked as well.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-cli/program_runs.hpp"
#include "support/mcp_sdk_client.hpp"
#include "support/process.hpp"
#include "support/staged_helper.hpp"
#include "support/staged_root.hpp"
#include "support/xvfb_server.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;
using ct::cli::testing::kPassphrase;
using ct::cli::testing::run_on_terminal;
using nlohmann::json;

constexpr char kSession[] = "4242";  // the owner's session in the faked logind records
constexpr char kPin[] = "246810";
constexpr char kPurpose[] = "deploy the first run";

std::string dev_run_script() { return source_dir() + "/scripts/dev-run.sh"; }

// The test's environment without what sudo would add, in English.
Environment dev_run_environment() {
    Environment env = inherited_environment();
    for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND", "CORSANTH_ROOT"})
        env.erase(name);
    env["CORSANTH_LANG"] = "en";
    return env;
}

// dev-run's refusal: status 1, nothing on standard output, one line on standard error.
void expect_refusal(const ProgramResult& run, const std::string& text, const std::string& what) {
    EXPECT_EQ(run.exit_code(), 1) << what << ": " << run.err;
    EXPECT_EQ(run.out, "") << what;
    EXPECT_TRUE(run.err.starts_with("dev-run: ")) << what << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << ": " << run.err;
    EXPECT_NE(run.err.find(text), std::string::npos) << what << ": " << run.err;
}

// A member's text, or empty when it is missing or not text.
std::string text_of(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// dev-run in the background. A test that stops early ends it as Ctrl+C would, so that it
// still removes its install and ends the helper (a killed dev-run could do neither).
class DevRun {
  public:
    DevRun(const std::vector<std::string>& argv, const Environment& env) : process(argv, env) {}
    DevRun(const DevRun&) = delete;
    DevRun& operator=(const DevRun&) = delete;
    ~DevRun() {
        if (process.running()) {
            process.send(SIGINT);
            (void)process.wait_for(30s);
        }
    }
    ChildProcess process;
};

// What dev-run printed once ready: the staged root, its commands (without "sudo") and the
// MCP server entry.
struct ReadyLines {
    std::string text;
    fs::path root;
    std::vector<std::string> commands;
    json server;
};

std::optional<ReadyLines> read_ready_lines(ChildProcess& dev_run) {
    ReadyLines ready;
    constexpr std::string_view kRoot = "dev-run: ready: the staged install ";
    constexpr std::string_view kSudo = "  sudo ";
    for (;;) {
        const std::string line = dev_run.read_line(60s);
        if (line.empty())
            return std::nullopt;
        ready.text += line + "\n";
        if (line.starts_with(kRoot))
            ready.root = line.substr(kRoot.size(), line.find(',') - kRoot.size());
        if (line.starts_with(kSudo))
            ready.commands.push_back(line.substr(kSudo.size()));
        if (line.starts_with("  \"corsanth\": ")) {
            const json entry = json::parse("{" + line + "}", nullptr, false);
            if (entry.is_object())
                ready.server = entry["corsanth"];
            return ready;
        }
    }
}

// A printed command's words, the program named by its path (sudo's secure path finds env).
std::vector<std::string> words_of(const std::string& command) {
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string word; in >> word;)
        words.push_back(word);
    if (!words.empty() && words[0] == "env")
        words[0] = "/usr/bin/env";
    return words;
}

class FirstRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        const passwd* pw = ::getpwnam("ct-test-owner");
        if (!pw)
            GTEST_SKIP() << "the account ct-test-owner does not exist (scripts/test-accounts.sh makes it)";
        owner_ = pw->pw_uid;
        owner_gid_ = pw->pw_gid;
        home_ = pw->pw_dir;
    }

    // Runs dev-run with `args` on the programs of this build, in a mount namespace where
    // logind's records are `records`.
    std::vector<std::string> dev_run_command(const fs::path& records, const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/unshare", "--mount",  "--propagation", "private", "/bin/sh", "-c",
                                      "mount --bind \"$0\" /run/systemd && exec \"$@\"", records.string(),
                                      "/bin/bash",        dev_run_script(), "--owner", "ct-test-owner", "--build-dir",
                                      fs::path(build_bin_dir()).parent_path().string(), "--no-build"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Runs a printed command as the owner with sudo: root, the owner's login uid.
    std::vector<std::string> as_owner_with_sudo(const std::string& command) const {
        std::vector<std::string> argv{build_bin_dir() + "/ct-test-loginuid", std::to_string(owner_), "--"};
        const std::vector<std::string> words = words_of(command);
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }

    // The printed command that ends with `ending`.
    std::string printed(const ReadyLines& ready, const std::string& ending) const {
        for (const std::string& command : ready.commands)
            if (command.ends_with(ending))
                return command;
        ADD_FAILURE() << "no command ending in \"" << ending << "\" in:\n" << ready.text;
        return "false";
    }

    // The MCP client with the printed entry, run by the owner: one JSON line per call.
    std::vector<json> mcp_calls(const fs::path& sdk, const fs::path& node, const json& server,
                                const json& calls) const {
        const std::vector<std::string> argv{build_bin_dir() + "/ct-test-loginuid",
                                            std::to_string(owner_),
                                            "--",
                                            "/usr/bin/setpriv",
                                            "--reuid=" + std::to_string(owner_),
                                            "--regid=" + std::to_string(owner_gid_),
                                            "--clear-groups",
                                            "/usr/bin/env",
                                            "--chdir=" + sdk.string(),
                                            "HOME=" + home_,
                                            node.string(),
                                            (sdk / "first_run.mjs").string(),
                                            server.dump(),
                                            calls.dump()};
        const ProgramResult run = run_program(argv, base_environment(), 120s);
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        std::vector<json> results;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            const json result = json::parse(line, nullptr, false);
            results.push_back(result.is_object() ? result : json{{"line", line}});
        }
        return results;
    }

    uid_t owner_ = 0;
    gid_t owner_gid_ = 0;
    std::string home_;
};

TEST_F(FirstRun, RefusalsComeFirstInOneLine) {
    const std::vector<std::string> unprivileged{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups"};
    struct Case {
        const char* what;
        std::vector<std::string> prefix;  // run through this, or as root
        const char* sudo_uid;             // SUDO_UID, or none
        std::vector<std::string> args;
        std::string text;
    };
    const Case cases[] = {
        {"not root", unprivileged, nullptr, {}, "must be run as root"},
        {"no sudo, no --owner", {}, nullptr, {}, "no user to own the vault: run it with sudo from your own account"},
        {"sudo from root", {}, "0", {}, "no user to own the vault"},
        {"unknown owner", {}, nullptr, {"--owner", "ct-no-such-account"}, "no account 'ct-no-such-account'"},
        {"root as owner", {}, "1", {"--owner", "root"}, "root cannot own the vault"},
        {"no owner after --owner", {}, nullptr, {"--owner"}, "usage: sudo scripts/dev-run.sh"},
        {"unknown argument", {}, nullptr, {"--fast"}, "unknown argument '--fast'; usage:"},
        // Here logind knows no session of the test owner (tests never log it in).
        {"no graphical session", {}, nullptr, {"--owner", "ct-test-owner"},
         "ct-test-owner has no graphical session here for the PIN prompt and confirmations: log in to a desktop as "
         "ct-test-owner and run sudo scripts/dev-run.sh in a terminal there"},
    };
    for (const Case& c : cases) {
        Environment env = dev_run_environment();
        if (c.sudo_uid)
            env["SUDO_UID"] = c.sudo_uid;
        std::vector<std::string> argv = c.prefix;
        argv.insert(argv.end(), {"/bin/bash", dev_run_script()});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        expect_refusal(run_program(argv, env), c.text, c.what);
    }
}

TEST_F(FirstRun, StoreAKeyAndUseItThroughMcp) {
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/unshare"})
        if (::access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
    if (!fs::is_directory("/run/systemd"))
        GTEST_SKIP() << "/run/systemd does not exist here";
    if (run_program({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}).exit_code() != 0)
        GTEST_SKIP() << "cannot make a mount namespace here";
    if (run_program({build_bin_dir() + "/ct-test-loginuid", "unset", "--", "/bin/true"}).exit_code() ==
        kLoginUidUnavailable)
        GTEST_SKIP() << "cannot unset the login uid here";
    const std::optional<fs::path> node = find_node();
    if (auto reason = mcp_sdk_unavailable_reason(node))
        GTEST_SKIP() << *reason;

    TestOwnerHomeLock home_lock;
    const fs::path store = fs::path(home_) / ".local/share/corsanth/hello";
    std::error_code ignored;
    fs::remove_all(store, ignored);

    const XvfbServer xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    // logind's records of the owner's x11 session at the console, as sd-login reads them.
    TempDir records("ct-logind", 0755);
    for (const char* folder : {"sessions", "seats", "users"})
        fs::create_directory(records.path() / folder);
    const std::string uid = std::to_string(owner_);
    write_text(records.path() / "sessions" / kSession,
               "UID=" + uid + "\nUSER=ct-test-owner\nACTIVE=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS=user\n"
               "DISPLAY=" + xvfb.display() + "\nSEAT=seat0\n",
               0644);
    write_text(records.path() / "seats/seat0",
               std::string("IS_SEAT0=1\nACTIVE=") + kSession + "\nACTIVE_UID=" + uid + "\nSESSIONS=" + kSession +
                   "\nUIDS=" + uid + "\n",
               0644);

    DevRun running(dev_run_command(records.path(), {}), dev_run_environment());
    ChildProcess& dev_run = running.process;
    const std::optional<ReadyLines> ready = read_ready_lines(dev_run);
    ASSERT_TRUE(ready.has_value()) << "dev-run ended before it was ready: " << dev_run.standard_error();
    const fs::path root = ready->root;
    ASSERT_TRUE(root.string().starts_with("/tmp/corsanth-dev.")) << ready->text;
    EXPECT_EQ(mode_of(root / "run/corsanth/corsanth-helper").uid, 0u) << ready->text;
    EXPECT_NE(ready->text.find("ct-test-owner's ct-agent runs in session " + std::string(kSession) + "; Ctrl+C ends"),
              std::string::npos)
        << ready->text;
    const std::string agent = (root / "opt/corsanth/bin/ct-agent").string() + " --serve";
    const std::vector<std::string> agents = processes_naming(agent);
    ASSERT_EQ(agents.size(), 1u) << ready->text;
    // The helper gave the agent the session's display, from logind's records alone.
    const std::string agent_pid = agents[0].substr(0, agents[0].find(':'));
    std::string agent_env = read_file("/proc/" + agent_pid + "/environ");
    std::replace(agent_env.begin(), agent_env.end(), '\0', '\n');
    EXPECT_NE(agent_env.find("\nDISPLAY=" + xvfb.display() + "\n"), std::string::npos) << agent_env;
    EXPECT_NE(agent_env.find("\nXDG_SESSION_ID=" + std::string(kSession) + "\n"), std::string::npos) << agent_env;

    // The owner's answers, in order: setup-hello (a new PIN, then the check), set, get, the
    // approved MCP session (unlock, the key's use), the refused one, audit.
    std::string script = std::string("prompt first\npin ") + kPin + " " + kPin + "\n";
    for (int verify = 0; verify < 6; ++verify)
        script += std::string("prompt first\npin ") + kPin + "\n";
    script += "prompt cancel\n";
    script += std::string("prompt first\npin ") + kPin + "\n";
    write_text(root / "opt/corsanth/test-dialog-script", script, 0644);
    const fs::path dialogs = root / "test-dialogs";
    ASSERT_EQ(::mkdir(dialogs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dialogs.c_str(), owner_, owner_gid_), 0);
    auto transcript = [&] { return read_file(dialogs / "transcript"); };

    // A second dev-run while this one runs.
    const ProgramResult second = run_program(dev_run_command(records.path(), {}), dev_run_environment());
    expect_refusal(second,
                   "another dev-run is running (pid " + std::to_string(dev_run.pid()) +
                       "); end it with Ctrl+C first",
                   "second dev-run");

    Environment sudo_env = base_environment();
    sudo_env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    sudo_env["CORSANTH_LANG"] = "en";
    const auto setup = run_on_terminal(as_owner_with_sudo(printed(*ready, " setup-hello")), sudo_env,
                                       {{"Enter a separate recovery passphrase", std::string(kPassphrase) + "\r"},
                                        {"Enter the recovery passphrase again to confirm: ",
                                         std::string(kPassphrase) + "\r"}});
    ASSERT_EQ(setup.exit_code, 0) << setup.terminal << "\n" << transcript();
    EXPECT_EQ(setup.out, "Device key vault initialized\n");

    const std::string canary = "ct-canary-" + std::to_string(::getpid()) + "-first-run";
    const auto set = run_on_terminal(as_owner_with_sudo(printed(*ready, " set api_key example")), sudo_env,
                                     {{"Enter the value for api_key/example (hidden): ", canary + "\r"},
                                      {"Enter it again to confirm: ", canary + "\r"}});
    ASSERT_EQ(set.exit_code, 0) << set.terminal << "\n" << transcript();
    EXPECT_EQ(set.out, "Credential type \"api_key\" did not exist and was created\nSaved api_key/example\n");
    const ProgramResult got = run_program(as_owner_with_sudo(printed(*ready, " get api_key example")), sudo_env);
    EXPECT_EQ(got.out, canary) << got.err << "\n" << transcript();

    // An MCP client with the printed entry, started by the owner in a folder it can enter.
    TempDir sdk("ct-sdk", 0755);
    copy_mcp_sdk(sdk.path(), {"first_run.mjs"});
    const json list = {{"name", "credential_list"}, {"arguments", json::object()}};
    const json get = {{"name", "credential_get"},
                      {"arguments", {{"type", "api_key"}, {"name", "example"}, {"purpose", kPurpose}}}};
    const std::vector<json> approved = mcp_calls(sdk.path(), *node, ready->server, json::array({list, get}));
    ASSERT_EQ(approved.size(), 2u) << transcript();
    EXPECT_EQ(approved[0].value("isError", true), false) << approved[0].dump();
    const std::string listed = approved[0].value("text", "");
    EXPECT_TRUE(listed.starts_with("Credentials:\n")) << listed;
    EXPECT_NE(listed.find("\"name\": \"example\""), std::string::npos) << listed;
    EXPECT_EQ(listed.find(canary), std::string::npos) << "the list shows no value";
    EXPECT_EQ(approved[1].value("isError", true), false) << approved[1].dump() << "\n" << transcript();
    const std::string credential = approved[1].value("text", "");
    ASSERT_TRUE(credential.starts_with("Credential:\n")) << credential;
    EXPECT_EQ(json::parse(credential.substr(12), nullptr, false), json({{"fields", nullptr}, {"value", canary}}));
    EXPECT_NE(transcript().find("use example for this session\\u000aCan read the plaintext credential (visible to AI) "
                                "| Verify and allow | Cancel | limit 30s | first"),
              std::string::npos)
        << transcript();

    const std::vector<json> refused = mcp_calls(sdk.path(), *node, ready->server, json::array({get}));
    ASSERT_EQ(refused.size(), 1u) << transcript();
    EXPECT_EQ(refused[0].value("isError", false), true) << refused[0].dump();
    EXPECT_EQ(refused[0].value("text", ""), "Error: Corsanth Hello authentication failed (denied, canceled, or timed out)");
    EXPECT_NE(transcript().find("| Verify and allow | Cancel | limit 30s | cancel"), std::string::npos)
        << transcript();

    // The audit log: the use through MCP once, the refusal once; never the value.
    const std::string log = read_file(root / "var/lib/corsanth/audit.log");
    EXPECT_EQ(log.find(canary), std::string::npos);
    int used = 0, granted = 0, refusals = 0;
    for (const json& line : json_lines(root / "var/lib/corsanth/audit.log")) {
        if (text_of(line, "type") != "api_key" || text_of(line, "name") != "example" ||
            text_of(line, "purpose") != kPurpose || !line.contains("client") ||
            text_of(line["client"], "client") != "corsanth")
            continue;
        const std::string op = text_of(line, "op");
        const bool ok = line.contains("ok") && line["ok"] == true;
        used += op == "get" && ok;
        granted += op == "grant" && ok;
        refusals += op == "grant" && !ok &&
                    text_of(line, "error") == "Corsanth Hello authentication failed (denied, canceled, or timed out)";
    }
    EXPECT_EQ(used, 1) << log;
    EXPECT_EQ(granted, 1) << log;
    EXPECT_EQ(refusals, 1) << log;
    // The printed audit command shows them to the owner.
    const ProgramResult audit = run_program(as_owner_with_sudo(printed(*ready, " audit")), sudo_env);
    EXPECT_EQ(audit.exit_code(), 0) << audit.err << "\n" << transcript();
    EXPECT_NE(audit.out.find(kPurpose), std::string::npos) << audit.out;
    EXPECT_EQ(audit.out.find(canary), std::string::npos);

    // SIGTERM ends dev-run, the helper and everything it started, and removes the install.
    dev_run.send(SIGTERM);
    const auto ended = dev_run.wait_for(30s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(exited_with(*ended, 143)) << *ended << dev_run.standard_error();
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(processes_naming(root.string()), std::vector<std::string>{});
    fs::remove_all(store, ignored);
}

}  // namespace
}  // namespace ct::e2e
