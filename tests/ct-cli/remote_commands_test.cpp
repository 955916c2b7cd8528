// The remote command entry and the commands it runs so far: routing, argument parsing, the
// exit statuses, the two error forms, and the status report over a scripted helper.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_fixtures.hpp"
#include "remote_stand_in.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-cli/remote/entry.hpp"
#include "ct-cli/remote/usage.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/protection_render.hpp"
#include "support/json_text.hpp"

namespace ct::cli {
namespace {

using base::json::Json;
using ct::test::compact;
using ct::test::parsed;
using RemoteCommandsWords = std::vector<std::string>;

class RemoteCommands : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }
};

Json report() {
    return parsed(R"({
      "provider": "windows_hello", "tpm_backed": false, "recovery_configured": true, "device_binding": true,
      "migration_backup_present": false, "legacy_key_present": false, "hardware_required": false,
      "key_protection": {"scheme": "windows_hello_software", "hardware": "software", "evidence": "hello_metadata",
                         "authentication": "windows_hello", "summary": "Software key"},
      "tpm": {"version": "2.0", "availability": "detected", "implementation": "unknown", "evidence": "linux_sysfs"},
      "zz_future": {"b": 1, "a": "\u0007"}
    })");
}

std::string probe_reply() {
    return R"({"id":0,"ok":true,"result":{"protocol":4,"vault_protection":)" + compact(report()) + "}}\n";
}

TEST_F(RemoteCommands, RoutingByTheFirstWordThatIsNotJson) {
    const std::pair<RemoteCommandsWords, bool> cases[] = {
        {{"status"}, true},
        {{"protection", "--summary"}, true},
        {{"--json", "--json", "status"}, true},
        {{"pair", "--new"}, true},
        {{"deny", "x"}, true},
        {{"relay"}, true},
        {{"grant"}, true},
        {{"remote"}, true},
        {{"devices"}, true},
        {{"approve"}, true},
        {{"approvals"}, true},
        {{"audit"}, false},
        {{"audit", "20"}, false},
        {{"audit", "20", "--remote"}, true},
        {{"--json", "audit", "--remote"}, true},
        {{"--json", "types"}, false},
        {{"types", "status"}, false},
        {{"Status"}, false},
        {{"--json"}, false},
        {{}, false},
    };
    for (const auto& [words, remote] : cases) {
        std::string shown;
        for (const auto& w : words)
            shown += w + " ";
        EXPECT_EQ(is_remote_command(words), remote) << shown;
    }
    EXPECT_TRUE(has_remote_flag({"x", "--remote"}));
    EXPECT_FALSE(has_remote_flag({"--remote=1"}));
}

TEST_F(RemoteCommands, ParsingTheStatusCommandAndItsRefusals) {
    auto ok = parse_remote_args({"--json", "protection", "--summary"});
    ASSERT_TRUE(std::holds_alternative<RemoteInvocation>(ok));
    const RemoteInvocation& invocation = std::get<RemoteInvocation>(ok);
    EXPECT_TRUE(invocation.json);
    ASSERT_TRUE(std::holds_alternative<remote_command::Status>(invocation.command));
    EXPECT_TRUE(std::get<remote_command::Status>(invocation.command).summary);

    auto help = parse_remote_args({"relay", "install", "--bogus", "-h"});
    ASSERT_TRUE(std::holds_alternative<RemoteInvocation>(help));
    ASSERT_TRUE(std::holds_alternative<remote_command::Help>(std::get<RemoteInvocation>(help).command));
    EXPECT_EQ(std::get<remote_command::Help>(std::get<RemoteInvocation>(help).command).command, "relay");

    auto later = parse_remote_args({"approvals", "--watch"});
    ASSERT_TRUE(std::holds_alternative<RemoteInvocation>(later));
    EXPECT_TRUE(std::holds_alternative<remote_command::Approvals>(std::get<RemoteInvocation>(later).command));

    const std::pair<RemoteCommandsWords, const char*> refused[] = {
        {{"--json", "--json", "status"}, "--json cannot be repeated"},
        {{"status", "--json", "--help", "--json"}, "--json cannot be repeated"},
        {{"--json"}, "A command is required"},
        {{"frobnicate"}, "Unknown remote command"},
        {{"status", "--summary=yes"}, "Unknown option; see --help"},
        {{"status", "--verbose"}, "Unknown option; see --help"},
        {{"status", "--summary", "--summary"}, "An option cannot be repeated"},
        {{"status", "now"}, "Incorrect number of command arguments; see --help"},
        {{"status", ""}, "An argument is empty, too long or contains control characters"},
        {{"status", "a\tb"}, "An argument is empty, too long or contains control characters"},
        {{"status", "a\xC2\x85"}, "An argument is empty, too long or contains control characters"},
        {{"status", std::string(4097, 'x')}, "An argument is empty, too long or contains control characters"},
        {{"status", std::string(4096, 'x')}, "Incorrect number of command arguments; see --help"},
    };
    for (const auto& [words, message] : refused) {
        auto parsed = parse_remote_args(words);
        ASSERT_TRUE(std::holds_alternative<RemoteCommandError>(parsed)) << message;
        EXPECT_EQ(std::get<RemoteCommandError>(parsed).code, "invalid_argument");
        EXPECT_EQ(std::get<RemoteCommandError>(parsed).message, message);
    }
}

TEST_F(RemoteCommands, ErrorFormsForPeopleAndForScripts) {
    const RemoteCommandError plain{"invalid_argument", "bad \"x\"\n\x1b[2J", {}};
    EXPECT_EQ(print_remote_error(plain, true),
              R"({"error":{"code":"invalid_argument","message":"bad \"x\"\n\u001b[2J"},"ok":false})");
    EXPECT_EQ(print_remote_error(plain, false), "corsanth: bad \"x\"??[2J");

    const RemoteCommandError devices{"relay_busy", "busy", {"a", "b\x7f"}};
    EXPECT_EQ(print_remote_error(devices, true),
              R"({"error":{"code":"relay_busy","completed_devices":["a","b)" "\x7f" R"("],"message":"busy"},"ok":false})");
    EXPECT_EQ(print_remote_error(devices, false), "corsanth: busy\nCompleted devices: a, b?");
    i18n::set_language("zh");
    EXPECT_EQ(print_remote_error(devices, false), "corsanth: busy\n已完成的设备： a, b?");
}

TEST_F(RemoteCommands, StatusReportInItsThreeForms) {
    testing::ScriptedHelper helper;
    helper.add("protection", test::StandInHelper::reply(probe_reply().substr(0, probe_reply().size() - 1)));
    helper.add("remote.status", testing::helper_refuses("remote_unavailable"));
    testing::ScriptedEnvironment scripted(helper);
    auto outcome = scripted.run({"status"});
    ASSERT_TRUE(std::holds_alternative<RemoteSuccess>(outcome)) << std::get<RemoteCommandError>(outcome).message;
    const RemoteSuccess& success = std::get<RemoteSuccess>(outcome);
    ASSERT_EQ(helper.requests().size(), 2u);
    EXPECT_EQ(helper.requests()[0].line, R"({"op":"protection","protocol":4,"lang":"en"})");
    EXPECT_EQ(helper.requests()[1].line, R"({"op":"remote.status","params":{}})");

    const std::string unreachable = "The relay or helper is unreachable; check the service and relay URL";
    testing::ScriptedConsole json;
    EXPECT_FALSE(print_remote_json(json, success, false, true));
    EXPECT_EQ(json.out_text, R"({"ok":true,"command":"status","result":{"protection":)" + compact(report()) +
                                 R"(,"remote":null,"remote_error":{"code":"remote_unavailable","message":")" +
                                 unreachable + R"("},"paired_devices_n":null}})"
                                 "\n");

    testing::ScriptedConsole pretty;
    EXPECT_FALSE(print_remote_json(pretty, success, false, false));
    const std::string remote_lines =
        "Relay: unknown (remote helper unavailable)\nRemote status unavailable: " + unreachable + "\n";
    const std::string expected_pretty = base::json::to_std(report().dump(2, ' ', false)) + "\n" + remote_lines;
    EXPECT_EQ(pretty.out_text, expected_pretty);
    EXPECT_NE(pretty.out_text.find("\n  \"hardware_required\": false,\n"), std::string::npos);

    testing::ScriptedConsole summary;
    EXPECT_FALSE(print_remote_json(summary, success, true, false));
    EXPECT_EQ(summary.out_text, platform::render_protection_status(report()) + "\n" + remote_lines);
    EXPECT_NE(summary.out_text.find("Scheme: Agent software key\n"), std::string::npos) << summary.out_text;

    // A standard output that refuses the report is the command's failure, with our message.
    testing::ScriptedConsole refused;
    refused.out_refused = true;
    const auto failed = print_remote_json(refused, success, true, false);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, "ipc_unavailable");
    EXPECT_EQ(failed->message, unreachable);
}

// The probe's failure ends the command with our message for its class; the helper's text
// never reaches the owner, and the remote part is not asked for.
TEST_F(RemoteCommands, ProbeFailuresSortIntoExitClassesWithOurMessages) {
    testing::ScriptedHelper refusing;
    refusing.add("protection", test::StandInHelper::reply(
                                   R"({"id":0,"ok":false,"error":"Protection status caller is not the installed CLI"})"));
    testing::ScriptedEnvironment refused_env(refusing);
    auto refused = refused_env.run({"status", "--summary"});
    ASSERT_TRUE(std::holds_alternative<RemoteCommandError>(refused));
    EXPECT_EQ(std::get<RemoteCommandError>(refused).code, "ipc_unavailable");
    EXPECT_EQ(std::get<RemoteCommandError>(refused).message,
              "The relay or helper is unreachable; check the service and relay URL");
    EXPECT_EQ(refusing.ops(), std::vector<std::string>{"protection"});

    testing::ScriptedHelper silent;
    silent.add("protection", test::StandInHelper::silence());
    testing::ScriptedEnvironment silent_env(silent);
    auto timed_out = silent_env.run({"status"});
    ASSERT_TRUE(std::holds_alternative<RemoteCommandError>(timed_out));
    EXPECT_EQ(std::get<RemoteCommandError>(timed_out).code, "timeout");
    EXPECT_EQ(std::get<RemoteCommandError>(timed_out).message,
              "The operation timed out or expired; retry, or run pair --new for pairing");
    EXPECT_EQ(remote_exit_status(std::get<RemoteCommandError>(timed_out).code), 4);
}

TEST_F(RemoteCommands, HelpIsPrintedOnceTheProgramCheckHasPassed) {
    for (const RemoteCommandsWords& words : {RemoteCommandsWords{"status", "--help"}, RemoteCommandsWords{"protection", "-h"}}) {
        testing::ScriptedConsole console;
        EXPECT_EQ(run_remote_words(words, RemoteEnvironment(console)), 0);
        EXPECT_EQ(console.out_text,
                  "Usage: corsanth <command> [--json]\n\nstatus [--summary]\n\nDevices accept an id, label or *. The "
                  "helper owns keys, signatures and authentication. Unattended mode requires typing the executor "
                  "label in a terminal.\n");
        EXPECT_EQ(console.err_text, "");
    }
    testing::ScriptedConsole json;
    EXPECT_EQ(run_remote_words({"--json", "status", "-h"}, RemoteEnvironment(json)), 0);
    auto line = base::json::parse(json.out_text);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line->root()["command"], "help");
    EXPECT_EQ(json.out_text.rfind(R"({"ok":true,"command":"help","result":{"text":"Usage: )", 0), 0u);

    // Every remote command answers help, the relay and pairing commands included.
    testing::ScriptedConsole later;
    EXPECT_EQ(run_remote_words({"pair", "--help"}, RemoteEnvironment(later)), 0);
    EXPECT_EQ(later.out_text, usage_text("pair") + "\n");
}

// This test program is not the installed command line: whatever its identity and whatever it
// is asked (help and words that do not parse included), the check refuses it first, and the
// error's text does not say which rule failed.
TEST_F(RemoteCommands, AProgramOutsideTheInstallIsRefused) {
    testing::ScriptedConsole human;
    EXPECT_EQ(remote_command_entry({"status", "--summary"}, human), 3);
    EXPECT_EQ(human.err_text, "corsanth: Run this command through the installed corsanth CLI\n");
    EXPECT_EQ(human.out_text, "");

    testing::ScriptedConsole json;
    EXPECT_EQ(remote_command_entry({"audit", "--remote", "--json"}, json), 3);
    EXPECT_EQ(json.out_text,
              R"({"error":{"code":"untrusted_cli","message":"Run this command through the installed corsanth CLI"},)"
              R"("ok":false})"
              "\n");
    EXPECT_EQ(json.err_text, "");

    const std::string refused_json =
        R"({"error":{"code":"untrusted_cli","message":"Run this command through the installed corsanth CLI"},)"
        R"("ok":false})"
        "\n";
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"status", "--help", "--json"}, {"pair", "-h", "--json"}, {"--json", "--json", "status"}}) {
        testing::ScriptedConsole asked;
        EXPECT_EQ(remote_command_entry(words, asked), 3) << words[0] << " " << words[1];
        EXPECT_EQ(asked.out_text, refused_json) << words[0] << " " << words[1];
    }
    testing::ScriptedConsole help;
    EXPECT_EQ(remote_command_entry({"status", "--help"}, help), 3);
    EXPECT_EQ(help.err_text, "corsanth: Run this command through the installed corsanth CLI\n");
    EXPECT_EQ(help.out_text, "");

    // Past the check, the words are read as before.
    testing::ScriptedConsole doubled;
    EXPECT_EQ(run_remote_words({"--json", "--json", "status"}, RemoteEnvironment(doubled)), 2);
    EXPECT_EQ(doubled.out_text,
              R"({"error":{"code":"invalid_argument","message":"--json cannot be repeated"},"ok":false})"
              "\n");
}

}  // namespace
}  // namespace ct::cli
