// The JSON line and the text for people of the remote results, the result equality of the
// watch loop, and the pairing QR block.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_fixtures.hpp"
#include "ct-cli/remote/commands.hpp"
#include "ct-cli/remote/output.hpp"
#include "ct-cli/remote/qr.hpp"
#include "ct-i18n/language.hpp"
#include "support/json_text.hpp"

namespace ct::cli {
namespace {

using base::json::Json;

// Sets English before each test because the expected texts are literal. The alias PairingQr runs
// the QR test with the same setup under a suite name of its own.
class RemoteOutput : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }
};
using PairingQr = RemoteOutput;

// Builds a result from JSON just as a reply would be read. A failed read is recorded with EXPECT,
// as ASSERT cannot be used in a function that returns a value, and an empty R lets the test go on
// to its comparison.
template <class R>
R read_fixture(const char* text) {
    auto read = records::from_value<R>(test::parsed(text));
    EXPECT_TRUE(read.ok()) << text;
    return read.ok() ? std::move(*read) : R{};
}

// A result that cannot be written as JSON gives a marker text, so the comparison fails instead of
// reading an empty optional.
std::string line_of(const RemoteSuccess& success) { return remote_success_line(success).value_or("unwritable"); }

TEST_F(RemoteOutput, JsonLines) {
    // Absent values are written in two ways: the pair result keeps its members as null, whereas
    // the recovery result below leaves account_id out altogether. The recovery code is written in
    // clear there, since this line is how the user receives it.
    EXPECT_EQ(line_of(PairResult{std::nullopt, std::nullopt, false}),
              R"({"ok":true,"command":"pair","result":{"uri":null,"sas":null,"paired":false}})");
    EXPECT_EQ(line_of(PairRecoveryResult{base::SecretString("code"), std::nullopt}),
              R"({"ok":true,"command":"pair_recovery","result":{"recovery_code":"code"}})");
    EXPECT_EQ(line_of(PairRecoveryResult{base::SecretString("code"), "acc"}),
              R"({"ok":true,"command":"pair_recovery","result":{"recovery_code":"code","account_id":"acc"}})");
    // Known members come first in fixed order, with a missing one such as `exp` added as null.
    // Unknown members follow, sorted by name at each level: `aa` before `zz`, and `x` before `y`
    // inside it.
    EXPECT_EQ(line_of(read_fixture<GrantListResult>(R"({"grants":[{"jti":"j","aud":"d","zz":1,"aa":{"y":1,"x":2}}]})")),
              R"({"ok":true,"command":"grants","result":{"grants":[{"jti":"j","aud":"d","exp":null,"aa":{"x":2,"y":1},)"
              R"("zz":1}]}})");
    // The JSON keeps `summary` null although `operation` holds one; only the text for people falls
    // back to the inner summary.
    EXPECT_EQ(line_of(read_fixture<Pending>(
                  R"({"pending":[{"approval_id":"A","operation":{"summary":"s"},"b":1}],"recent":[]})")),
              R"({"ok":true,"command":"approvals","result":{"pending":[{"approval_id":"A","summary":null,"state":null,)"
              R"("b":1,"operation":{"summary":"s"}}],"recent":[]}})");
    EXPECT_EQ(line_of(Health{true, "1.2"}), R"({"ok":true,"command":"relay_status","result":{"ok":true,"version":"1.2"}})");
    EXPECT_EQ(line_of(RelaySetUrlResult{"https://r.test", "/var/lib/corsanth-relay/relay-client.toml"}),
              R"({"ok":true,"command":"relay_set_url","result":{"relay_url":"https://r.test",)"
              R"("config":"/var/lib/corsanth-relay/relay-client.toml"}})");
    EXPECT_EQ(line_of(PairGlobalGrants{3}), R"({"ok":true,"command":"pair_global_grants","result":{"count":3}})");
    EXPECT_EQ(line_of(DeviceRenamed{"d", "L"}),
              R"({"ok":true,"command":"device_renamed","result":{"device_id":"d","label":"L"}})");
    EXPECT_EQ(line_of(GrantRevoked{"j"}), R"({"ok":true,"command":"grant_revoked","result":{"jti":"j"}})");
    RemoteResults remote;
    remote.results.push_back({"d", records::DirectiveResult{"x", true, std::nullopt, {test::parsed(R"({"b":1,"a":2})")},
                                                            Json::object()}});
    EXPECT_EQ(line_of(remote), R"({"ok":true,"command":"remote","result":{"results":[{"device_id":"d","result":)"
                               R"({"id":"x","ok":true,"error":null,"state":{"a":2,"b":1}}}]}})");
    // A single device whose audit could not be read is enough to make the report inconsistent, and
    // the line's own `ok` then turns false as well.
    Report report;
    report.unavailable.push_back({"dev-b", "legacy_audit_history"});
    EXPECT_TRUE(line_of(report).starts_with(R"({"ok":false,"command":"audit","result":{"consistent":false,)"));
    // A failed remote query does not fail the whole status: `remote` is null and the error stands
    // beside it.
    StatusResult status{Json::object(), std::nullopt, error_for_code("relay_busy"), std::nullopt};
    EXPECT_NE(line_of(status).find(R"("remote":null,"remote_error":{"code":"relay_busy","message":)"),
              std::string::npos);
}

TEST_F(RemoteOutput, ResultEquality) {
    // The first two differ only in member order, which must not count as a change. The third has
    // 1.0 in place of 1: equal as numbers but written differently, so it does count.
    const auto a = read_fixture<Pending>(R"({"pending":[{"approval_id":"A","y":1,"x":{"q":1,"p":2}}]})");
    const auto b = read_fixture<Pending>(R"({"pending":[{"x":{"p":2,"q":1},"approval_id":"A","y":1}]})");
    const auto c = read_fixture<Pending>(R"({"pending":[{"approval_id":"A","y":1.0,"x":{"q":1,"p":2}}]})");
    EXPECT_TRUE(same_remote_result(a, b));
    EXPECT_FALSE(same_remote_result(a, c));
    EXPECT_FALSE(same_remote_result(a, Pending{}));
    // The byte FF is not valid UTF-8, so this result has no JSON line. It must still equal itself,
    // or a loop that watches for changes would see one in each round, and it must differ from a
    // result that can be written.
    const Installed unwritable{"\xFF", "n", "l", "d", "u", {}};
    EXPECT_TRUE(same_remote_result(unwritable, unwritable));
    EXPECT_FALSE(same_remote_result(unwritable, a));
}

TEST_F(RemoteOutput, TextForPeople) {
    struct Case {
        RemoteSuccess success;
        std::string text;
    };
    // The closing brace is left off on purpose, so that the cases below can end the same record as
    // it is or add `revoked` first.
    const std::string device = R"({"device_id":"D1","label":"Pho\nne","os":"ios","key_kind":"software",)"
                               R"("dk_pub":{"kty":"EC"},"ak_q":null,"ak_s":null,"caps":[],"attestation":null)";
    // Empty lists print nothing, but an empty set of approvals gets a sentence. Control characters
    // inside a table field become `?`, since a raw tab or line feed would break the columns.
    // Missing values get a word: no state reads as waiting, no `exp` as standing. Once pairing is
    // complete, the URI is no longer shown.
    const Case cases[] = {
        {DevicesListResult{}, ""},
        {GrantListResult{}, ""},
        {GrantsIssued{}, ""},
        {Pending{}, "No pending approvals."},
        {read_fixture<Pending>(R"({"pending":[{"approval_id":"A1","operation":{"summary":"read openai"}},)"
                               R"({"approval_id":"A2","state":"claimed","summary":"s\u0007"}],)"
                               R"("recent":[{"approval_id":"A3","decision":"deny"}]})"),
         "A1\twaiting\tread openai\nA2\tclaimed\ts?\nA3\tdenied\t"},
        {read_fixture<DevicesListResult>(("{\"devices\":[" + device + "},"+ device + ",\"revoked\":true}]}").c_str()),
         "D1\tPho?ne\tios\tpaired\nD1\tPho?ne\tios\trevoked"},
        {read_fixture<GrantListResult>(R"({"grants":[{"jti":"j1","aud":"*"},{"jti":"j2","aud":"d","exp":-5,"k":1}]})"),
         "j1\t*\tstanding\t{}\nj2\td\t-5\t{\"k\":1}"},
        {PairResult{"ct-pair://x/\x1b", std::nullopt, true}, "Pairing complete."},
        {PairResult{std::nullopt, "12\n3456", false}, "Safety code: 12\n3456"},
        {PairRecoveryResult{base::SecretString("c\x1b"), std::nullopt},
         "Save this account recovery code (shown only once): c?"},
        {PairRecoveryResult{base::SecretString("c"), "a"},
         "Account ID: a\nSave this account recovery code (shown only once): c\n"
         "Keep the account ID and recovery code together offline."},
        {PairGlobalGrants{2}, "2 global grants will apply to this device."},
        {DeviceRenamed{"d", "x\ty"}, "Device renamed: d → x?y"},
        {DecisionResult{"A1", records::Decision::allow, true}, "Approval sent: A1"},
        {Health{true, "v\n1"}, "Relay healthy, version v?1"},
        {StatusResult{test::parsed(R"({"b":[],"a":{}})"), std::nullopt, CliError{"x", "why", {}}, std::nullopt},
         "{\n  \"a\": {},\n  \"b\": []\n}\nRelay: unknown (remote helper unavailable)\nRemote status unavailable: why"},
    };
    // The command name is added to a failure to tell which row it was, as several rows expect the
    // same empty text.
    for (const Case& c : cases)
        EXPECT_EQ(print_remote_result(c.success, false, false), c.text) << remote_command_name(c.success);

    // Only the words change with the language; identifiers, tabs and the JSON column stay the
    // same, so the layout does not depend on it.
    i18n::set_language("zh");
    EXPECT_EQ(print_remote_result(read_fixture<GrantListResult>(R"({"grants":[{"jti":"j","aud":"*"}]})"), false, false),
              "j\t*\t常设\t{}");
    EXPECT_EQ(print_remote_result(Pending{}, false, false), "没有待处理审批。");
    EXPECT_EQ(print_remote_result(PairGlobalGrants{2}, false, false), "账户内有 2 张全局授权将对此设备生效。");
}

TEST_F(RemoteOutput, UnattendedWarningOnlyOnATerminal) {
    RemoteResults results;
    // One device has the flag set and the next has it false, which shows that the warning follows
    // the value and belongs to its own device, directly under that line.
    results.results.push_back({"d", records::DirectiveResult{"x", true, std::nullopt,
                                                             {test::parsed(R"({"unattended":true})")}, Json::object()}});
    results.results.push_back({"e", records::DirectiveResult{"y", true, std::nullopt,
                                                             {test::parsed(R"({"unattended":false})")}, Json::object()}});
    // The warning is printed in both cases. The second argument only decides whether it is wrapped
    // in the escape codes for red, which would be stray characters in a file or a pipe.
    EXPECT_EQ(print_remote_result(results, false, false),
              "d\t{\"unattended\":true}\nUnattended (including sensitive operations)\ne\t{\"unattended\":false}");
    EXPECT_EQ(print_remote_result(results, true, false),
              "d\t{\"unattended\":true}\n\x1b[31mUnattended (including sensitive operations)\x1b[0m\n"
              "e\t{\"unattended\":false}");

    RemoteStatus remote{"connected", {}, 2, 1, true, 0, Json::object()};
    // The 3 is shown as the number of paired devices; the pending approvals (2), the grants (1)
    // and the unattended flag come from the remote part.
    const StatusResult status{Json::object(), remote, std::nullopt, 3};
    testing::ScriptedConsole file;
    EXPECT_FALSE(print_remote_json(file, status, false, false));
    // Writing to a console adds the final line feed, which the texts from print_remote_result do
    // not have.
    EXPECT_EQ(file.out_text, "{}\nRelay: connected\nPaired devices: 3\nPending approvals: 2\nActive grants: 1\n"
                             "Unattended (including sensitive operations)\n");
    testing::ScriptedConsole terminal;
    // Both calls pass the same flags, so the colour here comes from the console reporting that its
    // output is a terminal.
    terminal.stdout_console = true;
    EXPECT_FALSE(print_remote_json(terminal, status, false, false));
    EXPECT_NE(terminal.out_text.find("\x1b[31mUnattended"), std::string::npos);
}

// The URI must come before the block: it can be copied when scanning fails, and the fallback text
// of the QR code refers to the URI above it.
TEST_F(RemoteOutput, PairingUriWithItsQrBlock) {
    const std::string uri = "ct-pair://relay.example.com/MFRGGZDFMZTWQ2LKNNWG23TPOA";
    const std::string text = print_remote_result(PairResult{uri, std::nullopt, false}, false, false);
    EXPECT_TRUE(text.starts_with(uri + "\n" + render_pairing_qr(uri) + "\n"));
    EXPECT_TRUE(text.ends_with("\nScan with your phone, or run corsanth pair <this URI> on the other device."));
}

// The characters of one line, each a block character or a space.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < line.size();) {
        // A block character takes three bytes in UTF-8 and a space takes one. Any other character
        // would be cut in the wrong place, so this helper suits only lines of the QR block.
        const std::size_t n = line[i] == ' ' ? 1 : 3;
        out.push_back(line.substr(i, n));
        i += n;
    }
    return out;
}

TEST_F(PairingQr, BlockShapeForEveryUriLength) {
    const std::string token = "MFRGGZDFMZTWQ2LKNNWG23TPOA";
    // Longer hosts need larger symbols, so the shape is checked over several sizes, up to the 253
    // characters a host name may have.
    for (std::size_t host_length : {1u, 10u, 63u, 120u, 253u}) {
        std::string host;
        while (host.size() < host_length)
            host += host.empty() ? "a" : (host.size() % 60 == 0 ? "." : "b");
        if (host.back() == '.')
            host.back() = 'c';
        const std::string uri = "ct-pair://" + host + ":65535/" + token;
        const std::string block = render_pairing_qr(uri);
        std::vector<std::string> lines;
        // The `<=` keeps the last line, which has no line feed, and would turn a trailing line
        // feed into an extra empty line that the line count below then catches.
        for (std::size_t from = 0; from <= block.size();) {
            const std::size_t lf = std::min(block.find('\n', from), block.size());
            lines.push_back(block.substr(from, lf - from));
            from = lf + 1;
        }
        ASSERT_GT(lines.size(), 2u) << uri;
        const std::size_t width = cells(lines[0]).size();
        // A QR code needs a margin of four modules on each side, eight in all, so what is left is
        // the side of the symbol itself.
        const std::size_t side = width - 8;
        // QR symbols measure 21, 25, 29 and so on, four more for each version, so the side less 17
        // must divide by four.
        EXPECT_EQ((side - 17) % 4, 0u) << uri;
        // One text line holds two rows of modules. A side of 21 with its margins makes 29 rows,
        // which need 15 lines: (21 + 9) / 2. The side is always odd, so the last line is only half
        // used.
        EXPECT_EQ(lines.size(), (side + 9) / 2) << uri;
        for (const std::string& line : lines)
            EXPECT_EQ(cells(line).size(), width) << uri;
        // Light modules are drawn and dark ones left blank, so the margin is solid. The first two
        // lines are the four margin rows at the top. At the bottom, the last line but one holds
        // two margin rows; the line before it may still contain part of the symbol.
        for (std::size_t i : {std::size_t{0}, std::size_t{1}, lines.size() - 2})
            for (const std::string& cell : cells(lines[i]))
                EXPECT_EQ(cell, "\u2588") << uri << " line " << i;
        // This line holds the single row left over, so each cell is the upper half block.
        for (const std::string& cell : cells(lines.back()))
            EXPECT_EQ(cell, "\u2580") << uri;
        EXPECT_EQ(block.back() == '\n', false);
    }
    // The largest QR symbol holds 2953 bytes, so 5000 cannot fit; the function then returns a
    // sentence for the user in place of the block.
    EXPECT_EQ(render_pairing_qr(std::string(5000, 'x')), "Unable to render the QR code; use the pairing URI above.");
    i18n::set_language("zh");
    EXPECT_EQ(render_pairing_qr(std::string(5000, 'x')), "无法生成二维码；请使用上面的配对地址。");
}

}  // namespace
}  // namespace ct::cli
