// Remote approval end to end, every program the installed one: two staged installs, A and B,
// each for an owner account of its own, with its helper keeping its device keys in a software
// TPM of its own, the owner's real agent (the dialog script answering, the transcript
// recording what it showed) holding the strong key in that owner's Hello store, and its relay
// client run as the relay account, both bound to one test relay program. B's owner sits at
// B's console (a desktop session the helper's mount namespace fakes); A's owner is away. The
// owners pair the two with the real commands; then the official MCP client on A reads
// credentials whose use A sends to B for approval, and B's owner allows, denies, lets one
// expire, and allows one whose call the client gave up on.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-cli/program_runs.hpp"
#include "support/https_stub.hpp"
#include "support/mcp_sdk_client.hpp"
#include "support/process.hpp"
#include "support/relay_binding.hpp"
#include "support/software_tpm.hpp"
#include "support/staged_helper.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay_program.hpp"
#include "support/xvfb_server.hpp"

namespace ct::e2e {
namespace {
using namespace ct::test;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ct::cli::testing::kPassphrase;
using ct::cli::testing::run_on_terminal;
using ct::cli::testing::line_starting;
using ct::cli::testing::start_on_terminal;

constexpr char kRoadPin[] = "135790";
constexpr char kRoadPurpose[] = "deploy the road";

// An owner in front of a desktop of their own, as that install's helper and agent see it: an
// active x11 session on an Xvfb display in logind's records, bound over /run/systemd in the
// helper's mount namespace, and logind's bus object of that session (unlocked, not idle) on a
// bus of the test's bound over /run/dbus there. This machine has no display connectors, so the
// session is a remote one, whose display counts as on.
class FakedDesktop {
  public:
    FakedDesktop(uid_t owner, const std::string& account, const std::string& session)
        : session_(session), records_("ct-logind", 0755), bus_("ct-bus", 0755) {
        if (xvfb_.display().empty())
            return;
        for (const char* folder : {"sessions", "seats", "users"})
            fs::create_directory(records_.path() / folder);
        const std::string uid = std::to_string(owner);
        write_text(records_.path() / "sessions" / session,
                   "UID=" + uid + "\nUSER=" + account + "\nACTIVE=1\nSTATE=active\nREMOTE=1\nTYPE=x11\nCLASS=user\n"
                   "DISPLAY=" + xvfb_.display() + "\nSEAT=seat0\n",
                   0644);
        write_text(records_.path() / "seats/seat0",
                   "IS_SEAT0=1\nACTIVE=" + session + "\nACTIVE_UID=" + uid + "\nSESSIONS=" + session + "\nUIDS=" + uid +
                       "\n",
                   0644);
        const fs::path socket = bus_.path() / "system_bus_socket";
        write_text(bus_.path() / "bus.conf",
                   "<busconfig><type>system</type><listen>unix:path=" + socket.string() +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                       "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>"
                       "</busconfig>\n",
                   0644);
        bus_daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (bus_.path() / "bus.conf").string(),
                                     "--print-address"},
            base_environment());
        if (bus_daemon_->read_line(30s).empty())
            return;
        logind_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{build_bin_dir() + "/ct-test-logind", "unix:path=" + socket.string(), session},
            base_environment());
        ready_ = logind_->read_line(30s) == "ready";
    }

    // Why it could not be set up, or nothing.
    std::optional<std::string> failure() {
        if (xvfb_.display().empty())
            return "Xvfb did not start";
        if (!ready_)
            return "the test bus or its logind object did not start: " +
                   (logind_ ? logind_->standard_error() : bus_daemon_ ? bus_daemon_->standard_error() : std::string());
        return std::nullopt;
    }
    // The words that start a helper in a mount namespace where these are logind's records
    // and the system bus.
    std::vector<std::string> namespace_prefix() const {
        return {"/usr/bin/unshare",
                "--mount",
                "--propagation",
                "private",
                "/bin/sh",
                "-c",
                "mount --bind \"$0\" /run/systemd && mount --bind \"$1\" /run/dbus && shift && exec \"$@\"",
                records_.path().string(),
                bus_.path().string()};
    }
    const std::string& session() const { return session_; }
    const std::string& display() const { return xvfb_.display(); }

  private:
    std::string session_;
    XvfbServer xvfb_;
    TempDir records_;
    TempDir bus_;
    std::unique_ptr<ChildProcess> bus_daemon_;
    std::unique_ptr<ChildProcess> logind_;
    bool ready_ = false;
};

// Why an owner's desktop cannot be faked here, or nothing.
std::optional<std::string> faked_desktop_unavailable_reason() {
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/unshare", "/usr/bin/dbus-daemon"})
        if (::access(program, X_OK) != 0)
            return std::string(program) + " is not installed (scripts/install-deps.sh installs it)";
    // The namespace's binds need their mount points; a machine that runs neither logind nor a
    // system bus (a container) may have neither folder, and an empty one changes nothing there.
    for (const char* folder : {"/run/systemd", "/run/dbus"}) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (!fs::is_directory(folder))
            return std::string(folder) + " does not exist here and cannot be made";
    }
    if (run_program({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}).exit_code() != 0)
        return "cannot make a mount namespace here";
    return std::nullopt;
}

// One install with its owner, its TPM, its agent's dialogs and its relay client.
struct RoadMachine {
    std::string account;  // the owner's account name
    fs::path home;
    StagedHelper helper;
    std::unique_ptr<SoftwareTpm> tpm;
    std::unique_ptr<ChildProcess> relay_client;
    fs::path events;
    std::unique_ptr<FakedDesktop> desktop;  // the owner at the console, when the test fakes it

    fs::path hello_store() const { return home / ".local/share/corsanth/hello"; }
    std::string transcript() const { return read_file(helper.install_.path() / "test-dialogs/transcript"); }
    Environment english() const {
        Environment env = helper.install_.environment();
        env["CORSANTH_LANG"] = "en";
        return env;
    }
    // The installed ct-cli with `words`, as root with the owner's login uid (an elevated
    // command of the owner).
    std::vector<std::string> owner_words(const std::vector<std::string>& words) const {
        std::vector<std::string> argv{build_bin_dir() + "/ct-test-loginuid", std::to_string(helper.owner_), "--",
                                      helper.install_.program("ct-cli").string()};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }
    ProgramResult cli(const std::vector<std::string>& words) const {
        return run_program(owner_words(words), english(), 120s);
    }
    // The `result` of `corsanth --json <words>`, or {"unreadable": …}.
    json cli_json(std::vector<std::string> words) const {
        words.insert(words.begin(), "--json");
        const ProgramResult ran = cli(words);
        const json line = json::parse(ran.out, nullptr, false);
        if (!line.is_object() || !line.contains("result"))
            return json{{"unreadable", ran.out + ran.err}};
        return line["result"];
    }
    std::vector<json> audit_of(const std::string& op) const {
        std::vector<json> out;
        for (const json& line : helper.audit())
            if (line.value("op", "") == op)
                out.push_back(line);
        return out;
    }
    // The remote audit chain's entries, as mirrored in the remote vault's own log.
    std::vector<json> remote_audit() const {
        return json_lines(helper.install_.data_dir() / "remote" / "audit.log");
    }
    std::vector<json> remote_entries(const std::string& op) const {
        std::vector<json> out;
        for (const json& line : remote_audit())
            if (line.value("op", "") == op)
                out.push_back(line);
        return out;
    }
};

class RemoteApprovalRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(true))
            GTEST_SKIP() << *reason;
        relay_account_ = relay_account();
        if (!relay_account_)
            GTEST_SKIP() << "no corsanth-relay account here (scripts/test-accounts.sh)";
        for (const char* account : {"ct-test-owner", "ct-test-owner-b"})
            if (!::getpwnam(account))
                GTEST_SKIP() << "the account " << account << " does not exist (scripts/test-accounts.sh makes it)";
        if (!SoftwareTpm::program())
            GTEST_SKIP() << "swtpm is not installed (scripts/install-deps.sh installs it)";
        node_ = find_node();
        if (auto reason = mcp_sdk_unavailable_reason(node_))
            GTEST_SKIP() << *reason;
        if (run_program({build_bin_dir() + "/ct-test-loginuid", "unset", "--", "/bin/true"}).exit_code() ==
            kLoginUidUnavailable)
            GTEST_SKIP() << "cannot unset the login uid here";
        if (auto reason = faked_desktop_unavailable_reason())
            GTEST_SKIP() << *reason;
        // Each owner's Hello store serves one install; other tests use them too.
        lock_a_ = std::make_unique<TestOwnerHomeLock>("ct-test-owner");
        lock_b_ = std::make_unique<TestOwnerHomeLock>("ct-test-owner-b");
        for (auto [machine, account] : {std::pair{&a_, "ct-test-owner"}, std::pair{&b_, "ct-test-owner-b"}}) {
            const passwd* pw = ::getpwnam(account);
            machine->account = account;
            machine->home = pw->pw_dir;
            machine->helper.owner_ = pw->pw_uid;
            machine->helper.owner_gid_ = pw->pw_gid;
            std::error_code ignored;
            fs::remove_all(machine->hello_store(), ignored);
        }
    }

    void TearDown() override {
        for (RoadMachine* machine : {&a_, &b_}) {
            if (machine->relay_client && machine->relay_client->running()) {
                machine->relay_client->send(SIGTERM);
                (void)machine->relay_client->wait_for(15s);
            }
            machine->helper.stop();
            std::error_code ignored;
            if (!machine->home.empty())
                fs::remove_all(machine->hello_store(), ignored);
        }
    }

    // The machine's helper serving with its own TPM, the owner's real agent answering from
    // `dialog_script`, and the owner's vault: a Hello vault set up by `setup-hello` with
    // `hello`, else the test vault. The test has ended (failed) when HasFailure() afterwards.
    void bring_up(RoadMachine& machine, const std::string& dialog_script, bool hello) {
        machine.tpm = std::make_unique<SoftwareTpm>();
        ASSERT_TRUE(machine.tpm->running()) << "swtpm did not start";
        StagedHelper& h = machine.helper;
        h.env_["CORSANTH_TEST_TPM_TCTI"] = machine.tpm->tcti();
        h.env_["CORSANTH_LANG"] = "en";
        if (machine.desktop)
            h.helper_prefix_ = machine.desktop->namespace_prefix();
        ASSERT_TRUE(h.start({"--sign", "--marker"})) << "the staged helper did not start";
        write_text(h.install_.path() / "opt/corsanth/test-dialog-script", dialog_script, 0644);
        const fs::path dialogs = h.install_.path() / "test-dialogs";
        ASSERT_EQ(::mkdir(dialogs.c_str(), 0700), 0);
        ASSERT_EQ(::chown(dialogs.c_str(), h.owner_, h.owner_gid_), 0);
        // With the owner at the console the helper starts the agent in that session itself;
        // otherwise the owner's programs ask for it, as ct-agent does at log-in.
        std::string asked;
        if (!machine.desktop) {
            const ProgramResult launched = h.as_owner_in_session({h.install_.program("ct-agent").string(), "--launch"});
            ASSERT_EQ(launched.exit_code(), 0) << launched.err;
            asked = launched.out;
        }
        // A signed agent's hello leaves no audit line: the helper waits for it on the first
        // request that needs it.
        const std::string serving = h.install_.program("ct-agent").string() + " --serve";
        ASSERT_TRUE(eventually([&] { return !processes_naming(serving).empty(); }, 30s)) << asked;
        if (machine.desktop) {
            const std::vector<std::string> agents = processes_naming(serving);
            ASSERT_EQ(agents.size(), 1u);
            std::string environ = read_file("/proc/" + agents[0].substr(0, agents[0].find(':')) + "/environ");
            std::replace(environ.begin(), environ.end(), '\0', '\n');
            EXPECT_NE(environ.find("\nXDG_SESSION_ID=" + machine.desktop->session() + "\n"), std::string::npos)
                << environ;
            EXPECT_NE(environ.find("\nDISPLAY=" + machine.desktop->display() + "\n"), std::string::npos) << environ;
        }
        if (hello) {
            const auto setup =
                run_on_terminal(machine.owner_words({"setup-hello"}), machine.english(),
                                {{ct::cli::testing::kIntroduction, std::string(kPassphrase) + "\r"},
                                 {ct::cli::testing::kConfirm, std::string(kPassphrase) + "\r"}});
            ASSERT_EQ(setup.exit_code, 0) << setup.terminal << "\n" << machine.transcript();
        } else {
            ASSERT_TRUE(h.init_vault());
        }
    }

    // `setup-remote` with the machine's TPM and the owner's agent, and the relay client
    // started, waiting for its binding.
    void set_up_remote(RoadMachine& machine, const std::string& account_id, const std::string& label) {
        const std::string passphrase = std::string(kPassphrase) + "\r";
        const auto set_up = run_on_terminal(machine.owner_words({"setup-remote", account_id, "--label", label}),
                                            machine.english(),
                                            {{ct::cli::testing::kIntroduction, passphrase},
                                             {ct::cli::testing::kConfirm, passphrase}});
        ASSERT_EQ(set_up.exit_code, 0) << set_up.terminal << set_up.out << "\n" << machine.transcript();
        make_relay_client_dirs(machine.helper.install_, *relay_account_);
        ASSERT_FALSE(HasFatalFailure());
        machine.events = machine.helper.install_.path() / "relay-client.events";
        machine.relay_client =
            start_relay_client(machine.helper.install_, machine.helper.env_, machine.events, *relay_account_);
        ASSERT_TRUE(eventually([&] { return read_file(machine.events) == "<6>1001 waiting_for_relay_binding\n"; }, 30s))
            << read_file(machine.events);
    }

    // The two installs paired by their owners with the real commands: both brought up (A with
    // a Hello vault, B with B's owner at its console), `store_on_a` run on A before remote
    // approval starts, `a_config` as A's helper configuration, both bound to the test relay,
    // A offering and B joining. B's owner is then present as both helpers know it. The test
    // has ended (failed) when HasFailure() afterwards.
    void pair_the_two(const std::string& a_script, const std::string& b_script,
                      const std::function<void()>& store_on_a, const std::string& a_config) {
        bring_up(a_, a_script, /*hello=*/true);
        if (HasFailure())
            return;
        // B's owner sits at B's console; A's owner is away from A (A asks for its agent itself).
        b_.desktop = std::make_unique<FakedDesktop>(b_.helper.owner_, b_.account, "4343");
        if (auto failed = b_.desktop->failure())
            FAIL() << *failed;
        bring_up(b_, b_script, /*hello=*/false);
        if (HasFailure())
            return;

        store_on_a();
        if (HasFailure())
            return;
        write_text(a_.helper.install_.data_dir() / "helper.toml", a_config, 0600);

        set_up_remote(a_, "acct-a", "machine A");
        ASSERT_FALSE(HasFailure());
        set_up_remote(b_, "acct-b", "machine B");
        ASSERT_FALSE(HasFailure());

        // Both bound to the relay; A offers, B joins, the owner compares the codes on both.
        relay_ = std::make_unique<TestRelayProgram>();
        const TestRelayProgram& relay = *relay_;
        ASSERT_EQ(relay.url.rfind("http://127.0.0.1:", 0), 0u) << relay.url;
        const std::string relay_origin = relay.url.substr(0, relay.url.size() - 1);
        for (RoadMachine* machine : {&a_, &b_}) {
            const ProgramResult set = machine->cli({"relay", "set-url", relay_origin});
            ASSERT_EQ(set.exit_code(), 0) << set.out << set.err;
        }
        a_device_ = a_.cli_json({"status"}).value("remote", json::object()).value("device_id", "");
        b_device_ = b_.cli_json({"status"}).value("remote", json::object()).value("device_id", "");
        ASSERT_FALSE(a_device_.empty());
        ASSERT_FALSE(b_device_.empty());
        const std::string prompt = "Check that both safety codes match; confirm pairing? [y/N]: ";
        auto offering = start_on_terminal(a_.owner_words({"pair", "--new"}), a_.english(), true);
        ASSERT_TRUE(offering->wait_for_output("Scan with your phone, or run corsanth pair <this URI> on the other device.",
                                              90s))
            << offering->output() << "\n" << a_.transcript();
        const std::string uri = line_starting(offering->output(), "ct-pair://");
        ASSERT_FALSE(uri.empty()) << offering->output();
        auto joining = start_on_terminal(b_.owner_words({"pair", uri}), b_.english(), true);
        ASSERT_TRUE(joining->wait_for_output(prompt, 90s)) << joining->output() << "\n" << b_.transcript();
        ASSERT_TRUE(offering->wait_for_output(prompt, 90s)) << offering->output() << "\n" << a_.transcript();
        const std::string code = line_starting(joining->output(), "Safety code: ");
        EXPECT_EQ(line_starting(offering->output(), "Safety code: "), code);
        joining->type("y\r");
        offering->type("y\r");
        ASSERT_TRUE(joining->wait_for_output("Pairing complete.", 120s))
            << joining->output() << "\n" << b_.transcript() << read_file(b_.events) << "\nA:\n" << offering->output()
            << "\n" << a_.transcript();
        ASSERT_TRUE(offering->wait_for_output("Pairing complete.", 120s))
            << offering->output() << "\n" << a_.transcript() << read_file(a_.events);
        (void)joining->wait();
        (void)offering->wait();
        EXPECT_NE(a_.cli({"devices", "list"}).out.find(b_device_ + "\tmachine B\tlinux\tpaired"), std::string::npos);
        EXPECT_NE(b_.cli({"devices", "list"}).out.find(a_device_ + "\tmachine A\tlinux\tpaired"), std::string::npos);

        // B's owner is present as B's helper knows it, and B has told A so, before A asks.
        EXPECT_TRUE(eventually([&] { return b_presence() == "present"; }, 60s))
            << b_presence() << "\n" << json(b_.remote_audit()).dump();
    }

    // The presence B's helper last recorded for B's owner.
    std::string b_presence() const {
        const std::vector<json> updates = b_.remote_entries("presence_updated");
        return updates.empty() ? std::string() : updates.back().value("state", "");
    }

    // A credential stored on A by the owner's `corsanth set`.
    void store(const std::string& name, const std::string& value) {
        const auto set = run_on_terminal(a_.owner_words({"set", "api_key", name}), a_.english(),
                                         {{"Enter the value for api_key/" + name + " (hidden): ", value + "\r"},
                                          {"Enter it again to confirm: ", value + "\r"}});
        ASSERT_EQ(set.exit_code, 0) << set.terminal << "\n" << a_.transcript();
    }

    // The official MCP client on A, run by A's owner, with `steps` (see remote_road.mjs).
    std::unique_ptr<ChildProcess> start_client(const json& steps) {
        const uid_t owner = a_.helper.owner_;
        const std::vector<std::string> argv{build_bin_dir() + "/ct-test-loginuid",
                                            std::to_string(owner),
                                            "--",
                                            "/usr/bin/setpriv",
                                            "--reuid=" + std::to_string(owner),
                                            "--regid=" + std::to_string(a_.helper.owner_gid_),
                                            "--clear-groups",
                                            "/usr/bin/env",
                                            "--chdir=" + sdk_->path().string(),
                                            "HOME=" + a_.home.string(),
                                            "CORSANTH_ROOT=" + a_.helper.install_.path().string(),
                                            "CORSANTH_LANG=en",
                                            node_->string(),
                                            (sdk_->path() / "remote_road.mjs").string(),
                                            a_.helper.install_.program("ct-mcp").string(),
                                            steps.dump()};
        return std::make_unique<ChildProcess>(argv, base_environment());
    }

    // The client's next event line, read into `events_`; null at its end.
    json next_event(ChildProcess& client, std::chrono::milliseconds limit = 90s) {
        const std::string line = client.read_line(limit);
        if (line.empty())
            return json();
        const json event = json::parse(line, nullptr, false);
        events_.push_back(event.is_object() ? event : json{{"line", line}});
        return events_.back();
    }
    // Reads events until one that `wanted` accepts; null when the client ended first. The
    // relay's recorded requests are taken on the way, so that its output never fills up.
    json event_until(ChildProcess& client, const std::function<bool(const json&)>& wanted) {
        for (json event = next_event(client); !event.is_null(); event = next_event(client)) {
            if (relay_)
                (void)relay_->read_until([](const std::string&) { return false; }, 1ms);
            if (wanted(event))
                return event;
        }
        return json();
    }
    std::string events_text() const {
        std::string out;
        for (const json& event : events_)
            out += event.dump() + "\n";
        return out;
    }

    // Lets B's owner answer the next approval dialog: the file its script waits for.
    void release_b(int step) const {
        write_text(b_.helper.install_.path() / ("test-dialogs/answer-" + std::to_string(step)), "", 0644);
    }
    std::string b_wait_line(int step) const {
        return "wait-for " + (b_.helper.install_.path() / ("test-dialogs/answer-" + std::to_string(step))).string() +
               "\n";
    }

    std::optional<RelayAccount> relay_account_;
    std::unique_ptr<TestRelayProgram> relay_;
    std::optional<fs::path> node_;
    std::unique_ptr<TestOwnerHomeLock> lock_a_, lock_b_;
    RoadMachine a_, b_;
    std::string a_device_, b_device_;
    std::unique_ptr<TempDir> sdk_;
    std::vector<json> events_;
};

TEST_F(RemoteApprovalRoad, ACredentialReadOnOneInstallIsApprovedDeniedLeftToExpireAndApprovedAfterTheCallEnded) {
    const std::string pin = kRoadPin;
    // The owners' answers, in the order their agents ask: a Hello check is a pre-prompt and the
    // PIN, a signature with the strong key the PIN alone.
    const std::string verify = "prompt first\npin " + pin + "\n";
    const std::string sign = "pin " + pin + "\n";
    // A: the Hello vault (a new PIN and its check), two credentials stored, the strong key
    // made for remote approval, the pairing (adding a device, the signature, the peer and its
    // code, the signature), the MCP session's unlock…
    std::string a_script = "prompt first\npin " + pin + " " + pin + "\n" + verify + verify + verify;
    a_script += sign + verify + sign + "form allow 0\n" + sign + verify;
    // … and the cross-device audit's query of B, confirmed at A.
    a_script += verify + sign;
    // B: its strong key (its first Hello key: a new PIN), the pairing, then one approval dialog
    // per case, each held back until the test lets the owner answer.
    std::string b_script = "pin " + pin + " " + pin + "\nform allow 0\n" + sign;
    b_script += b_wait_line(1) + "form allow 0\n" + sign;
    b_script += b_wait_line(2) + "form deny\n" + sign;
    b_script += b_wait_line(3) + "form cancel\n";
    b_script += b_wait_line(4) + "form allow 0\n" + sign;

    const std::string canary = "ct-canary-road-" + std::to_string(::getpid()) + "-Xq7Lm2";
    const std::string brief_canary = "ct-canary-brief-" + std::to_string(::getpid()) + "-Vp3Rt8";
    // A sends every credential read to the paired devices, reports progress every second and
    // gives the second credential's approvals a lifetime of a few seconds.
    pair_the_two(
        a_script, b_script,
        [&] {
            store("road", canary);
            ASSERT_FALSE(HasFailure());
            store("brief", brief_canary);
        },
        "[approval]\nprefer = \"remote\"\nprogress_interval_s = 1\n\n"
        "[[approval.class]]\nname = \"brief\"\nexp_s = 4\nmatch = { credential = \"api_key/brief\" }\n");
    if (HasFailure())
        return;
    TestRelayProgram& relay = *relay_;
    const std::string a_device = a_device_;
    const std::string b_device = b_device_;

    // The MCP client on A: the four reads in one session.
    sdk_ = std::make_unique<TempDir>("ct-sdk", 0755);
    copy_mcp_sdk(sdk_->path(), {"remote_road.mjs"});
    const auto get = [](const std::string& name) {
        return json{{"name", "credential_get"},
                    {"arguments", {{"type", "api_key"}, {"name", name}, {"purpose", kRoadPurpose}}}};
    };
    const json wait_tool = {{"name", "credential_wait_approval"}, {"arguments", json::object()}};
    const json steps = json::array({
        {{"call", get("road")}},
        {{"call", get("road")}},
        {{"call", get("brief")}},
        {{"call", get("road")}, {"cancel_after_progress", 1}},
        {{"call", wait_tool}, {"wait_channel", true}},
        {{"call", wait_tool}, {"last_channel", true}},
    });
    auto client = start_client(steps);
    const auto of_step = [](int step, const char* member) {
        return [step, member](const json& event) { return event.value("step", -1) == step && event.contains(member); };
    };
    const auto progress_of = [](int step, int count) {
        return [step, count](const json& event) {
            return event.value("step", -1) == step && event.value("progress", 0) >= count;
        };
    };

    // Allowed: B's owner answers once two progress notifications reached A's client.
    ASSERT_FALSE(event_until(*client, progress_of(0, 2)).is_null())
        << events_text() << client->standard_error() << "\n" << a_.transcript() << "\n" << b_.transcript();
    release_b(1);
    const json allowed = event_until(*client, of_step(0, "result"));
    ASSERT_FALSE(allowed.is_null()) << events_text() << "\n" << b_.transcript();
    EXPECT_EQ(allowed["result"].value("isError", true), false) << allowed;
    const std::string credential = allowed["result"].value("text", "");
    ASSERT_TRUE(credential.starts_with("Credential:\n")) << credential;
    EXPECT_EQ(json::parse(credential.substr(12), nullptr, false), json({{"fields", nullptr}, {"value", canary}}));
    const std::string shown = b_.transcript();
    EXPECT_NE(shown.find("api_key/road"), std::string::npos) << shown;
    EXPECT_NE(shown.find(kRoadPurpose), std::string::npos) << shown;
    // A's client as A's helper knows its session: the client's name and its folder.
    EXPECT_NE(shown.find("corsanth on machine A requests use of api_key/road"), std::string::npos) << shown;
    // The user is A's owner, whose MCP worker asked, not root.
    EXPECT_NE(shown.find("Agent  corsanth · " + sdk_->path().string() + " · User " +
                         std::to_string(a_.helper.owner_)),
              std::string::npos)
        << shown;

    // Denied: the client is told, no value.
    ASSERT_FALSE(event_until(*client, progress_of(1, 2)).is_null()) << events_text();
    release_b(2);
    const json denied = event_until(*client, of_step(1, "result"));
    ASSERT_FALSE(denied.is_null()) << events_text() << "\n" << b_.transcript();
    EXPECT_EQ(denied["result"].value("text", "").find(canary), std::string::npos) << denied;
    EXPECT_NE(denied["result"].value("text", "").find("approval_denied"), std::string::npos) << denied;

    // Left unanswered: the approval expires.
    const json expired = event_until(*client, of_step(2, "result"));
    ASSERT_FALSE(expired.is_null()) << events_text() << "\n" << b_.transcript();
    EXPECT_NE(expired["result"].value("text", "").find("approval_expired"), std::string::npos) << expired;
    EXPECT_EQ(expired["result"].value("text", "").find(brief_canary), std::string::npos) << expired;
    release_b(3);

    // Given up by the client before B answers: the approval goes on, the client is told once
    // it is granted and collects the value once.
    ASSERT_FALSE(event_until(*client, of_step(3, "cancelled")).is_null()) << events_text();
    release_b(4);
    const json told = event_until(*client, [](const json& event) { return event.contains("channel"); });
    ASSERT_FALSE(told.is_null()) << events_text() << "\n" << b_.transcript();
    const std::string approval_id = told["channel"]["meta"].value("approval_id", "");
    EXPECT_FALSE(approval_id.empty()) << told;
    const json collected = event_until(*client, of_step(4, "result"));
    ASSERT_FALSE(collected.is_null()) << events_text();
    EXPECT_NE(collected["result"].value("text", "").find(canary), std::string::npos) << collected;
    const json again = event_until(*client, of_step(5, "result"));
    ASSERT_FALSE(again.is_null()) << events_text();
    EXPECT_EQ(again["result"].value("text", "").find(canary), std::string::npos) << again;
    EXPECT_NE(again["result"].value("text", "").find("already_consumed"), std::string::npos) << again;
    const auto ended = client->wait_for(30s);
    EXPECT_TRUE(ended && exited_with(*ended, 0)) << client->standard_error();

    // What each side recorded: A accepted B's allowing and denying decisions, B issued them, and
    // both name each decision by the same hash. The expired one was never decided.
    const auto decisions_of = [](const std::vector<json>& entries) {
        std::vector<std::string> out;
        for (const json& entry : entries)
            out.push_back(entry.value("approval_id", "") + " " + entry.value("decision", "") + " " +
                          entry.value("decision_hash", ""));
        return out;
    };
    const auto ids_of = [](const std::vector<json>& entries) {
        std::vector<std::string> out;
        for (const json& entry : entries)
            out.push_back(entry.value("approval_id", ""));
        return out;
    };
    const std::vector<json> requested = a_.remote_entries("approval_requested");
    ASSERT_EQ(requested.size(), 4u);
    const std::string allowed_id = requested[0].value("approval_id", "");
    const std::string denied_id = requested[1].value("approval_id", "");
    const std::string expired_id = requested[2].value("approval_id", "");
    EXPECT_EQ(requested[3].value("approval_id", ""), approval_id);
    std::vector<json> accepted = a_.remote_entries("remote_approval_accepted");
    const std::vector<json> refused = a_.remote_entries("remote_approval_denied");
    std::vector<json> issued = b_.remote_entries("remote_approval_issued");
    ASSERT_EQ(accepted.size(), 2u);
    ASSERT_EQ(refused.size(), 1u);
    ASSERT_EQ(issued.size(), 3u);
    EXPECT_EQ(ids_of(accepted), (std::vector<std::string>{allowed_id, approval_id}));
    EXPECT_EQ(refused[0].value("approval_id", ""), denied_id);
    EXPECT_EQ(refused[0].value("decision", ""), "deny");
    accepted.insert(accepted.begin() + 1, refused[0]);
    EXPECT_EQ(decisions_of(accepted), decisions_of(issued));
    for (const json& entry : accepted)
        EXPECT_EQ(entry.value("approver_device", ""), b_device) << entry;
    EXPECT_EQ(ids_of(b_.remote_entries("remote_ui_rejected")), std::vector<std::string>{expired_id});
    // Two values handed out: one execution each, one read each in A's audit log, none for the
    // denied or the expired approval, and the collected one read once.
    EXPECT_EQ(ids_of(a_.remote_entries("approval_execution_completed")),
              (std::vector<std::string>{allowed_id, approval_id}));
    int reads = 0;
    for (const json& line : a_.audit_of("get"))
        reads += line.value("ok", false) && line.contains("client") && line["client"].value("client", "") == "corsanth";
    EXPECT_EQ(reads, 2);
    // B's owner stayed at B's console through the road.
    EXPECT_EQ(b_presence(), "present");
    // B was asked only by A, and A was never asked for its own approvals.
    for (const json& line : a_.remote_entries("remote_ui_rejected"))
        ADD_FAILURE() << "A showed an approval dialog: " << line;
    EXPECT_EQ(a_.transcript().find("requests use of"), std::string::npos) << a_.transcript();

    // `audit --remote` on A reaches both devices, and their records of the three decided
    // approvals agree.
    const ProgramResult audited = a_.cli({"--json", "audit", "--remote"});
    const json report = json::parse(audited.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << audited.out << audited.err;
    EXPECT_EQ(report.value("ok", false), true) << audited.out << "\n" << a_.transcript() << "\n" << b_.transcript();
    const json& result = report["result"];
    EXPECT_EQ(result.value("consistent", false), true) << audited.out;
    EXPECT_EQ(result.value("unavailable", json::array()), json::array()) << audited.out;
    std::vector<std::string> endpoints;
    for (const json& endpoint : result.value("endpoints", json::array()))
        endpoints.push_back(endpoint.value("device_id", ""));
    std::sort(endpoints.begin(), endpoints.end());
    std::vector<std::string> both{a_device, b_device};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(endpoints, both) << audited.out;
    EXPECT_EQ(result["comparison"].value("matched", 0), 3) << audited.out;
    EXPECT_EQ(result["comparison"].value("findings", json::array()), json::array()) << audited.out;

    // The values went nowhere but to A's client: no log, transcript, relay record or command
    // line holds them.
    // The relay has recorded everything once it has B's answer to the last approval.
    EXPECT_TRUE(relay.read_until([&](const std::string& line) {
        return line.find("/v1/approvals/" + approval_id + "/reply") != std::string::npos;
    }) || std::any_of(relay.lines.begin(), relay.lines.end(), [&](const std::string& line) {
        return line.find("/v1/approvals/" + approval_id + "/reply") != std::string::npos;
    }));
    std::string relayed;
    for (const std::string& line : relay.lines)
        relayed += line + "\n";
    const std::string logged = logged_under(a_.helper.install_.path()) + logged_under(b_.helper.install_.path());
    for (const std::string& value : {canary, brief_canary}) {
        EXPECT_EQ(logged.find(value), std::string::npos) << "a credential value in a log";
        EXPECT_EQ(relayed.find(value), std::string::npos) << "a credential value at the relay";
        EXPECT_EQ(processes_naming(value), std::vector<std::string>{});
    }
}

// `corsanth run` on A, started unelevated by A's owner: the credential's proxy configuration
// names a loopback TLS server for api.echo.test whose certificate the test's own CA signs, and
// the key reaches that server in the configured header only once B's owner has allowed the
// binding and the child's request; the child's environment and arguments never hold it, and the
// server's echo of it comes back redacted. Then B's owner denies a request (curl gets the
// gateway's refusal as the gateway made it, and its exit code is the run's) and a binding (the
// child never starts, and the run says why).
TEST_F(RemoteApprovalRoad, RunInjectsTheCredentialIntoItsChildsRequestOnlyAsThePairedOwnerAllows) {
    const std::string pin = kRoadPin;
    const std::string verify = "prompt first\npin " + pin + "\n";
    const std::string sign = "pin " + pin + "\n";
    // A: the Hello vault (a new PIN and its check), the owner's session storing the credential,
    // the strong key, the pairing, then the unlock of each run's session.
    std::string a_script = "prompt first\npin " + pin + " " + pin + "\n" + verify + verify;
    a_script += sign + verify + sign + "form allow 0\n" + sign;
    a_script += verify + verify + verify;
    // B: its strong key and the pairing, then for each run the binding (a credential's use, a
    // decision signed with the strong key) and the child's request (a quick decision).
    const std::string binding_allowed = "form allow 0\n" + sign;
    const std::string binding_denied = "form deny\n" + sign;
    std::string b_script = "pin " + pin + " " + pin + "\nform allow 0\n" + sign;
    b_script += binding_allowed + "form allow 0\n";  // the first run: both allowed
    b_script += binding_allowed + "form deny\n";     // the second: the request denied
    b_script += binding_denied;                      // the third: the binding denied

    // The API host, reached by A's helper alone.
    const TestCa upstream_ca;
    HttpsStub upstream(upstream_ca, {"api.echo.test"});
    upstream.route("/v1/echo", [](const StubRequest& request) {
        std::string key = "(none)";
        for (const auto& [name, value] : request.headers)
            if (name == "X-Echo-Key" || name == "x-echo-key")
                key = value;
        return StubAnswer{200, {{"Content-Type", "text/plain"}}, "upstream saw key " + key + "\n"};
    });
    const TempDir anchors("ct-echo-ca", 0755);
    write_text(anchors.path() / "ca.pem", upstream_ca.certificate_pem(), 0644);
    a_.helper.env_["CORSANTH_TEST_HTTP_CONNECT_TO"] = "api.echo.test:443:127.0.0.1:" + std::to_string(upstream.port());
    a_.helper.env_["CORSANTH_TEST_HTTP_CA"] = (anchors.path() / "ca.pem").string();

    const std::string key = "ct-canary-run-" + std::to_string(::getpid()) + "-Wm4Tz8";
    const json stored_http = {{"allowed_hosts", {"api.echo.test"}}, {"inject", {{"headers", {{"X-Echo-Key", "{{value}}"}}}}}};
    pair_the_two(
        a_script, b_script,
        [&] {
            // The owner's own session stores the key with its proxy configuration.
            const json set = {{"id", 1},
                              {"op", "set"},
                              {"params",
                               {{"type", "api_key"}, {"name", "echo"}, {"value", key}, {"purpose", kRoadPurpose},
                                {"http", stored_http}}}};
            const ProgramResult session = run_program(
                {build_bin_dir() + "/ct-test-client", "--as-uid", std::to_string(a_.helper.owner_), "--socket",
                 a_.helper.helper_socket(), "--timeout", "60", "--send",
                 R"({"op":"auth","purpose":"store the echo key","cwd":"/","ppid":1,"session":"s1","client":"probe"})",
                 "--send", set.dump()},
                a_.english(), 90s);
            EXPECT_NE(session.out.find(R"("id":1,"ok":true)"), std::string::npos)
                << session.out << session.err << "\n" << a_.transcript();
        },
        "[approval]\nprefer = \"remote\"\n");
    if (HasFailure())
        return;

    // A run of A's owner from an unelevated terminal of the owner's: the child is a shell that
    // records its environment and arguments, then becomes curl.
    const TempDir records("ct-run-child", 0777);
    const auto run = [&](const std::string& name, const std::vector<std::string>& curl_words) {
        std::vector<std::string> argv{build_bin_dir() + "/ct-test-loginuid",
                                      std::to_string(a_.helper.owner_),
                                      "--",
                                      "/usr/bin/setpriv",
                                      "--reuid=" + std::to_string(a_.helper.owner_),
                                      "--regid=" + std::to_string(a_.helper.owner_gid_),
                                      "--clear-groups",
                                      "/usr/bin/env",
                                      "--chdir=" + records.path().string(),
                                      "HOME=" + a_.home.string(),
                                      "CORSANTH_ROOT=" + a_.helper.install_.path().string(),
                                      "CORSANTH_LANG=en",
                                      "TMPDIR=" + records.path().string(),
                                      a_.helper.install_.program("ct-cli").string(),
                                      "run",
                                      "--inject",
                                      "api_key/echo",
                                      "--",
                                      "/bin/sh",
                                      "-c",
                                      "env > \"$0.env\"; printf '%s\\n' \"$@\" > \"$0.args\"; exec \"$@\"",
                                      (records.path() / name).string(),
                                      "/usr/bin/curl",
                                      "-sS",
                                      "-D",
                                      (records.path() / (name + ".head")).string()};
        argv.insert(argv.end(), curl_words.begin(), curl_words.end());
        argv.push_back("https://api.echo.test/v1/echo");
        return run_program(argv, base_environment(), 240s);
    };
    const auto child_file = [&](const std::string& name, const std::string& suffix) {
        return read_file(records.path() / (name + suffix));
    };

    // Allowed twice: the key went to the server in its header, nowhere else.
    const ProgramResult allowed = run("allowed", {});
    EXPECT_EQ(allowed.exit_code(), 0) << allowed.err << "\n" << a_.transcript() << "\n" << b_.transcript();
    EXPECT_EQ(allowed.out, "upstream saw key [REDACTED]\n") << allowed.err;
    const auto reached = upstream.requests();
    ASSERT_EQ(reached.size(), 1u) << allowed.err << "\n" << b_.transcript();
    std::string sent;
    for (const auto& [name, value] : reached[0].headers)
        if (name == "X-Echo-Key" || name == "x-echo-key")
            sent = value;
    EXPECT_EQ(sent, key);
    const std::string environment = child_file("allowed", ".env");
    EXPECT_NE(environment.find("\nHTTPS_PROXY=http://"), std::string::npos) << environment;
    EXPECT_NE(environment.find("\nCURL_CA_BUNDLE="), std::string::npos) << environment;
    EXPECT_EQ(child_file("allowed", ".args"), "/usr/bin/curl\n-sS\n-D\n" +
                                                   (records.path() / "allowed.head").string() +
                                                   "\nhttps://api.echo.test/v1/echo\n");
    for (const std::string& text : {environment, child_file("allowed", ".args"), allowed.out, allowed.err})
        EXPECT_EQ(text.find(key), std::string::npos) << "the key reached the child";
    const std::string shown = b_.transcript();
    EXPECT_NE(shown.find("api_key/echo"), std::string::npos) << shown;

    // The request denied: curl has the gateway's refusal as it stands, and the run its exit code.
    const ProgramResult refused = run("refused", {"--fail-with-body"});
    EXPECT_EQ(refused.exit_code(), 22) << refused.err << "\n" << b_.transcript();
    // (The dump starts with the proxy's answer to curl's CONNECT.)
    const std::string head = ct::base::ascii_lower(child_file("refused", ".head"));
    EXPECT_NE(head.find("http/1.1 403"), std::string::npos) << head;
    EXPECT_NE(head.find("content-type: application/json; charset=utf-8\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("x-should-retry: false\r\n"), std::string::npos) << head;
    const json body = json::parse(refused.out, nullptr, false);
    ASSERT_TRUE(body.is_object()) << refused.out << refused.err;
    const std::vector<json> asked = a_.remote_entries("approval_requested");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(body, json({{"error",
                           {{"approval_id", asked.back().value("approval_id", "")},
                            {"message", "The user denied this request. Do not bypass approval or ask for a key."},
                            {"type", "corsanth_approval_denied"}}}}))
        << refused.out;
    EXPECT_EQ(upstream.requests().size(), 1u);

    // The binding denied: the child never starts; the fixed text first, then the helper's reason.
    const ProgramResult unbound = run("unbound", {});
    EXPECT_EQ(unbound.exit_code(), 1) << unbound.err;
    EXPECT_TRUE(unbound.err.ends_with("corsanth: Gateway approval did not authorize this binding\n"
                                      "approval_denied: the owner denied this binding\n"))
        << unbound.err << "\n" << b_.transcript();
    EXPECT_FALSE(fs::exists(records.path() / "unbound.env"));
    EXPECT_EQ(unbound.out, "");
    EXPECT_EQ(upstream.requests().size(), 1u);

    // Each run cleaned up after itself, and the key is in no log of either install.
    for (const auto& entry : fs::directory_iterator(records.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("corsanth-")) << entry.path();
    const std::string logged = logged_under(a_.helper.install_.path()) + logged_under(b_.helper.install_.path());
    EXPECT_EQ(logged.find(key), std::string::npos) << "the key in a log";
    EXPECT_EQ(processes_naming(key), std::vector<std::string>{});
}

}  // namespace
}  // namespace ct::e2e
