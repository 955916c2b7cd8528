// Pairing and account recovery through the relay, whole program: staged helpers, each in its
// own root with its own staged relay client run as the relay account, and one test relay
// program between them. The owner's steps are the command line's requests, sent by the test
// client installed as ct-cli, or the real command line on terminals of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-cli/cli_with_helper.hpp"
#include "ct-cli/program_runs.hpp"
#include "support/process.hpp"
#include "support/relay_binding.hpp"
#include "support/staged_helper.hpp"
#include "support/software_tpm.hpp"
#include "support/test_relay_program.hpp"

namespace ct::e2e {
namespace {
using namespace ct::test;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One machine: the staged helper with remote approval running and its relay client.
struct PairingMachine {
    StagedHelper helper;
    std::unique_ptr<ChildProcess> relay_client;
    fs::path events;

    // The result of one request of the owner's command line, or {"error": …} / {"unreadable": …}.
    json owner_call(const std::string& op, const json& params, int timeout_s = 60) const {
        const json line{{"op", op}, {"id", 1}, {"params", params}};
        const ProgramResult asked =
            helper.speak(helper.install_.program("ct-cli").string(), helper.helper_socket(), {line.dump()},
                         std::nullopt, std::to_string(helper.owner_), timeout_s);
        const json reply = json::parse(asked.out, nullptr, false);
        if (!reply.is_object())
            return json{{"unreadable", asked.out + asked.err}};
        if (reply.value("ok", false) != true)
            return json{{"error", reply.contains("error") ? reply["error"] : json(asked.out)}};
        return reply["result"];
    }
    // The `relay_url` setting of the helper's remote state, as sqlite3 prints it.
    std::string relay_url_setting() const {
        fs::path db;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(helper.install_.data_dir(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename() == "approvals.sqlite3")
                db = it->path();
        if (db.empty())
            return "(no approvals.sqlite3)";
        const ProgramResult read = run_program(
            {"/usr/bin/sqlite3", "-readonly", db.string(), "SELECT value_json FROM settings WHERE key = 'relay_url'"});
        return read.out;
    }
};

class RelayPairingProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(true))
            GTEST_SKIP() << *reason;
        relay_ = relay_account();
        if (!relay_)
            GTEST_SKIP() << "no corsanth-relay account here (scripts/test-accounts.sh)";
    }

    // The machine's helper serving with its vault, the owner's agent and remote approval for
    // `account_id`, and its relay client waiting for a binding. Remote approval runs in software
    // mode, or with `tpm` in that TPM simulator and the owner's agent, which then holds this
    // device's strong key. The test has ended (skipped or failed) when `IsSkipped() ||
    // HasFailure()` afterwards.
    //
    // With `real_cli` the install has the real command line, which sets remote approval up as the
    // owner does (`corsanth setup-remote`); otherwise the test client stands in for it. A `fresh`
    // machine is left without remote approval.
    void bring_up(PairingMachine& machine, const std::string& account_id, const std::string& label,
                  const SoftwareTpm* tpm = nullptr, bool real_cli = false, bool fresh = false) {
        StagedHelper& h = machine.helper;
        if (tpm)
            h.env_["CORSANTH_TEST_TPM_TCTI"] = tpm->tcti();
        std::vector<std::string> flags{"--sign", "--marker", "--fake-agent"};
        if (!real_cli)
            flags.push_back("--test-cli");
        if (!h.start(flags))
            GTEST_SKIP() << "cannot unset the login uid here";
        // The owner, asked at this computer (and in the agent's pairing dialog), confirms the
        // pairing and signs with the strong key.
        h.script("confirm yes\nauthenticate approve\nremote_pair {\"ok\":true,\"confirmed\":true}\n");
        if (!h.init_vault() || !h.launch_agent())
            return;
        if (fresh) {
            // No remote approval yet: the helper serves its vault, and remote approval is what
            // the test sets up next.
        } else if (real_cli) {
            std::vector<std::string> argv{build_bin_dir() + "/ct-test-loginuid", std::to_string(h.owner_), "--",
                                          h.install_.program("ct-cli").string(), "setup-remote", account_id, "--label",
                                          label};
            if (!tpm)
                argv.push_back("--software");
            Environment env = h.install_.environment();
            env["CORSANTH_LANG"] = "en";
            const std::string passphrase = std::string(ct::cli::testing::kPassphrase) + "\r";
            const auto set_up = ct::cli::testing::run_on_terminal(
                argv, env, {{ct::cli::testing::kIntroduction, passphrase}, {ct::cli::testing::kConfirm, passphrase}});
            ASSERT_EQ(set_up.exit_code, 0) << set_up.terminal << set_up.out;
        } else {
            std::string answer;
            if (auto reason = h.start_software_remote(answer, account_id, label, /*software=*/tpm == nullptr))
                GTEST_SKIP() << *reason;
        }
        machine.events = h.install_.path() / "relay-client.events";
        machine.relay_client = start_relay_client(h.install_, h.env_, machine.events, *relay_);
        ASSERT_TRUE(eventually([&] { return read_file(machine.events) == "<6>1001 waiting_for_relay_binding\n"; }, 30s))
            << read_file(machine.events);
    }

    // Stops both helpers and their relay clients; what each helper wrote on standard error.
    std::vector<std::string> stop_machines() {
        std::vector<std::string> errors;
        for (PairingMachine* machine : {&a_, &b_, &c_}) {
            if (machine->relay_client && machine->relay_client->running()) {
                machine->relay_client->send(SIGTERM);
                (void)machine->relay_client->wait_for(15s);
            }
            const bool ran = machine->helper.helper_ != nullptr;
            machine->helper.stop();
            errors.push_back(ran ? machine->helper.helper_->standard_error() : std::string());
        }
        return errors;
    }

    std::optional<RelayAccount> relay_;
    PairingMachine a_, b_, c_;
};

// A request line of the test relay program, parsed; none for its other lines.
std::optional<json> relay_request(const std::string& line) {
    const json parsed = json::parse(line, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("method"))
        return std::nullopt;
    return parsed;
}

std::vector<json> requests_to(const std::vector<std::string>& lines, const std::string& method, const std::string& target) {
    std::vector<json> out;
    for (const std::string& line : lines)
        if (auto request = relay_request(line);
            request && request->value("method", "") == method && request->value("target", "") == target)
            out.push_back(*request);
    return out;
}

// The text of every log the helpers keep (their audit files, the remote audit chain's mirror,
// their relay clients' events) and of `extra`, one after the other.
std::string everything_logged(const std::vector<const PairingMachine*>& machines, const std::vector<std::string>& extra) {
    std::string all;
    for (const PairingMachine* machine : machines)
        all += logged_under(machine->helper.install_.path());
    for (const std::string& text : extra)
        all += text + "\n";
    return all;
}

TEST_F(RelayPairingProgram, AnOfferOnOneHelperIsJoinedByAnotherWhichMovesIntoTheOfferingAccount) {
    // The six digits come from a strong approval key, which a helper in software mode has not:
    // A keeps its keys in a TPM (a simulator) and the owner's agent, B in software mode.
    if (!SoftwareTpm::program())
        GTEST_SKIP() << "swtpm is not installed (scripts/install-deps.sh installs it)";
    SoftwareTpm tpm;
    ASSERT_TRUE(tpm.running()) << "swtpm did not start";
    bring_up(a_, "acct-a", "machine A", &tpm);
    if (IsSkipped() || HasFailure())
        return;
    bring_up(b_, "acct-b", "machine B");
    if (IsSkipped() || HasFailure())
        return;
    const json a_status = a_.owner_call("remote.status", json::object());
    const json b_status = b_.owner_call("remote.status", json::object());
    const std::string a_device = a_status.value("device_id", "");
    const std::string b_device = b_status.value("device_id", "");
    ASSERT_FALSE(a_device.empty()) << a_status;
    ASSERT_FALSE(b_device.empty()) << b_status;

    TestRelayProgram relay;
    ASSERT_EQ(relay.url.rfind("http://127.0.0.1:", 0), 0u) << relay.url;
    const std::string relay_origin = relay.url.substr(0, relay.url.size() - 1);

    // A offers: registered at the relay, it holds an account of the relay's there, named in
    // its binding, with that account's recovery code shown this once.
    const json offer = a_.owner_call("remote.pair.start", {{"relay_url", relay.url}});
    ASSERT_FALSE(offer.contains("error") || offer.contains("unreadable")) << offer << read_file(a_.events);
    EXPECT_EQ(offer.value("sas", "?"), "") << offer;
    for (const char* member : {"offer", "token", "uri", "qr_data", "expires_at", "binding", "recovery_code"})
        EXPECT_TRUE(offer.contains(member)) << member << " in " << offer;
    const std::string account = offer["binding"].value("account_id", "");
    EXPECT_EQ(offer["binding"], json({{"account_id", account}, {"device_id", a_device}, {"relay_url", relay_origin}}))
        << offer;
    EXPECT_NE(account, "acct-a");
    const std::string uri = offer.value("uri", "");
    ASSERT_EQ(uri.rfind("ct-pair://", 0), 0u) << offer;
    const std::string recovery_code = offer.value("recovery_code", "");
    EXPECT_EQ(recovery_code.size(), 43u) << offer;
    EXPECT_EQ(a_.owner_call("remote.status", json::object()).value("account_id", ""), account);
    EXPECT_EQ(a_.relay_url_setting(), "\"" + relay_origin + "\"\n");

    // B joins with A's URI: rebound to A's account, its relay URL kept, the code waiting for
    // the owner's comparison.
    const json joined = b_.owner_call("remote.pair.complete", {{"uri", uri}});
    ASSERT_FALSE(joined.contains("error") || joined.contains("unreadable")) << joined << read_file(b_.events);
    const std::string sas = joined.value("sas", "");
    EXPECT_EQ(sas.size(), 6u) << joined;
    EXPECT_TRUE(std::all_of(sas.begin(), sas.end(), [](char c) { return c >= '0' && c <= '9'; })) << joined;
    EXPECT_EQ(joined.value("state", ""), "waiting") << joined;
    EXPECT_TRUE(joined.contains("expires_at")) << joined;
    EXPECT_FALSE(joined.contains("pair_error")) << joined;
    EXPECT_EQ(joined["binding"], json({{"account_id", account}, {"device_id", b_device}, {"relay_url", relay_origin}}))
        << joined;
    EXPECT_EQ(b_.owner_call("remote.status", json::object()).value("account_id", ""), account);
    EXPECT_EQ(b_.relay_url_setting(), "\"" + relay_origin + "\"\n");
    // Rebound: B's own device row now stands under A's account.
    const json b_devices = b_.owner_call("remote.devices.list", json::object());
    bool b_listed = false;
    for (const json& device : b_devices.value("devices", json::array()))
        b_listed = b_listed || device.value("device_id", "") == b_device;
    EXPECT_TRUE(b_listed) << b_devices;

    // A's pairing reads B's acceptance from its mailbox and shows the same six digits.
    json a_pairing;
    EXPECT_TRUE(eventually(
        [&] {
            a_pairing = a_.owner_call("remote.status", json::object()).value("pairing", json());
            return a_pairing.is_object() && a_pairing.value("sas", json()) == json(sas);
        },
        60s))
        << a_pairing << read_file(a_.events);
    if (a_pairing.is_object() && a_pairing["candidate"].is_object()) {
        EXPECT_EQ(a_pairing["candidate"].value("device_id", ""), b_device) << a_pairing;
    }

    // What the relay saw: one offer, one completion, and B's acceptance sent to A under the
    // pairing's id.
    ASSERT_TRUE(relay.read_until([&](const std::string&) {
        return requests_to(relay.lines, "POST", "/v1/messages").size() >= 1 &&
               requests_to(relay.lines, "POST", "/v1/pair/complete").size() >= 1;
    }));
    const auto starts = requests_to(relay.lines, "POST", "/v1/pair/start");
    const auto completions = requests_to(relay.lines, "POST", "/v1/pair/complete");
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(completions.size(), 1u);
    const json started = json::parse(starts[0].value("body", ""), nullptr, false);
    EXPECT_EQ(started["initiator"].value("device_id", ""), a_device) << started;
    const std::string pairing_id = "pair-1";  // the relay's first
    std::vector<json> accepts;
    for (const json& request : requests_to(relay.lines, "POST", "/v1/messages")) {
        const json body = json::parse(request.value("body", ""), nullptr, false);
        for (const json& envelope : body.value("envelopes", json::array()))
            if (envelope.value("type", "") == "pair_accept")
                accepts.push_back(envelope);
    }
    ASSERT_EQ(accepts.size(), 1u) << testing::PrintToString(relay.lines);
    EXPECT_EQ(accepts[0].value("to", ""), a_device) << accepts[0];
    EXPECT_EQ(accepts[0].value("from", ""), b_device) << accepts[0];
    EXPECT_EQ(accepts[0].value("id", ""), pairing_id) << accepts[0];
    EXPECT_EQ(accepts[0].value("account", ""), account) << accepts[0];

    // Neither helper wrote the token or the recovery code anywhere it logs.
    const std::string token = offer.value("token", "");
    const std::string sent_token =
        json::parse(completions[0].value("body", ""), nullptr, false).value("token", std::string());
    ASSERT_FALSE(token.empty());
    ASSERT_FALSE(sent_token.empty());
    const std::vector<std::string> errors = stop_machines();
    const std::string logged = everything_logged({&a_, &b_}, errors);
    EXPECT_FALSE(logged.empty());
    for (const std::string& secret : {token, sent_token, uri, recovery_code})
        EXPECT_EQ(logged.find(secret), std::string::npos) << "a pairing secret in the helpers' logs";
}

// The recovery of an account on machines that never set remote approval up: A opens the account
// at the relay with its offer; B takes it over with the account's recovery code (and asking
// again repeats nothing); C, given a code the relay refuses, is left with its new identity on
// an account of its own.
TEST_F(RelayPairingProgram, AFreshMachineTakesTheAccountOverByItsRecoveryCodeAndARefusedCodeLeavesItOnItsOwn) {
    bring_up(a_, "acct-a", "machine A");
    if (IsSkipped() || HasFailure())
        return;
    bring_up(b_, "", "machine B", nullptr, false, /*fresh=*/true);
    if (IsSkipped() || HasFailure())
        return;
    bring_up(c_, "", "machine C", nullptr, false, /*fresh=*/true);
    if (IsSkipped() || HasFailure())
        return;
    TestRelayProgram relay;
    const std::string relay_origin = relay.url.substr(0, relay.url.size() - 1);
    const json offer = a_.owner_call("remote.pair.start", {{"relay_url", relay.url}});
    const std::string account = offer.value("binding", json::object()).value("account_id", "");
    const std::string code = offer.value("recovery_code", "");
    ASSERT_FALSE(account.empty()) << offer;
    ASSERT_EQ(code.size(), 43u) << offer;
    EXPECT_FALSE(fs::exists(b_.helper.install_.data_dir() / "remote" / "vault.enc"));

    // B: the first set-up makes its identity and takes it into the account.
    const json intent{{"account_id", account}, {"recovery_code", code}, {"relay_url", relay.url}, {"software", true}};
    const json recovered = b_.owner_call("remote.account.recover", intent, 90);
    ASSERT_TRUE(recovered.contains("binding")) << recovered << read_file(b_.events);
    const std::string b_device = recovered["binding"].value("device_id", "");
    EXPECT_EQ(recovered["binding"], json({{"account_id", account}, {"device_id", b_device}, {"relay_url", relay_origin}}))
        << recovered;
    const std::string replacement = recovered.value("recovery_code", "");
    EXPECT_EQ(replacement.size(), 43u) << recovered;
    EXPECT_NE(replacement, code);
    EXPECT_TRUE(fs::exists(b_.helper.install_.data_dir() / "remote" / "vault.enc"));
    const json b_status = b_.owner_call("remote.status", json::object());
    EXPECT_EQ(b_status.value("account_id", ""), account) << b_status;
    EXPECT_EQ(b_status.value("device_id", ""), b_device) << b_status;
    EXPECT_EQ(b_.relay_url_setting(), "\"" + relay_origin + "\"\n");

    // The replacement code is the one the helper sent the relay; asked again, B sends nothing
    // more and answers the same code.
    ASSERT_TRUE(relay.read_until([](const std::string& line) {
        const auto request = relay_request(line);
        return request && request->value("target", "") == "/v1/recovery";
    }));
    const auto exchanges = requests_to(relay.lines, "POST", "/v1/recovery");
    ASSERT_EQ(exchanges.size(), 1u);
    const json sent = json::parse(exchanges[0].value("body", ""), nullptr, false);
    EXPECT_EQ(sent.value("new_recovery_code", ""), replacement);
    EXPECT_EQ(sent.value("account_id", ""), account);
    EXPECT_EQ(sent["device"].value("device_id", ""), b_device);
    const json again = b_.owner_call("remote.account.recover", intent, 90);
    EXPECT_EQ(again, recovered);
    EXPECT_EQ(b_.owner_call("remote.status", json::object()).value("device_id", ""), b_device);

    // C: the relay refuses the code; the identity made stays, serving on its own account.
    const std::string refused_code(43, 'A');
    json wrong = intent;
    wrong["recovery_code"] = refused_code;
    const json refused = c_.owner_call("remote.account.recover", wrong, 90);
    EXPECT_EQ(refused.value("error", json()).value("code", ""), "forbidden") << refused;
    EXPECT_TRUE(fs::exists(c_.helper.install_.data_dir() / "remote" / "vault.enc"));
    json c_status;
    EXPECT_TRUE(eventually(
        [&] {
            c_status = c_.owner_call("remote.status", json::object());
            return c_status.contains("account_id");
        },
        30s))
        << c_status;
    EXPECT_EQ(c_status.value("account_id", "").rfind("unregistered:", 0), 0u) << c_status;
    (void)relay.read_until([](const std::string&) { return false; }, 2s);
    EXPECT_EQ(requests_to(relay.lines, "POST", "/v1/recovery").size(), 2u);

    // None of the codes reached a log.
    const std::vector<std::string> errors = stop_machines();
    const std::string logged = everything_logged({&a_, &b_, &c_}, errors);
    EXPECT_FALSE(logged.empty());
    for (const std::string& secret : {code, replacement, refused_code})
        EXPECT_EQ(logged.find(secret), std::string::npos) << "a recovery code in the helpers' logs";
}

// The same road through the owner's real commands: `corsanth pair --new` on A, `corsanth pair
// <uri>` on B, each answered on a terminal of its own.
class RemotePairingProgram : public RelayPairingProgram {
  protected:
    static Environment english(const PairingMachine& machine) {
        Environment env = machine.helper.install_.environment();
        env["CORSANTH_LANG"] = "en";
        return env;
    }
    // The installed ct-cli with `words` from the owner's login (as root with the owner's
    // login uid, as an elevated command of the owner runs).
    static std::vector<std::string> owner_words(const PairingMachine& machine, const std::vector<std::string>& words) {
        std::vector<std::string> argv{build_bin_dir() + "/ct-test-loginuid", std::to_string(machine.helper.owner_), "--",
                                      machine.helper.install_.program("ct-cli").string()};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }
    static ProgramResult owner_cli(const PairingMachine& machine, const std::vector<std::string>& words) {
        return run_program(owner_words(machine, words), english(machine));
    }
    // The `remote` member of `corsanth --json status`.
    static json remote_status(const PairingMachine& machine) {
        const ProgramResult status = owner_cli(machine, {"--json", "status"});
        const json line = json::parse(status.out, nullptr, false);
        if (!line.is_object() || !line.contains("result"))
            return json{{"unreadable", status.out + status.err}};
        return line["result"].value("remote", json::object());
    }
    static std::string relay_config(const PairingMachine& machine) {
        return read_file(machine.helper.install_.path() / "var/lib/corsanth-relay/relay-client.toml");
    }
};

using ct::cli::testing::line_starting;

TEST_F(RemotePairingProgram, PairNewOnOneMachineAndPairWithItsUriOnTheOtherBindBothToTheRelay) {
    if (!SoftwareTpm::program())
        GTEST_SKIP() << "swtpm is not installed (scripts/install-deps.sh installs it)";
    SoftwareTpm tpm;
    ASSERT_TRUE(tpm.running()) << "swtpm did not start";
    bring_up(a_, "acct-a", "machine A", &tpm, /*real_cli=*/true);
    if (IsSkipped() || HasFailure())
        return;
    bring_up(b_, "acct-b", "machine B", nullptr, /*real_cli=*/true);
    if (IsSkipped() || HasFailure())
        return;
    TestRelayProgram relay;
    const std::string relay_origin = relay.url.substr(0, relay.url.size() - 1);
    for (PairingMachine* machine : {&a_, &b_}) {
        make_relay_client_dirs(machine->helper.install_, *relay_);
        ASSERT_FALSE(HasFatalFailure());
        const ProgramResult set = owner_cli(*machine, {"relay", "set-url", relay_origin});
        ASSERT_EQ(set.exit_code(), 0) << set.out << set.err;
    }
    const std::string a_device = remote_status(a_).value("device_id", "");
    const std::string b_device = remote_status(b_).value("device_id", "");
    ASSERT_FALSE(a_device.empty());
    ASSERT_FALSE(b_device.empty());

    // A offers and shows the URI with its QR block, then waits for the other side's code.
    const std::string prompt = "Check that both safety codes match; confirm pairing? [y/N]: ";
    auto offering = ct::cli::testing::start_on_terminal(owner_words(a_, {"pair", "--new"}), english(a_), true);
    ASSERT_TRUE(offering->wait_for_output("Scan with your phone, or run corsanth pair <this URI> on the other device.",
                                          90s))
        << offering->output();
    const std::string uri = line_starting(offering->output(), "ct-pair://");
    ASSERT_FALSE(uri.empty()) << offering->output();
    EXPECT_NE(offering->output().find("Save this account recovery code (shown only once):"), std::string::npos)
        << offering->output();
    // The QR block: lines of block characters between the URI and the hint.
    const std::string after_uri = offering->output().substr(offering->output().find(uri) + uri.size());
    EXPECT_NE(after_uri.find("\xe2\x96\x88"), std::string::npos) << offering->output();

    // B joins with it; each side shows the code, and the owner confirms it on both.
    auto joining = ct::cli::testing::start_on_terminal(owner_words(b_, {"pair", uri}), english(b_), true);
    ASSERT_TRUE(joining->wait_for_output(prompt, 90s)) << joining->output();
    const std::string b_code = line_starting(joining->output(), "Safety code: ");
    ASSERT_TRUE(offering->wait_for_output(prompt, 90s)) << offering->output() << read_file(a_.events);
    EXPECT_EQ(line_starting(offering->output(), "Safety code: "), b_code);
    EXPECT_EQ(b_code.size(), std::string("Safety code: 123456").size()) << b_code;
    joining->type("y\r");
    offering->type("y\r");
    // What the relay saw, for the messages of a failure.
    const auto relay_seen = [&] {
        (void)relay.read_until([](const std::string&) { return false; }, 2s);
        std::string seen;
        for (const std::string& line : relay.lines)
            if (const auto request = relay_request(line))
                seen += request->value("method", "") + " " + request->value("target", "") + " " +
                        request->value("body", "").substr(0, 300) + "\n";
        return seen;
    };
    EXPECT_TRUE(joining->wait_for_output("Pairing complete.", 120s)) << joining->output() << read_file(b_.events);
    EXPECT_TRUE(offering->wait_for_output("Pairing complete.", 120s))
        << offering->output() << read_file(a_.events) << relay_seen();
    const auto joined = joining->wait();
    const auto offered = offering->wait();
    EXPECT_TRUE(WIFEXITED(joined.status) && WEXITSTATUS(joined.status) == 0) << joining->output();
    EXPECT_TRUE(WIFEXITED(offered.status) && WEXITSTATUS(offered.status) == 0) << offering->output();

    // Each binding is in its relay client's configuration, under A's account.
    const std::string account = remote_status(a_).value("account_id", "");
    EXPECT_EQ(remote_status(b_).value("account_id", ""), account);
    EXPECT_EQ(relay_config(a_), "relay_url = \"" + relay_origin + "\"\ndevice_id = \"" + a_device +
                                    "\"\naccount_id = \"" + account + "\"\n");
    EXPECT_EQ(relay_config(b_), "relay_url = \"" + relay_origin + "\"\ndevice_id = \"" + b_device +
                                    "\"\naccount_id = \"" + account + "\"\n");

    // Each lists the other as a paired device.
    const ProgramResult a_devices = owner_cli(a_, {"devices", "list"});
    const ProgramResult b_devices = owner_cli(b_, {"devices", "list"});
    EXPECT_NE(a_devices.out.find(b_device + "\tmachine B\tlinux\tpaired"), std::string::npos)
        << a_devices.out << a_devices.err;
    EXPECT_NE(b_devices.out.find(a_device + "\tmachine A\tlinux\tpaired"), std::string::npos)
        << b_devices.out << b_devices.err;

    // A's cross-device audit reaches both devices' snapshots.
    const ProgramResult audited = owner_cli(a_, {"--json", "audit", "--remote"});
    const json report = json::parse(audited.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << audited.out << audited.err << read_file(b_.events);
    std::vector<std::string> snapshot_devices;
    for (const json& snapshot : report["result"].value("endpoints", json::array()))
        snapshot_devices.push_back(snapshot.value("device_id", ""));
    std::sort(snapshot_devices.begin(), snapshot_devices.end());
    std::vector<std::string> both{a_device, b_device};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(snapshot_devices, both) << audited.out << audited.err;
    EXPECT_EQ(report["result"].value("unavailable", json::array()), json::array()) << audited.out;
}

}  // namespace
}  // namespace ct::e2e
