// The JSON lines of the remote command results, spelled out byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_fixtures.hpp"
#include "ct-cli/remote/commands.hpp"
#include "ct-i18n/language.hpp"
#include "support/json_text.hpp"

namespace ct::cli {
namespace {

using base::json::Json;
using ct::test::parsed;

// The display language is state of the whole process, and the error texts follow it, so each test
// starts in English and forgets the choice afterwards. A test may therefore switch languages
// halfway, as the one with the unprintable path does, without changing the texts the next test
// sees.
class RemoteJsonOutput : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }
};

// Prints one success on a fresh console and hands back exactly what reached standard output. An
// empty return from print_remote_json means it worked; the check on `failed` before its message is
// read keeps an empty value from being dereferenced.
std::string printed(const RemoteSuccess& success) {
    testing::ScriptedConsole console;
    const auto failed = print_remote_json(console, success, false, true);
    EXPECT_FALSE(failed) << (failed ? failed->message : "");
    return console.out_text;
}

TEST_F(RemoteJsonOutput, StatusLines) {
    // The protection document is given with its keys out of order on purpose: z before a, y before
    // x, b before a. The expected line has them sorted at each depth, also inside the array. Parts
    // that are absent print as null instead of vanishing, while an empty device list leaves
    // completed_devices out of remote_error.
    StatusResult today{parsed(R"({"b":{"z":1,"a":[{"y":2,"x":1}]},"a":true})"), std::nullopt,
                       RemoteCommandError{"remote_unavailable", "not yet", {}}, std::nullopt};
    EXPECT_EQ(printed(today),
              R"({"ok":true,"command":"status","result":{"protection":{"a":true,"b":{"a":[{"x":1,"y":2}],"z":1}},)"
              R"("remote":null,"remote_error":{"code":"remote_unavailable","message":"not yet"},)"
              R"("paired_devices_n":null}})"
              "\n");

    // The fields of the remote status keep a fixed order, relay first and runtime_budget_s last,
    // and are not sorted among themselves; only the embedded JSON is, so the approver's device_id
    // comes before its label.
    RemoteStatus remote{"connected", {parsed(R"({"label":"Phone","device_id":"d"})")}, 2, 1, false, 180,
                        Json::object()};
    // Extra fields follow the fixed ones in sorted order: zeta is added first here, yet alpha is
    // printed first.
    remote.extra_fields["zeta"] = 1;
    remote.extra_fields["alpha"] = parsed(R"({"n":null,"m":[]})");
    StatusResult read{Json::object(), remote, std::nullopt, 3};
    EXPECT_EQ(printed(read),
              R"({"ok":true,"command":"status","result":{"protection":{},"remote":{"relay":"connected",)"
              R"("approvers":[{"device_id":"d","label":"Phone"}],"pending_n":2,"grants_n":1,"unattended":false,)"
              R"("runtime_budget_s":180,"alpha":{"m":[],"n":null},"zeta":1},"remote_error":null,"paired_devices_n":3}})"
              "\n");

    // With two device ids in the error, completed_devices appears after the message, in the order
    // given. Only this part of the line is searched for, as the rest is compared in full above.
    StatusResult with_devices{Json::object(), std::nullopt,
                              RemoteCommandError{"relay_busy", "busy", {"dev-a", "dev-b"}}, std::nullopt};
    EXPECT_NE(printed(with_devices).find(R"("remote_error":{"code":"relay_busy","message":"busy",)"
                                         R"("completed_devices":["dev-a","dev-b"]})"),
              std::string::npos);
}

TEST_F(RemoteJsonOutput, DecisionPairRelayAndRecoveryLines) {
    // Each row holds one result type and its whole line without the line feed. An absent uri or
    // sas must print as null, so that the three pair rows all carry the same three keys.
    struct Case {
        RemoteSuccess success;
        std::string line;
    };
    const Case cases[] = {
        {DecisionResult{"01J9ZQ4V7KX3M2N8P5R6S0T1W4", records::Decision::allow, true},
         R"({"ok":true,"command":"decision","result":{"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","decision":"allow","sent":true}})"},
        {DecisionResult{"a1", records::Decision::deny, true},
         R"({"ok":true,"command":"decision","result":{"approval_id":"a1","decision":"deny","sent":true}})"},
        {PairResult{"corsanth-pair://x", std::nullopt, false},
         R"({"ok":true,"command":"pair","result":{"uri":"corsanth-pair://x","sas":null,"paired":false}})"},
        {PairResult{std::nullopt, "123456", false},
         R"({"ok":true,"command":"pair","result":{"uri":null,"sas":"123456","paired":false}})"},
        {PairResult{std::nullopt, "123456", true},
         R"({"ok":true,"command":"pair","result":{"uri":null,"sas":"123456","paired":true}})"},
        {Installed{"/r/etc/systemd/system/ct-server.service", "/r/etc/nginx/sites-available/ct", "127.0.0.1:8080",
                   "/var/lib/ct-server", "https://relay.example.com",
                   std::vector<std::string>(kCloudflareSteps.begin(), kCloudflareSteps.end())},
         R"({"ok":true,"command":"relay_install","result":{"service":"/r/etc/systemd/system/ct-server.service",)"
         R"("nginx":"/r/etc/nginx/sites-available/ct","listen":"127.0.0.1:8080","data":"/var/lib/ct-server",)"
         R"("public_url":"https://relay.example.com","cloudflare_steps":["dns_orange_cloud",)"
         R"("ssl_full_strict_origin_ca","firewall_cloudflare_only"]}})"},
        {records::AccountRecoverResult{records::RelayBinding{"https://relay.example.com", "dev-1", "acc-1"},
                                       base::SecretString(std::string_view("new-code"))},
         R"({"ok":true,"command":"relay_recovered","result":{"binding":{"relay_url":"https://relay.example.com",)"
         R"("device_id":"dev-1","account_id":"acc-1"},"recovery_code":"new-code"}})"},
        {HelpResult{"Usage"}, R"({"ok":true,"command":"help","result":{"text":"Usage"}})"},
    };
    // The added line feed makes the comparison prove that each result is exactly one terminated
    // line.
    for (const auto& c : cases)
        EXPECT_EQ(printed(c.success), c.line + "\n");
}

TEST_F(RemoteJsonOutput, AuditReports) {
    const AuditSnapshot own{"dev-a", vault::AuditHead{7, std::string(64, 'e')}, "vault", 12};
    // In a clean report `ok` and `consistent` are both true. The 64-letter hash is spliced into
    // the expected text, and it sits beside seq inside a nested head object.
    Report clean{AuditComparison{3, {}}, {}, {own}};
    EXPECT_EQ(printed(clean),
              R"({"ok":true,"command":"audit","result":{"consistent":true,"comparison":{"matched":3,"findings":[]},)"
              R"("unavailable":[],"endpoints":[{"device_id":"dev-a","head":{"seq":7,"hash":")" +
                  std::string(64, 'e') + R"("},"checkpoint":"vault","entries":12}]}})" "\n");
    // Nothing compared and nothing found still counts as consistent: zero matches alone is no
    // failure.
    Report empty{AuditComparison{0, {}}, {}, {}};
    EXPECT_EQ(printed(empty),
              R"({"ok":true,"command":"audit","result":{"consistent":true,"comparison":{"matched":0,"findings":[]},)"
              R"("unavailable":[],"endpoints":[]}})" "\n");
    // One endpoint that could not be asked turns `ok` and `consistent` false even though there are
    // no findings. It prints as a pair of id and reason, not as an object.
    Report offline{AuditComparison{0, {}}, {UnavailableEndpoint{"dev-b", "relay_offline"}}, {}};
    EXPECT_EQ(printed(offline),
              R"({"ok":false,"command":"audit","result":{"consistent":false,"comparison":{"matched":0,"findings":[]},)"
              R"("unavailable":[["dev-b","relay_offline"]],"endpoints":[]}})" "\n");
    // Findings make the report inconsistent although one record matched. Their fields list is
    // printed even when empty, unlike completed_devices in a status error.
    Report found{AuditComparison{1, {AuditFinding{"grant", "j1", "dev-a", "dev-b", "missing_receiver_record", {}},
                                     AuditFinding{"directive", "d1", "dev-a", "dev-b", "field_mismatch", {"op", "exp"}}}},
                 {},
                 {}};
    EXPECT_EQ(printed(found),
              R"({"ok":false,"command":"audit","result":{"consistent":false,"comparison":{"matched":1,"findings":[)"
              R"({"kind":"grant","id":"j1","issuer":"dev-a","receiver":"dev-b","problem":"missing_receiver_record","fields":[]},)"
              R"({"kind":"directive","id":"d1","issuer":"dev-a","receiver":"dev-b","problem":"field_mismatch","fields":["op","exp"]}]},)"
              R"("unavailable":[],"endpoints":[]}})" "\n");
}

TEST_F(RemoteJsonOutput, APathWithoutUnicodeTextPrintsNothing) {
    // The byte 0xff cannot occur in UTF-8, so this path has no form as JSON text. The command must
    // fail as a whole instead of printing a damaged or partial line.
    const Installed installed{"/r/unit", "/r/site", "127.0.0.1:8080", std::string("/var/lib/\xff"),
                              "https://relay.example.com", {}};
    // The error code stays the same in both languages, for programs to test; only the message
    // changes.
    for (const char* language : {"en", "zh"}) {
        i18n::set_language(language);
        testing::ScriptedConsole console;
        const auto failed = print_remote_json(console, installed, false, true);
        // An assertion, because the lines below dereference the error.
        ASSERT_TRUE(failed) << language;
        EXPECT_EQ(failed->code, "invalid_response");
        EXPECT_EQ(failed->message, std::string(language) == "en" ? "The helper response is invalid; update Corsanth"
                                                                  : "helper 返回的消息格式不正确；请更新 Corsanth");
        EXPECT_EQ(console.out_text, "");
    }
}

TEST_F(RemoteJsonOutput, CommandNames) {
    // The size and both ends are pinned, so adding, dropping or moving a name at either end shows
    // up here. The name depends on which alternative the variant holds, not on its contents:
    // default-constructed results are enough.
    EXPECT_EQ(kRemoteCommandNames.size(), 19u);
    EXPECT_EQ(remote_command_name(RemoteSuccess(Report{})), "audit");
    EXPECT_EQ(remote_command_name(RemoteSuccess(PairResult{})), "pair");
    EXPECT_EQ(kRemoteCommandNames.front(), "help");
    EXPECT_EQ(kRemoteCommandNames.back(), "status");
}

}  // namespace
}  // namespace ct::cli
