// The messages of the error codes, the cleaning of outside texts for the terminal, the two
// printed forms of an error, and the params the command line writes for each operation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-cli/remote/errors.hpp"
#include "ct-cli/remote/ops.hpp"
#include "ct-i18n/language.hpp"
#include "support/json_text.hpp"

namespace ct::cli {
namespace {

using base::json::Json;
using records::RemoteOp;

// Checks the pure text functions behind the remote commands, with no helper or connection
// involved. Codes become messages in the current language, outside text is cleaned for the
// terminal, and an error is printed either for people or as one JSON line. The second group turns
// typed intents into params and compares the exact compact JSON, so member order and left-out
// members count as much as values. The language is state shared by the whole process, so each test
// starts in English and drops its choice at the end.
class RemoteErrors : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    // Runs even when a fatal assertion ends the test early, so a switch to Chinese does not leak
    // into the next test.
    void TearDown() override { i18n::forget_language_for_tests(); }
};
using RemoteOpParams = RemoteErrors;

// Codes are matched whole, so "Timeout" and "timeout " miss the first row and get the general
// sentence that names the code.
TEST_F(RemoteErrors, MessageByCodeInBothLanguages) {
    struct Row {
        std::vector<const char*> codes;
        const char* zh;
        const char* en;
    };
    // The last row has a line break and an escape character in the code. Both must come out as a
    // question mark in the message, since a code from outside ends up on the terminal.
    const Row rows[] = {
        {{"expired", "timeout", "pair_timeout", "directive_result_timeout"},
         "操作超时或已过期；请重试，配对请重新运行 pair --new",
         "The operation timed out or expired; retry, or run pair --new for pairing"},
        {{"relay_busy", "relay_unavailable"}, "relay 传输暂时不可用；请稍后重试并检查 relay-client 服务",
         "Relay transport is temporarily unavailable; retry and check the relay-client service"},
        {{"relay_offline", "relay_unreachable", "ipc_unavailable", "remote_unavailable"},
         "relay 或 helper 不可达；请检查服务与 relay 地址",
         "The relay or helper is unreachable; check the service and relay URL"},
        {{"user_cancelled", "strong_cancelled", "authentication_cancelled", "secondary_confirmation_required"},
         "用户取消认证或缺少二次确认；未发出授权",
         "Authentication was cancelled or secondary confirmation is missing; no authorization was issued"},
        {{"unknown_token"}, "配对 token 未知或已使用；请重新运行 pair --new",
         "The pairing token is unknown or used; run pair --new again"},
        {{"pair_sas_mismatch"}, "两端安全码不一致；配对已拒绝，请重新运行 pair --new",
         "Safety codes do not match; pairing was rejected, run pair --new again"},
        {{"grant_exhausted"}, "执行端或 helper 拒绝了操作（grant_exhausted）",
         "The executor or helper rejected the operation (grant_exhausted)"},
        {{"Timeout"}, "执行端或 helper 拒绝了操作（Timeout）", "The executor or helper rejected the operation (Timeout)"},
        {{"timeout "}, "执行端或 helper 拒绝了操作（timeout ）",
         "The executor or helper rejected the operation (timeout )"},
        {{"bad\ncode\x1b"}, "执行端或 helper 拒绝了操作（bad?code?）",
         "The executor or helper rejected the operation (bad?code?)"},
    };
    for (const Row& row : rows)
        for (const char* code : row.codes) {
            // Set again for each code, because the end of the previous round leaves the language
            // at Chinese.
            i18n::set_language("en");
            EXPECT_EQ(error_message_for_code(code), row.en) << code;
            const CliError error = error_for_code(code);
            // The code is kept exactly as given, control characters included; only the message
            // holds the cleaned form.
            EXPECT_EQ(error.code, code);
            EXPECT_EQ(error.message, row.en);
            i18n::set_language("zh");
            EXPECT_EQ(error_message_for_code(code), row.zh) << code;
        }
}

// Each control character becomes one question mark, not one per byte: U+0085 takes two bytes and
// yields a single mark. Without its escape character, "[31m" is harmless text and stays.
TEST_F(RemoteErrors, SanitizedText) {
    // U+00A0 is the first character past the upper control range and must be kept. A lone byte 9B
    // is not U+009B but broken UTF-8, so it becomes U+FFFD. The literal before "2J" is split
    // because the hex escape would otherwise swallow the 2, and the nul case needs its length of 7
    // to get past the zero byte.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"a\nb\tc\rd\x1b[31m\x7f", "a?b?c?d?[31m?"},
        {"next\xC2\x85line", "next?line"},              // U+0085
        {"csi\xC2\x9B" "2J", "csi?2J"},                  // U+009B
        {"keep \xC2\xA0 \xC2\xA1 \xE4\xB8\xAD", "keep \xC2\xA0 \xC2\xA1 \xE4\xB8\xAD"},  // U+00A0, U+00A1, 中
        {"stray \x9B byte", "stray \xEF\xBF\xBD byte"},  // ill-formed UTF-8 is U+FFFD
        {std::string("nul\0end", 7), "nul?end"},
    };
    for (const auto& [input, shown] : cases)
        EXPECT_EQ(sanitize_text(input), shown) << input;
}

TEST_F(RemoteErrors, PrintedForms) {
    // The cleaning and escaping of the two forms are RemoteCommands.ErrorFormsForPeopleAndForScripts.
    const CliError devices = error_for_code("relay_busy");
    // A copy, so that the original without completed devices can still be printed further down.
    CliError partial = devices;
    partial.completed_devices = {"a", "b"};
    EXPECT_EQ(print_remote_error(partial, false),
              "corsanth: Relay transport is temporarily unavailable; retry and check the relay-client service\n"
              "Completed devices: a, b");
    EXPECT_EQ(print_remote_error(partial, true),
              R"({"error":{"code":"relay_busy","completed_devices":["a","b"],"message":"Relay transport is )"
              R"(temporarily unavailable; retry and check the relay-client service"},"ok":false})");
    const Json line = test::parsed(print_remote_error(devices, true));
    ASSERT_TRUE(line["error"].is_object());
    // Exactly two members: an error without completed devices must not show an empty list.
    EXPECT_EQ(line["error"].size(), 2u);
    EXPECT_TRUE(line["error"].contains("code"));
    EXPECT_TRUE(line["error"].contains("message"));

    partial.completed_devices = {"a\x1b", "b"};
    i18n::set_language("zh");
    // The stored message "busy" is printed as it is, while the heading for the devices follows the
    // language at the time of printing. Device names are cleaned too, so "a\x1b" appears as "a?".
    EXPECT_EQ(print_remote_error(CliError{"x", "busy", partial.completed_devices}, false),
              "corsanth: busy\n已完成的设备： a?, b");
}

TEST_F(RemoteOpParams, OperationNamesAndThePermittedSet) {
    // Four of these, relay_inbound, wait, relay_identity and client_timeout_observed, have names
    // but are missing from the permitted list below.
    const std::pair<RemoteOp, const char*> names[] = {
        {RemoteOp::relay_inbound, "remote.relay.inbound"},     {RemoteOp::pending_list, "remote.pending.list"},
        {RemoteOp::wait, "remote.wait"},                       {RemoteOp::decide, "remote.decide"},
        {RemoteOp::audit_list, "remote.audit.list"},           {RemoteOp::relay_identity, "remote.relay.identity"},
        {RemoteOp::client_timeout_observed, "remote.client_timeout_observed"},
    };
    for (const auto& [op, name] : names)
        EXPECT_EQ(remote_op_name(op), name);
    std::vector<std::string> permitted;
    // Walks the enumeration by number, which holds only while its values run from 0 without gaps
    // and client_timeout_observed is the last. An operation added after it would not be visited
    // until this bound moves.
    for (int i = 0; i <= static_cast<int>(RemoteOp::client_timeout_observed); ++i)
        if (cli_may_send(static_cast<RemoteOp>(i)))
            permitted.emplace_back(remote_op_name(static_cast<RemoteOp>(i)));
    // The whole list is compared, in enumeration order, so granting the command line one more
    // operation fails here until it is listed.
    EXPECT_EQ(permitted, (std::vector<std::string>{
                             "remote.pending.list", "remote.decide", "remote.grant.issue", "remote.grant.list",
                             "remote.grant.revoke", "remote.directive.issue", "remote.pair.start",
                             "remote.pair.complete", "remote.pair.confirm", "remote.account.recover",
                             "remote.devices.list", "remote.devices.revoke", "remote.devices.rename",
                             "remote.status", "remote.audit.list"}));
}

TEST_F(RemoteOpParams, ParamsInByteOrder) {
    records::DecisionScope scope;
    scope.mode = records::ScopeMode::remember;
    scope.until = 3600;
    // An unknown member is sorted in with the known ones: "aa" lands before "level" in the
    // expected text.
    scope.extra_fields["aa"] = 1;
    // Optional params are left out when they have no value: reason, after and through when absent,
    // exclude_global when false. Others are written even at their defaults, such as until 0 and
    // the empty args. A negative since of -5 passes through unchanged.
    const struct {
        Json params;
        const char* text;
    } cases[] = {
        {decide_params("A1", records::Decision::deny, records::DecisionScope{}, "per_use", "too broad"),
         R"({"approval_id":"A1","decision":"deny","reason":"too broad",)"
         R"("scope":{"level":"credential","mode":"per_use","until":0},"scope_option":"per_use"})"},
        {decide_params("A1", records::Decision::allow, scope, "remember:1h", std::nullopt),
         R"({"approval_id":"A1","decision":"allow","scope":{"aa":1,"level":"credential","mode":"remember",)"
         R"("until":3600},"scope_option":"remember:1h"})"},
        {directive_issue_params(records::DirectiveIntent{records::DirectiveKind::directive, "dev-2",
                                                         records::DirectiveOp::lock, {}}),
         R"({"args":{},"aud":"dev-2","kind":"directive","op":"lock"})"},
        {grant_list_params(std::nullopt), "{}"},
        {grant_list_params("c\"17"), R"({"after":"c\"17"})"},
        {grant_revoke_params("j1"), R"({"jti":"j1"})"},
        {pair_start_params("https://relay.test"), R"({"relay_url":"https://relay.test"})"},
        {pair_complete_params("ct-pair://x/y"), R"({"uri":"ct-pair://x/y"})"},
        {pair_confirm_params("123456", false), R"({"confirmed":true,"sas":"123456"})"},
        {pair_confirm_params("123456", true), R"({"confirmed":true,"exclude_global":true,"sas":"123456"})"},
        {account_recover_params(records::AccountRecoverIntent{"acc", base::SecretString("code"), "https://r.test",
                                                              true}),
         R"({"account_id":"acc","recovery_code":"code","relay_url":"https://r.test","software":true})"},
        {devices_revoke_params("d1"), R"({"device_id":"d1"})"},
        {devices_rename_params("d1", "Phone"), R"({"device_id":"d1","label":"Phone"})"},
        {audit_list_params(-5, 200, 0, std::nullopt), R"({"after":0,"limit":200,"since":-5})"},
        {audit_list_params(100, 50, 9, 40), R"({"after":9,"limit":50,"since":100,"through":40})"},
        {no_params(), "{}"},
    };
    // Text is compared and not parsed values, because two objects with the same members in another
    // order would be equal as JSON.
    for (const auto& c : cases)
        EXPECT_EQ(test::compact(c.params), c.text);
}

TEST_F(RemoteOpParams, GrantIntentLeavesAbsentMembersOut) {
    records::GrantIntent intent;
    intent.source = records::GrantSource::preauthorization;
    intent.aud = "dev-2";
    intent.scope.level = records::GrantScopeLevel::credential;
    intent.scope.credential = std::string("openai/work");
    intent.nbf = 100;
    intent.exp = 3700;
    intent.origin = "cli";
    // Budget, hosts and the confirmation token are unset and leave no trace. The max_tier member
    // was not set either, yet it is written with its default T0.
    EXPECT_EQ(test::compact(grant_issue_params(intent)),
              R"({"aud":"dev-2","exp":3700,"kind":"grant","nbf":100,"origin":"cli",)"
              R"("scope":{"credential":"openai/work","level":"credential","max_tier":"T0"},"source":"preauthorization"})");

    // Sets 10 calls per day, written as "24h". The two empty parts of the budget add no members.
    intent.budget = records::Budget{10, records::BudgetPeriod::one_day, {}, Json::object()};
    intent.scope.hosts = std::vector<std::string>{"api.example.com"};
    intent.scope.extra_fields["z_extra"] = "kept";
    // The expiry is the exception to leaving members out: once reset it is written as null, so a
    // grant without an end says so explicitly.
    intent.exp.reset();
    intent.confirmation_token = "tok";
    EXPECT_EQ(test::compact(grant_issue_params(intent)),
              R"({"aud":"dev-2","budget":{"calls":10,"per":"24h"},"confirmation_token":"tok","exp":null,)"
              R"("kind":"grant","nbf":100,"origin":"cli","scope":{"credential":"openai/work",)"
              R"("hosts":["api.example.com"],"level":"credential","max_tier":"T0","z_extra":"kept"},)"
              R"("source":"preauthorization"})");
}

}  // namespace
}  // namespace ct::cli
