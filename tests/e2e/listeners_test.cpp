// The staged helper's sockets, their admission, the first-message router and the agent it
// starts, with real processes of real users.
#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/acl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/staged_helper.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr uid_t kStranger = 65533;
const char* const kSockets[] = {"corsanth-helper", "corsanth-agent", "corsanth-mcp"};

std::string acl_text(const fs::path& path) {
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl)
        return "error";
    char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string out = text ? text : "";
    ::acl_free(text);
    ::acl_free(acl);
    return out;
}

// A connection that sends nothing.
int raw_connect(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closes the connection within `limit` without writing anything.
bool closed_silently(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
        return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

std::optional<uid_t> relay_account_uid() {
    const ProgramResult id = run_program({"/usr/bin/id", "-u", "corsanth-relay"});
    if (id.exit_code() != 0)
        return std::nullopt;
    return static_cast<uid_t>(std::stoul(id.out));
}

class Listeners : public StagedHelperTest {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(true))
            GTEST_SKIP() << *reason;
    }

    fs::path root() const { return install_.path(); }
    fs::path run_dir() const { return install_.run_dir(); }
    fs::path socket(const char* name) const { return run_dir() / name; }
    std::string program(const char* name) const { return install_.program(name).string(); }

    // The test client with `args` (its --socket included), as root or as `uid`.
    ProgramResult client(const std::string& client_program, const std::vector<std::string>& args,
                         std::optional<uid_t> uid = std::nullopt, const std::string& login_uid = "") {
        std::vector<std::string> argv;
        if (!login_uid.empty())
            argv = {build_bin_dir() + "/ct-test-loginuid", login_uid, "--"};
        argv.push_back(client_program);
        if (uid) {
            argv.push_back("--as-uid");
            argv.push_back(std::to_string(*uid));
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, install_.environment());
    }
    ProgramResult test_client(const std::vector<std::string>& sends, std::optional<uid_t> uid = std::nullopt) {
        std::vector<std::string> args{"--socket", socket("corsanth-helper").string()};
        for (const auto& line : sends) {
            args.push_back("--send");
            args.push_back(line);
        }
        return client(build_bin_dir() + "/ct-test-client", args, uid);
    }
    // The staged bin/ct-cli (the test client installed there) on the helper socket.
    ProgramResult installed_cli(const std::string& line, const std::string& login_uid = "", bool rest = false) {
        std::vector<std::string> args{"--socket", socket("corsanth-helper").string(), "--send", line};
        if (rest)
            args.push_back("--rest");
        return client(program("ct-cli"), args, std::nullopt, login_uid);
    }
    std::vector<std::string> audit_ops() const {
        std::vector<std::string> ops;
        for (const json& line : audit())
            ops.push_back(line.value("op", "") + " " + line.value("reason", ""));
        return ops;
    }

    std::string serving_pid() const { return read_file(fake_agent("serve.pid")); }
};

TEST_F(Listeners, SocketsAdmitTheOwnerAndRootOnly) {
    if (!start({"--marker"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    EXPECT_EQ(mode_of(run_dir()).mode, 0755u);
    EXPECT_EQ(mode_of(run_dir()).uid, 0u);
    for (const char* name : kSockets) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::lstat(socket(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0660u);  // srw-rw----+: the group bits are the mask
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(acl_text(socket(name)), "user::rw-,user:65534:rw-,group::---,mask::rw-,other::---");
        const ProgramResult stranger =
            client(build_bin_dir() + "/ct-test-client", {"--socket", socket(name).string(), "--send", "{}"}, kStranger);
        EXPECT_EQ(stranger.exit_code(), 1);
        EXPECT_NE(stranger.err.find("Permission denied"), std::string::npos) << stranger.err;
    }
    if (const auto relay = relay_account_uid())
        EXPECT_EQ(acl_text(socket("corsanth-relay")),
                  "user::rw-,user:" + std::to_string(*relay) + ":rw-,group::---,mask::rw-,other::---");
    else
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket("corsanth-relay"))));
}

TEST_F(Listeners, ASecondHelperCannotBindUntilTheFirstIsGone) {
    if (!start({"--marker"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    const ProgramResult second = run_program(install_.helper_command({"--console"}), install_.environment(), 30s);
    EXPECT_EQ(second.exit_code(), 1);
    const std::regex message("corsanth-helper: cannot bind " + run_dir().string() +
                             "/corsanth-(helper|agent|mcp|relay): another helper is serving this pipe\n");
    EXPECT_TRUE(std::regex_match(second.err, message)) << second.err;

    helper_->send(SIGKILL);
    ASSERT_TRUE(helper_->wait_for(10s));
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket("corsanth-helper"))));  // left behind
    ASSERT_TRUE(start_helper());
    EXPECT_EQ(test_client({R"({"op":"control","command":"sessions"})"}).out, "{\"sessions\":0}\n");
}

TEST_F(Listeners, RouterAnswersElevatedProcessesByWhatTheyAre) {
    if (!start({"--marker", "--test-cli"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    // Root, but not the installed command line (ct-test-client from the build folder).
    EXPECT_EQ(test_client({R"({"op":"control","command":"sessions"})"}).out, "{\"sessions\":0}\n");
    EXPECT_EQ(test_client({R"({"op":"protection","protocol":4})"}).out,
              "{\"error\":\"Protection status caller is not the installed CLI\",\"id\":0,\"ok\":false}\n");
    EXPECT_EQ(test_client({R"({"op":"control","command":"agent","request":{"op":"enclave"}})"}).out,
              "{\"error\":\"control operation denied\",\"ok\":false}\n");
    EXPECT_EQ(test_client({R"({"op":"auth","purpose":"x"})"}).out, "[closed]\n");
    EXPECT_EQ(test_client({"{\"op\":\"status\",\"pad\":\"" + std::string(70000, 'x') + "\"}"}).out, "[closed]\n");
    EXPECT_EQ(test_client({"not json"}).out, "[closed]\n");

    const std::size_t before = audit().size();
    // A remote request goes to the remote path whatever its length; without a caller kind
    // it is refused and audited.
    for (const std::string& line : {std::string(R"({"op":"remote.status"})"),
                                    "{\"op\":\"remote.status\",\"pad\":\"" + std::string(70000, 'x') + "\"}"})
        EXPECT_EQ(test_client({line}).out, "{\"error\":{\"code\":\"forbidden\",\"message\":\"forbidden\"},\"ok\":false}\n");
    const auto lines = audit();
    ASSERT_EQ(lines.size(), before + 2);
    const json& rejected = lines.back();
    EXPECT_EQ(rejected.size(), 5u);
    EXPECT_EQ(rejected["ok"], false);
    EXPECT_EQ(rejected["op"], "ipc_rejected");
    EXPECT_EQ(rejected["reason"], "untrusted_caller");
    EXPECT_EQ(rejected["pid"], helper_->pid());
    EXPECT_TRUE(std::regex_match(rejected["ts"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

    // The owner's unelevated process gets a local session, which does not serve this first
    // line: closed without a word, no audit line. The MCP socket takes the owner only (whose
    // launch line is refused by the broker).
    EXPECT_EQ(test_client({R"({"op":"control","command":"sessions"})"}, kOwner).out, "[closed]\n");
    EXPECT_EQ(client(build_bin_dir() + "/ct-test-client", {"--socket", socket("corsanth-mcp").string(), "--send", "{}"}, kOwner)
                  .out,
              "{\"ok\":false,\"reason\":\"worker-launch-failed\"}\n");
    EXPECT_EQ(audit().size(), before + 2);
    EXPECT_EQ(client(build_bin_dir() + "/ct-test-client", {"--socket", socket("corsanth-mcp").string(), "--send", "{}"}).out,
              "[closed]\n");
    EXPECT_EQ(audit_ops().back(), "peer-rejected MCP launcher is not the owner");
}

TEST_F(Listeners, FirstLinesHaveFiveSecondsAndConnectionsArePermitted) {
    if (!start({"--marker"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    // 32 silent connections hold every permit of the helper socket: the next one is closed
    // at once, whatever it sends.
    std::vector<int> silent;
    for (int i = 0; i < 32; ++i)
        silent.push_back(raw_connect(socket("corsanth-helper")));
    ASSERT_TRUE(eventually([&] { return test_client({R"({"op":"control","command":"sessions"})"}).out == "[closed]\n"; }, 3s));
    const auto started = std::chrono::steady_clock::now();
    for (int fd : silent) {
        EXPECT_TRUE(closed_silently(fd, 8s));
        ::close(fd);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - started, 3s);  // the router waited for a line
    EXPECT_EQ(test_client({R"({"op":"control","command":"sessions"})"}).out, "{\"sessions\":0}\n");
}

TEST_F(Listeners, OwnerProcessesGetALocalSessionWithAHandshakeDeadline) {
    if (!start({"--marker"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    // A blank line is skipped: the session still waits for its first line, 30 s from the
    // connection, and then closes without writing anything.
    const auto started = std::chrono::steady_clock::now();
    ChildProcess silent({build_bin_dir() + "/ct-test-client", "--as-uid", std::to_string(kOwner), "--socket",
                         socket("corsanth-helper").string(), "--send", " \t", "--timeout", "60"},
                        install_.environment());
    EXPECT_TRUE(eventually([&] { return test_client({R"({"op":"control","command":"sessions"})"}).out == "{\"sessions\":1}\n"; }));

    // A probe of another protocol gets the English mismatch answer, whatever its language.
    EXPECT_EQ(test_client({R"({"op":"protection","protocol":3,"lang":"zh"})"}, kOwner).out,
              "{\"error\":\"Helper version mismatch; please reinstall\",\"id\":0,\"ok\":false}\n");
    // A remote request from a process that is none of the installed programs is refused.
    const std::size_t before = audit().size();
    EXPECT_EQ(test_client({R"({"op":"remote.status","id":7})"}, kOwner).out,
              "{\"error\":{\"code\":\"forbidden\",\"message\":\"forbidden\"},\"id\":7,\"ok\":false}\n");
    ASSERT_EQ(audit().size(), before + 1);
    EXPECT_EQ(audit_ops().back(), "ipc_rejected untrusted_caller");

    ASSERT_TRUE(silent.wait_for(60s).has_value());
    EXPECT_EQ(silent.standard_output(), "[closed]\n");
    EXPECT_GT(std::chrono::steady_clock::now() - started, 25s);
    EXPECT_EQ(test_client({R"({"op":"control","command":"sessions"})"}).out, "{\"sessions\":0}\n");
    // The session's time-out is a protocol error, never a reply; no session-end line.
    EXPECT_EQ(audit().size(), before + 1);
    helper_->send(SIGINT);
    ASSERT_TRUE(helper_->wait_for(10s).has_value());
    // The probe's language holds for the whole helper from then on.
    EXPECT_NE(helper_->standard_error().find("corsanth-helper: session protocol error: 等待握手超时\n"),
              std::string::npos)
        << helper_->standard_error();
}

TEST_F(Listeners, TheHandshakeUnlocksThroughTheAgentOrRefuses) {
    if (!start({"--marker", "--fake-agent"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    const std::string auth = R"({"op":"auth","purpose":"deploy","cwd":"/","ppid":1,"session":"s1","client":"probe"})";
    // No vault yet: refused with the setup text, audited with the client context.
    EXPECT_EQ(test_client({auth}, kOwner).out,
              "{\"error\":\"Run corsanth setup-hello to initialize or migrate\",\"protocol\":4,\"ready\":false}\n");
    json refused = audit().back();
    EXPECT_EQ(refused["op"], "unlock");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["purpose"], "deploy");
    EXPECT_EQ(refused["session"], "s1");
    EXPECT_EQ(refused["client"],
              json::parse(R"({"agent_trust":"none","client":"probe","cwd":"/","ppid":1,"session":"s1"})"));
    // No purpose left after cleaning: refused without one, nothing asked.
    EXPECT_EQ(test_client({R"({"op":"auth","purpose":" \u200b","cwd":"/","ppid":1,"session":"","client":"c"})"}, kOwner).out,
              "{\"error\":\"A purpose is required to unlock\",\"protocol\":4,\"ready\":false}\n");
    EXPECT_FALSE(audit().back().contains("purpose"));
    EXPECT_EQ(audit().back()["session"], "unknown");

    ASSERT_TRUE(init_vault());
    script("test-vault\n");
    ASSERT_TRUE(launch_agent());

    // Unlocked through the agent; requests follow, and a line that is not a request ends the
    // session with a protocol error and one session-end line.
    const ProgramResult ready =
        test_client({auth, R"({"id":1,"op":"listTypes"})", R"({"id":2,"op":"nope"})",
                     R"({"id":3,"op":"get","params":{"type":"t","name":"n"}})",
                     R"({"id":3,"op":"get","params":{"type":"t","name":"n","purpose":"read it"}})", "{}"},
                    kOwner);
    if (ready.out.substr(0, ready.out.find('\n') + 1) != "{\"protocol\":4,\"ready\":true}\n") {
        helper_->send(SIGINT);
        (void)helper_->wait_for(10s);
        FAIL() << ready.out << helper_->standard_error();
    }
    EXPECT_EQ(ready.out, "{\"protocol\":4,\"ready\":true}\n"
                         "{\"id\":1,\"ok\":true,\"result\":[]}\n"
                         "{\"error\":\"Unknown operation nope\",\"id\":2,\"ok\":false}\n"
                         "{\"error\":\"A purpose is required for this operation\",\"id\":3,\"ok\":false}\n"
                         "{\"error\":\"[GRANT_REQUIRED] t/n\",\"id\":3,\"ok\":false}\n"
                         "[closed]\n");
    std::vector<json> lines = audit();
    const auto unlock_line = std::find_if(lines.rbegin(), lines.rend(), [](const json& l) { return l["op"] == "unlock"; });
    ASSERT_NE(unlock_line, lines.rend());
    const json& unlocked = *unlock_line;
    EXPECT_EQ(unlocked["op"], "unlock");
    EXPECT_EQ(unlocked["ok"], true);
    EXPECT_EQ(unlocked["grant_mode"], "per_credential");
    EXPECT_EQ(unlocked["vault_protection"], "software_key");
    EXPECT_EQ(lines.back()["op"], "session-end");
    EXPECT_EQ(lines.back()["session"], "s1");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& l) { return l["op"] == "session-end"; }), 1);

    // An unlock already waiting for the owner (its gate folder is fresh): refused at once.
    fs::create_directory(install_.data_dir() / ".auth-lock");
    EXPECT_EQ(test_client({auth}, kOwner).out,
              "{\"error\":\"Another unlock request is already waiting for authentication; please try again later\","
              "\"protocol\":4,\"ready\":false}\n");
    fs::remove(install_.data_dir() / ".auth-lock");

    // The owner refuses: the agent's text, and for 30 s every new unlock is refused at once.
    script("refuse not now\n");
    EXPECT_EQ(test_client({auth}, kOwner).out, "{\"error\":\"not now\",\"protocol\":4,\"ready\":false}\n");
    script("test-vault\n");
    const std::string again = test_client({auth}, kOwner).out;
    EXPECT_TRUE(std::regex_match(again, std::regex(R"(\{"error":"The last authentication failed; please try again in (29|30) seconds","protocol":4,"ready":false\}\n)")))
        << again;
    // Chinese from an auth line on, for every later text.
    EXPECT_EQ(test_client({R"({"op":"auth","purpose":"x","cwd":"/","ppid":1,"session":"s","client":"c","lang":"zh"})"}, kOwner).out.substr(0, 10),
              "{\"error\":\"");
    EXPECT_EQ(test_client({R"({"op":"auth","purpose":"","cwd":"/","ppid":1,"session":"s","client":"c"})"}, kOwner).out,
              "{\"error\":\"必须说明解锁目的（purpose）\",\"protocol\":4,\"ready\":false}\n");
    EXPECT_EQ(test_client({R"({"op":"control","command":"sessions"})"}).out, "{\"sessions\":0}\n");

    // The line that was not a request was logged as the session's protocol error, secret-free.
    helper_->send(SIGINT);
    const auto ended = helper_->wait_for(10s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(exited_with(*ended, 0)) << helper_->standard_error();
    EXPECT_NE(helper_->standard_error().find("corsanth-helper: session protocol error: Protocol error: invalid JSON\n"),
              std::string::npos)
        << helper_->standard_error();
}

TEST_F(Listeners, InstalledCliGetsTheReportAndTheControlCommands) {
    if (!start({"--marker", "--test-cli"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    const ProgramResult probe = installed_cli(R"({"op":"protection","protocol":4,"lang":"en"})");
    // Without a usable TPM (CI) nothing can be said of the device keys; with one, the staged
    // data folder holds none.
    const nlohmann::json parsed = nlohmann::json::parse(probe.out, nullptr, false);
    const bool tpm_answered =
        parsed.is_object() && parsed["result"]["vault_protection"]["remote_identity"]["pcp_ecdh"].is_boolean();
    const std::string word = tpm_answered ? "absent" : "unknown";
    const std::string found = tpm_answered ? "false" : "null";
    const std::string report_en =
        "{\"id\":0,\"ok\":true,\"result\":{\"protocol\":4,\"vault_protection\":{\"agent_session_type\":null,"
        "\"device_binding\":false,"
        "\"hardware_required\":true,\"key_protection\":{\"authentication\":\"none\",\"evidence\":\"none\","
        "\"hardware\":\"not_configured\",\"scheme\":\"uninitialized\",\"summary\":\"The vault is not initialized; no key "
        "protection scheme is configured. PCP DK: pcp_ecdh=" + word + ", pcp_ecdsa=" + word + ".\"},\"legacy_key_present\":false,"
        "\"migration_backup_present\":false,\"provider\":\"uninitialized\",\"recovery_configured\":false,"
        "\"remote_identity\":{\"evidence\":\"pcp_machine_key_inventory\",\"pcp_ecdh\":" + found + ",\"pcp_ecdsa\":" +
        found + ",\"ready\":false},\"tpm\":{";
    EXPECT_TRUE(probe.out.starts_with(report_en)) << probe.out;
    EXPECT_NE(probe.out.find("\"evidence\":\"linux_sysfs\""), std::string::npos) << probe.out;
    EXPECT_EQ(installed_cli(R"({"op":"protection","protocol":3})").out,
              "{\"error\":\"Helper version mismatch; please reinstall\",\"id\":0,\"ok\":false}\n");
    EXPECT_EQ(installed_cli(R"({"op":"protection","protocol":4,"extra":1})").out,
              "{\"error\":\"Invalid protection status probe\",\"id\":0,\"ok\":false}\n");
    // The probe's language is the helper's from then on.
    EXPECT_NE(installed_cli(R"({"op":"protection","protocol":4,"lang":"zh"})").out.find("凭证库尚未初始化"),
              std::string::npos);
    EXPECT_NE(installed_cli(R"({"op":"protection","protocol":4})").out.find("凭证库尚未初始化"), std::string::npos);
    // No agent: the command line's hardware-key request waits 5 s for one, in that language.
    EXPECT_EQ(installed_cli(R"({"op":"control","command":"agent","request":{"op":"enclave","operation":"create"}})").out,
              "{\"error\":\"用户会话代理未运行，无法进行界面或硬件认证\",\"ok\":false}\n");

    // Root without a login uid is LocalSystem, not the owner: no caller kind.
    EXPECT_EQ(installed_cli(R"({"op":"control","command":"remote_settings","request":{}})").out,
              "{\"error\":\"forbidden\",\"ok\":false}\n");
    EXPECT_EQ(installed_cli(R"({"op":"control","command":"remote_bootstrap","request":{"confirmed":true}})").out,
              "{\"error\":\"forbidden\",\"ok\":false}\n");
    EXPECT_EQ(installed_cli(R"({"op":"control","command":"reboot"})").out,
              "{\"error\":\"control operation denied\",\"ok\":false}\n");
    EXPECT_EQ(installed_cli(R"({"op":"control","command":"agent","request":{"op":"authenticate"}})").out, "[closed]\n");

    // The owner, elevated: root with the owner's login uid runs the installed command line.
    const std::string owner = std::to_string(kOwner);
    const ProgramResult owner_settings = installed_cli(R"({"op":"control","command":"remote_settings","request":{}})", owner);
    if (exited_with(owner_settings.status, kLoginUidUnavailable))
        GTEST_SKIP() << "cannot set the login uid here";
    EXPECT_EQ(owner_settings.out, "{\"error\":\"remote_unavailable\",\"ok\":false}\n");
    struct Case {
        const char* request;
        const char* reply;
    } bootstraps[] = {
        {R"({"confirmed":"yes","label":5})", "{\"error\":\"forbidden\",\"ok\":false}\n"},
        {R"({"confirmed":true,"account_id":"a","label":5,"recovery_password":"p"})",
         "{\"error\":\"invalid_bootstrap\",\"ok\":false}\n"},
        // Checked and started: a one-letter recovery password cannot make the remote vault.
        {R"({"confirmed":true,"account_id":"a","label":"l","recovery_password":"p"})",
         "{\"error\":\"remote_metadata_unavailable\",\"ok\":false}\n"},
    };
    for (const Case& c : bootstraps)
        EXPECT_EQ(installed_cli(std::string(R"({"op":"control","command":"remote_bootstrap","request":)") + c.request + "}",
                                owner)
                      .out,
                  c.reply)
            << c.request;
    EXPECT_EQ(installed_cli(R"({"op":"remote.status","id":3,"params":{}})", owner).out,
              "{\"error\":{\"code\":\"remote_unavailable\",\"message\":\"remote_unavailable\"},\"id\":3,\"ok\":false}\n");
}

TEST_F(Listeners, TheAgentIsStartedForTheOwnerAndServesTheCommandLine) {
    if (!start({"--marker", "--fake-agent", "--test-cli"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    const std::string agent = program("ct-agent");
    // Nobody asked yet (no console session here): no agent.
    EXPECT_EQ(installed_cli(R"({"op":"control","command":"sessions"})").out, "{\"sessions\":0}\n");

    ASSERT_TRUE(launch_agent());
    const std::string pid = serving_pid();
    const std::string proc = "/proc/" + std::string(pid.substr(0, pid.find('\n')));
    EXPECT_NE(read_file(proc + "/status").find("Uid:\t65534\t65534\t65534\t65534"), std::string::npos);
    std::string cmdline = read_file(proc + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_EQ(cmdline, agent + " --serve ");
    // Asked again while it runs and is connected: no second agent.
    EXPECT_EQ(request_agent_launch(), "{\"ok\":true}\n");
    EXPECT_EQ(serving_pid(), pid);

    // The command line's hardware-key request: the agent's header, then exactly `len` bytes.
    const ProgramResult created =
        installed_cli(R"({"op":"control","command":"agent","request":{"op":"enclave","operation":"create","id":77}})", "", true);
    std::istringstream lines(created.out);
    std::string header, rest;
    std::getline(lines, header);
    std::getline(lines, rest);
    const json reply = json::parse(header);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["id"], 1);  // the link's own number, not the request's
    const std::size_t len = reply["len"];
    const std::string prefix = "[rest " + std::to_string(len) + "] ";
    EXPECT_TRUE(rest.starts_with(prefix)) << rest;
    EXPECT_EQ(rest.size(), prefix.size() + 2 * len);

    script("refuse not now\n");
    EXPECT_EQ(installed_cli(R"({"op":"control","command":"agent","request":{"op":"enclave","operation":"create"}})").out,
              "{\"error\":\"not now\",\"id\":2,\"ok\":false}\n");

    // An owner process that is not the installed agent; the installed one not started here.
    const std::string built = build_bin_dir() + "/ct-fake-agent";
    EXPECT_EQ(as_owner({built, "--send", R"({"op":"agent-hello","protocol":1})"}).out,
              "{\"ok\":false,\"reason\":\"bad-exe:" + built + "\"}\n");
    EXPECT_EQ(as_owner({agent, "--send", R"({"op":"agent-hello","protocol":1})"}).out,
              "{\"ok\":false,\"reason\":\"agent-not-service-child\"}\n");
    const auto ops = audit_ops();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "agent-rejected bad-exe:" + built), ops.end());
    EXPECT_EQ(ops.back(), "agent-rejected agent-not-service-child");

    // The started agent killed: a new one within about 10 seconds, which says a bad hello.
    std::ofstream(fake_agent("hello")) << R"({"op":"agent-hello","protocol":1.0})";
    ::kill(std::stoi(pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return serving_pid() != pid; }, 15s));
    ASSERT_TRUE(eventually([&] { return read_file(fake_agent("hello-reply")) == "{\"ok\":false,\"reason\":\"bad-hello\"}\n"; }));
    EXPECT_EQ(audit_ops().back(), "agent-rejected bad-hello");
}

TEST_F(Listeners, UnsignedAgentsNeedTheMarkerAndAreAuditedOnEveryConnection) {
    // A signed install whose agent lost its signature: clients still trust the helper.
    if (!start({"--sign", "--marker", "--fake-agent"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    const std::string agent = program("ct-agent");
    fs::remove(agent + ".sig");
    const std::string unsigned_line = "agent-accepted-unsigned unsigned accepted: signature check failed (0x800b0100)";
    const std::size_t before = audit().size();
    EXPECT_EQ(request_agent_launch(), "{\"ok\":true}\n");
    ASSERT_TRUE(eventually([&] { return fs::exists(fake_agent("hello-reply")); }));
    EXPECT_EQ(as_owner({agent, "--send", "{}"}).out, "{\"ok\":false,\"reason\":\"agent-not-service-child\"}\n");
    auto ops = audit_ops();
    ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(before));
    // The launch request, the started agent's hello, then the refused connection: each is
    // audited at admission, before its first line is read.
    EXPECT_EQ(ops, (std::vector<std::string>{unsigned_line, unsigned_line, unsigned_line,
                                             "agent-rejected agent-not-service-child"}));

    // Without the marker, an unsigned agent is refused.
    fs::remove(install_.marker());
    EXPECT_EQ(request_agent_launch(),
              "{\"ok\":false,\"reason\":\"untrusted-agent:signature check failed (0x800b0100)\"}\n");
    EXPECT_EQ(audit_ops().back(), "agent-rejected untrusted-agent:signature check failed (0x800b0100)");
}

TEST_F(Listeners, SignedAgentIsAdmittedWithoutAuditLines) {
    if (!start({"--fake-agent", "--sign"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    ASSERT_TRUE(launch_agent());
    EXPECT_TRUE(audit().empty());
}

TEST_F(Listeners, InterruptRemovesTheSocketsAndEndsTheAgent) {
    if (!start({"--marker", "--fake-agent"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    // A remote vault makes the accepted hello try remote start-up, which cannot open an
    // empty file.
    fs::create_directory(install_.data_dir() / "remote");
    write_text(install_.data_dir() / "remote/vault.enc", "", 0600);
    EXPECT_EQ(request_agent_launch(), "{\"ok\":true}\n");
    ASSERT_TRUE(eventually([&] { return fs::exists(fake_agent("hello-reply")); }));
    const int agent_pid = std::stoi(serving_pid());

    const auto sent = std::chrono::steady_clock::now();
    helper_->send(SIGINT);
    const auto status = helper_->wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 6500ms);
    EXPECT_TRUE(exited_with(*status, 0)) << helper_->standard_error();
    EXPECT_EQ(helper_->standard_error(), "corsanth: remote startup failed: remote_metadata_unavailable\n");
    for (const char* name : kSockets) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket(name)))) << name;
        EXPECT_TRUE(fs::exists(run_dir() / (std::string(name) + ".lock"))) << name;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket("corsanth-relay"))));
    EXPECT_TRUE(eventually([&] { return ::kill(agent_pid, 0) != 0; }, 2s)) << "the agent outlived the helper";
}

}  // namespace
}  // namespace ct::e2e
