// A staged install with the helper running in the console, for whole-program tests: the
// install staged for the owner, the helper started and waited for, the owner's agent
// launched, and the files the helper and the scripted agent write read back. Needs root.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

// The owner the installs are staged for.
inline constexpr uid_t kOwner = 65534;

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Each line of a file of JSON lines (the audit log, the agent's request log), parsed.
std::vector<nlohmann::json> json_lines(const std::filesystem::path& path);

// Whether the process runs: it exists and has not ended (an ended child its parent has not
// reaped yet does not run).
bool process_runs(pid_t pid);

// Every running process whose command line holds `text`, each as "pid: command line".
std::vector<std::string> processes_naming(const std::string& text);

// The text of every file under `root` that a program of an install logs to or a test reads
// back (logs, relay client events, dialog transcripts), one after the other.
std::string logged_under(const std::filesystem::path& root);

// Whether every object in the value lists its keys in ascending byte order.
bool keys_sorted(const nlohmann::ordered_json& value);

// The relay client's system account corsanth-relay, where scripts/test-accounts.sh made it.
struct RelayAccount {
    uid_t uid;
    gid_t gid;
};
std::optional<RelayAccount> relay_account();

// Why the helper cannot be staged here (staged roots need root; with `socket_acls`, the
// helper's sockets need POSIX access lists under /tmp), or nothing.
std::optional<std::string> staged_helper_unavailable_reason(bool socket_acls);

// The test owner's Hello key folder (in the home of ct-test-owner) is one for every test
// that stages for that account, and ctest runs tests in parallel processes: a test holds
// this lock (an exclusive lock on a file under /tmp, waited for) while it uses the folder.
// Another test owner's home (ct-test-owner-b) has a lock of its own, named by the account.
class TestOwnerHomeLock {
  public:
    explicit TestOwnerHomeLock(const std::string& account = "ct-test-owner");
    TestOwnerHomeLock(const TestOwnerHomeLock&) = delete;
    TestOwnerHomeLock& operator=(const TestOwnerHomeLock&) = delete;
    ~TestOwnerHomeLock();

  private:
    int fd_ = -1;
};

// One staged install with its helper run in the console: a whole-program test holds one, or
// several for several machines. The helper still running is stopped with SIGTERM at the end.
class StagedHelper {
  public:
    StagedHelper() = default;
    StagedHelper(const StagedHelper&) = delete;
    StagedHelper& operator=(const StagedHelper&) = delete;
    ~StagedHelper() { stop(); }

    // Stops a helper still running with SIGTERM, as the service manager would.
    void stop();

    // Stages the install for the owner with `options`, starts the helper and waits until it
    // serves; false where the login uid cannot be unset here (the caller skips) or when
    // either step failed (the test has failed).
    bool start(const std::vector<std::string>& options);
    // Starts the installed helper; serving once every socket is there and a connection is
    // answered (a stale socket may still be there before).
    bool start_helper();

    // The answer to the control command that counts sessions, asked as root.
    std::string sessions() const;
    // A program run as the owner (uid and gid, no supplementary groups).
    ProgramResult as_owner(const std::vector<std::string>& argv) const;
    // The same from an audit session of the owner's own (its login uid set first), as a
    // program of a logged-in owner runs; `login_uid` "unset" runs it without a session.
    ProgramResult as_owner_in_session(const std::vector<std::string>& argv, const std::string& login_uid = "") const;
    // The owner's ct-agent --launch from an audit session of the owner: the reply line.
    std::string request_agent_launch(const std::string& login_uid = "") const;
    // The control command `test` (test builds) with `request`, asked as root through
    // ct-test-client with `client_options` (--timeout, --rest): what the client printed.
    std::string test_command(const nlohmann::json& request, const std::vector<std::string>& client_options = {}) const;
    // Creates the test vault in the data folder; false (the test has failed) otherwise.
    bool init_vault() const;
    // Has the owner ask for the serving agent, as ct-agent does at log-in, and waits until
    // the helper accepted its hello (also after an earlier agent ended); false (the test has
    // failed) otherwise.
    bool launch_agent() const;

    // `program` with --socket `socket`, each line sent and its reply printed; as root, or
    // dropped to `uid`, or as root with the login uid `login_uid`.
    ProgramResult speak(const std::string& program, const std::string& socket, const std::vector<std::string>& lines,
                        std::optional<uid_t> uid = std::nullopt, const std::string& login_uid = "",
                        int timeout_s = 10) const;
    std::string relay_socket() const { return (install_.run_dir() / "corsanth-relay").string(); }
    std::string helper_socket() const { return install_.helper_socket().string(); }
    // Starts remote approval ("remote_bootstrap" in software mode, as `ct-cli setup-remote
    // --software` asks, or with `software` false in the machine's TPM and the owner's agent)
    // for `account_id` through the staged command line as the owner: the reason to skip when
    // this helper cannot, else none, with the helper's answer in `answer`.
    std::optional<std::string> start_software_remote(std::string& answer, const std::string& account_id = "acct-e2e",
                                                     const std::string& label = "e2e", bool software = true) const;

    // A file of the scripted agent, and what it does on the requests that follow.
    std::filesystem::path fake_agent(std::string_view file) const;
    void script(std::string_view text) const;

    std::vector<nlohmann::json> audit() const { return json_lines(install_.data_dir() / "audit.log"); }

    // The owner the install is staged for and whose programs the fixture runs; tests that need
    // an owner with a home (the Hello store) choose the test owner account before start().
    uid_t owner_ = kOwner;
    gid_t owner_gid_ = kOwner;
    StagedInstall install_;
    Environment env_ = install_.environment();
    // The helper's command is run through these words first (a mount namespace of its own,
    // say), so that the helper and every program it starts see what they set up.
    std::vector<std::string> helper_prefix_;
    std::unique_ptr<ChildProcess> helper_;
};

class StagedHelperTest : public ::testing::Test, public StagedHelper {
  protected:
    void TearDown() override { stop(); }

    // For SetUp: the install staged with the unsigned-agent marker and the scripted agent,
    // the helper started with its texts in English, `prepare` run, and the owner's agent
    // launched. Skips the test where staged roots or the login uid are unavailable here.
    void serve_with_fake_agent(const std::function<bool()>& prepare = {});
    // For the tests of the real ct-mcp: the install staged signed, with the scripted agent and
    // a fresh test vault, the owner's agent launched and the MCP socket there. Skips (or fails)
    // as serve_with_fake_agent; the caller returns when IsSkipped() or HasFatalFailure().
    void serve_signed_mcp();
};

}  // namespace ct::test
