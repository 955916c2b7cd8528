// The vault commands on a real vault in a temporary folder: what they print, what they
// store, and the audit line each vault operation leaves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "cli_fixtures.hpp"
#include "ct-cli/audit_record.hpp"
#include "ct-cli/dispatch.hpp"
#include "ct-cli/usage.hpp"
#include "ct-cli/vault_commands.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/protocol_credentials.hpp"

namespace ct::cli {
namespace {

using base::json::Json;
using VaultCommandsWords = std::vector<std::string>;

class VaultCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::set_language("en");
        ::unsetenv("SUDO_USER");
        folder_.initialize();
    }
    void TearDown() override { i18n::forget_language_for_tests(); }

    vault::Vault& vault() { return folder_.vault(); }

    // Runs one command; the error's message, or "" on success.
    std::string run(const std::string& word, const VaultCommandsWords& rest, testing::ScriptedConsole& console) {
        auto done = run_opened_vault_command(word, rest, vault(), client_, console);
        return done.ok() ? "" : done.error().message;
    }
    std::string run(const std::string& word, const VaultCommandsWords& rest) {
        testing::ScriptedConsole console;
        return run(word, rest, console);
    }
    // The standard output of a command that must succeed.
    std::string output(const std::string& word, const VaultCommandsWords& rest, bool terminal = false) {
        testing::ScriptedConsole console;
        console.stdout_console = terminal;
        EXPECT_EQ(run(word, rest, console), "") << word;
        return console.out_text;
    }
    void set_piped(const VaultCommandsWords& rest, const std::string& input) {
        testing::ScriptedConsole console;
        console.stdin_data = input;
        ASSERT_EQ(run("set", rest, console), "");
    }
    void store(const std::string& type, const std::string& name, vault::CredentialWrite write) {
        write.type = type;
        write.name = name;
        write.overwrite = true;
        auto written = vault::set_credential(vault(), write);
        ASSERT_TRUE(written.ok()) << written.error().message;
    }
    std::string stored_value(const std::string& type, const std::string& name) {
        auto found = vault::get_credential(vault(), type, name);
        return found.ok() ? std::string(found->record.value.view()) : "(missing)";
    }
    std::vector<vault::AuditRecord> audit() { return folder_.audit(); }

    testing::VaultFolder folder_;
    base::json::JsonBox client_ = audit_client_object(false);
};

TEST_F(VaultCommands, RoundTripOfAPipedValue) {
    testing::ScriptedConsole console;
    console.stdin_data = std::string("sk-test-Zq8Lm3Pv7Rt2\r\n\r\n");
    ASSERT_EQ(run("set", {"openai", "work", "--desc", "test key", "--attr", "env=dev"}, console), "");
    EXPECT_EQ(console.out_text, "Credential type \"openai\" did not exist and was created\nSaved openai/work\n");
    EXPECT_TRUE(console.prompts.empty());

    EXPECT_EQ(output("get", {"openai", "work"}), "sk-test-Zq8Lm3Pv7Rt2");
    EXPECT_EQ(output("get", {"openai", "work"}, true), "sk-test-Zq8Lm3Pv7Rt2\n");
    EXPECT_EQ(output("list", {}), "openai/work\ttest key\tenv=dev\n");
    EXPECT_EQ(output("types", {}), "openai\t1\t\n");
    i18n::set_language("zh");
    EXPECT_EQ(output("types", {}), "openai\t1 个\t\n");

    const auto lines = audit();
    ASSERT_EQ(lines.size(), 6u);  // set, get, get, list, listTypes, listTypes
    const Json client = {{"client", "corsanth-cli"}, {"user", nullptr}};
    EXPECT_EQ(lines[0]["op"], "set");
    EXPECT_EQ(lines[0]["ok"], true);
    EXPECT_EQ(lines[0]["type"], "openai");
    EXPECT_EQ(lines[0]["name"], "work");
    EXPECT_EQ(lines[0]["client"], client);
    EXPECT_FALSE(lines[0].contains("error"));
    EXPECT_EQ(lines[1]["op"], "get");
    EXPECT_EQ(lines[3]["op"], "list");
    EXPECT_EQ(lines[3]["type"], nullptr);
    EXPECT_EQ(lines[4]["op"], "listTypes");
    for (const auto& line : lines)
        EXPECT_EQ(base::json::to_std(base::json::write_compact(line)).find("sk-test"), std::string::npos);
}

TEST_F(VaultCommands, SetRefusesBeforeAskingForTheValue) {
    set_piped({"openai", "work"}, "first");
    const std::size_t lines_before = audit().size();
    const std::pair<VaultCommandsWords, const char*> cases[] = {
        {{"openai", "work"}, "Credential openai/work already exists; add --overwrite to replace it"},
        {{"openai"}, "Usage: set <type> <name> [options]"},
        {{"--desc", "x", "openai"}, "Usage: set <type> <name> [options]"},
        {{"openai", "new", "--desc"}, "--desc requires an argument"},
        {{"openai", "new", "--type-desc"}, "--type-desc requires an argument"},
        {{"openai", "new", "--attr"}, "--attr requires an argument"},
        {{"openai", "new", "--attr", "=v"}, "--attr must be key=value: =v"},
        {{"openai", "new", "--attr", "novalue"}, "--attr must be key=value: novalue"},
        // A word without a place in the grammar (a mistyped option) and a name the vault
        // would refuse are refused before the existence check and the value.
        {{"openai", "new", "--overwrit"}, "Usage: set <type> <name> [options]"},
        {{"OpenAI", "new"},
         "Invalid credential type \"OpenAI\": only lowercase letters, digits, _ . - are allowed, must start with a "
         "letter or digit, max 64 characters"},
        {{"openai", "new", "--attr", "bad key=v"}, "Invalid attribute name \"bad key\""},
    };
    for (const auto& [words, message] : cases) {
        testing::ScriptedConsole console;
        console.stdin_console = true;
        console.answers = {std::string("x"), std::string("x")};
        EXPECT_EQ(run("set", words, console), message);
        EXPECT_TRUE(console.prompts.empty()) << message;
        EXPECT_EQ(console.stdin_reads, 0) << message;
        EXPECT_EQ(console.out_text, "") << message;
    }
    EXPECT_EQ(audit().size(), lines_before);
    EXPECT_EQ(stored_value("openai", "work"), "first");

    testing::ScriptedConsole overwrite;
    overwrite.stdin_data = std::string("second");
    ASSERT_EQ(run("set", {"openai", "work", "--overwrite"}, overwrite), "");
    EXPECT_EQ(overwrite.out_text, "Overwrote openai/work\n");
    EXPECT_EQ(stored_value("openai", "work"), "second");
}

TEST_F(VaultCommands, ValueRulesOfSet) {
    const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
    std::string too_long;
    for (int i = 0; i < 32769; ++i)
        too_long += astral;
    struct Case {
        std::optional<std::string> input;  // nothing: the read fails
        const char* error;
        const char* stored;
    };
    const Case cases[] = {
        {std::string("abc\r\n\r\n"), "", "abc"},
        {std::string("  a b\r\nc\r\n"), "", "  a b\r\nc"},
        {std::string("\r\n"), "Value must not be empty", nullptr},
        {std::string(""), "Value must not be empty", nullptr},
        {std::string("abc\xFF"), "Value must not be empty", nullptr},
        {std::nullopt, "Failed to read input", nullptr},
        {std::string(65536, 'v'), "", nullptr},
        {too_long, "Value is too long", nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "n" + std::to_string(n++);
        const std::size_t lines_before = audit().size();
        testing::ScriptedConsole console;
        console.stdin_data = c.input;
        EXPECT_EQ(run("set", {"t", name}, console), c.error) << name;
        if (*c.error) {
            EXPECT_EQ(audit().size(), lines_before) << name;
            EXPECT_EQ(stored_value("t", name), "(missing)") << name;
        } else if (c.stored) {
            EXPECT_EQ(stored_value("t", name), c.stored) << name;
        }
    }
    EXPECT_EQ(stored_value("t", "n6"), std::string(65536, 'v'));
}

TEST_F(VaultCommands, ValueTypedTwiceOnAConsole) {
    testing::ScriptedConsole same;
    same.stdin_console = true;
    same.answers = {std::string("s3cret value"), std::string("s3cret value")};
    ASSERT_EQ(run("set", {"openai", "work"}, same), "");
    EXPECT_EQ(same.prompts, (VaultCommandsWords{"Enter the value for openai/work (hidden): ", "Enter it again to confirm: "}));
    EXPECT_EQ(same.stdin_reads, 0);
    EXPECT_EQ(stored_value("openai", "work"), "s3cret value");

    testing::ScriptedConsole differ;
    differ.stdin_console = true;
    differ.answers = {std::string("one"), std::string("one ")};
    EXPECT_EQ(run("set", {"openai", "other"}, differ), "The two entries do not match");

    testing::ScriptedConsole failed;
    failed.stdin_console = true;
    failed.answers = {std::string("one"), std::nullopt};
    EXPECT_EQ(run("set", {"openai", "other"}, failed), "Failed to read input");
    EXPECT_EQ(stored_value("openai", "other"), "(missing)");
}

TEST_F(VaultCommands, SetOptionsReadLeftToRight) {
    auto options = parse_set_options(
        {"-x", "t", "--desc", "a", "--attr", "k=1", "n", "--desc", "b", "--attr", "k==2", "--attr", "e=", "extra",
         "--overwrite", "--type-desc", "--overwrite"});
    ASSERT_TRUE(options.ok());
    EXPECT_EQ(options->positionals, (VaultCommandsWords{"-x", "t", "n", "extra"}));
    EXPECT_EQ(options->description, "b");
    EXPECT_EQ(options->type_description, "--overwrite");
    EXPECT_EQ(options->attributes, (std::map<std::string, std::string>{{"e", ""}, {"k", "=2"}}));
    EXPECT_TRUE(options->overwrite);
}

// The vault's own rule, with its text, before the value is asked for; nothing is recorded
// for a request that never reached the vault.
TEST_F(VaultCommands, ANameTheVaultRefusesIsRefusedBeforeTheValue) {
    testing::ScriptedConsole console;
    console.stdin_data = std::string("value");
    const std::string error = run("set", {"Bad Type", "work"}, console);
    EXPECT_EQ(error, "Invalid credential type \"Bad Type\": only lowercase letters, digits, _ . - are allowed, must "
                     "start with a letter or digit, max 64 characters");
    EXPECT_EQ(console.stdin_reads, 0);
    EXPECT_TRUE(audit().empty());
}

TEST_F(VaultCommands, ListLines) {
    EXPECT_EQ(output("list", {}), "(no credentials)\n");
    vault::CredentialWrite attributed;
    attributed.value = "v";
    attributed.description = "d";
    attributed.attributes = {{"b", "2"}, {"a", "1"}, {"a-b", "2"}};
    store("api", "one", attributed);
    vault::CredentialWrite bare;
    bare.value = "v";
    store("api", "two", bare);
    vault::ProtocolCredentialInput totp;
    totp.type = "mfa";
    totp.name = "github";
    totp.kind = vault::Kind::totp;
    totp.config = base::json::JsonBox(Json{{"digits", 6}});
    totp.secrets.emplace("seed", "JBSWY3DPEHPK3PXP");
    ASSERT_TRUE(vault::add_protocol_credential(vault(), totp).ok());

    EXPECT_EQ(output("list", {}), "api/one\td\ta-b=2 a=1 b=2\napi/two\t\nmfa/github [totp]\t\n");
    EXPECT_EQ(output("list", {"mfa"}), "mfa/github [totp]\t\n");
    EXPECT_EQ(run("list", {"mfa", "ignored"}), "Usage: list [type]");
    EXPECT_EQ(audit().back()["type"], "mfa");

    const std::string error = run("list", {"nosuch"});
    EXPECT_NE(error, "");
    EXPECT_EQ(audit().back()["ok"], false);
    EXPECT_EQ(audit().back()["error"], error);
}

TEST_F(VaultCommands, TextsAnAgentCanSetAreEscapedOnATerminalOnly) {
    testing::ScriptedConsole console;
    console.stdin_data = std::string("v");
    ASSERT_EQ(run("set", {"t", "n", "--desc", "\x1b[2J\n", "--type-desc", "ty\tpe\xC2\x9B", "--attr", "k=a\tb"}, console),
              "");
    EXPECT_EQ(output("list", {}, true), "t/n\t\\u001b[2J\\u000a\tk=a\\u0009b\n");
    EXPECT_EQ(output("list", {}, false), "t/n\t\x1b[2J\n\tk=a\tb\n");
    EXPECT_EQ(output("types", {}, true), "t\t1\tty\\u0009pe\\u009b\n");
    EXPECT_EQ(output("types", {}, false), "t\t1\tty\tpe\xC2\x9B\n");
}

TEST_F(VaultCommands, GetPrintsWhatTheCredentialHolds) {
    vault::CredentialWrite single;
    single.secrets.emplace();
    single.secrets->emplace("token", "tok-1");
    store("s", "single", single);
    vault::CredentialWrite pair;
    pair.secrets.emplace();
    pair.secrets->emplace("user", "u");
    pair.secrets->emplace("token", "t");
    store("s", "pair", pair);
    vault::CredentialWrite nothing;
    nothing.secrets.emplace();
    store("s", "nothing", nothing);
    vault::ProtocolCredentialInput totp;
    totp.type = "mfa";
    totp.name = "github";
    totp.kind = vault::Kind::totp;
    totp.config = base::json::JsonBox(Json{{"digits", 6}, {"algorithm", "SHA1"}});
    totp.secrets.emplace("seed", "JBSWY3DPEHPK3PXP");
    ASSERT_TRUE(vault::add_protocol_credential(vault(), totp).ok());

    EXPECT_EQ(output("get", {"s", "single"}), "tok-1");
    const std::string fields = "{\n  \"fields\": {\n    \"token\": \"t\",\n    \"user\": \"u\"\n  }\n}";
    EXPECT_EQ(output("get", {"s", "pair"}), fields);
    EXPECT_EQ(output("get", {"s", "pair"}, true), fields + "\n");
    EXPECT_EQ(output("get", {"s", "nothing"}), "");
    EXPECT_EQ(output("get", {"s", "nothing"}, true), "\n");
    const std::string protocol =
        "{\n  \"config\": {\n    \"algorithm\": \"SHA1\",\n    \"digits\": 6\n  },\n  \"kind\": \"totp\",\n"
        "  \"secrets\": {\n    \"seed\": \"JBSWY3DPEHPK3PXP\"\n  }\n}\n";
    EXPECT_EQ(output("get", {"mfa", "github"}), protocol);
    EXPECT_EQ(output("get", {"mfa", "github"}, true), protocol);

    const std::size_t lines_before = audit().size();
    EXPECT_EQ(run("get", {"s"}), "Usage: get <type> <name>");
    EXPECT_EQ(audit().size(), lines_before);
    const std::string missing = run("get", {"s", "nosuch"});
    EXPECT_NE(missing, "");
    EXPECT_EQ(audit().back()["op"], "get");
    EXPECT_EQ(audit().back()["ok"], false);
}

TEST_F(VaultCommands, DeleteAndDeleteType) {
    set_piped({"openai", "work"}, "v");
    EXPECT_EQ(run("delete-type", {"openai"}), "Credential type \"openai\" still has 1 credential(s); delete them first");
    auto refused = audit().back();
    EXPECT_EQ(refused["op"], "deleteType");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["type"], "openai");
    EXPECT_FALSE(refused.contains("name"));

    EXPECT_EQ(run("delete", {"openai"}), "Usage: delete <type> <name>");
    EXPECT_EQ(run("delete-type", {}), "Usage: delete-type <type>");
    EXPECT_EQ(output("delete", {"openai", "work"}), "Deleted openai/work\n");
    EXPECT_EQ(audit().back()["op"], "delete");
    EXPECT_EQ(output("delete-type", {"openai"}), "Deleted credential type openai\n");
    EXPECT_EQ(audit().back()["op"], "deleteType");
    EXPECT_EQ(audit().back()["ok"], true);
    EXPECT_EQ(output("types", {}), "(no credential types)\n");
}

TEST_F(VaultCommands, AuditShowsTheLastLinesAndWritesNone) {
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(vault::append_audit_record(vault(), Json{{"op", "line" + std::to_string(i)}}).ok());
    auto count = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    EXPECT_EQ(output("audit", {"0"}), "\n");
    const std::string five = output("audit", {"+5"});
    EXPECT_EQ(count(five), 5);
    EXPECT_NE(five.find("\"line59\""), std::string::npos);
    EXPECT_EQ(five.find("\"line54\""), std::string::npos);
    for (const VaultCommandsWords& words : {VaultCommandsWords{"-5"}, VaultCommandsWords{"abc"}, VaultCommandsWords{}, VaultCommandsWords{"99999999999999999999999"}})
        EXPECT_EQ(count(output("audit", words)), 50);
    EXPECT_EQ(count(output("audit", {"1000"})), 60);
    EXPECT_EQ(audit().size(), 60u);

    ASSERT_TRUE(vault::append_audit_record(vault(), Json{{"op", "x\x7f\xC2\x9B"}}).ok());
    EXPECT_TRUE(output("audit", {"1"}, true).find("x\\u007f\\u009b") != std::string::npos);
    EXPECT_TRUE(output("audit", {"1"}, false).find("x\x7f\xC2\x9B") != std::string::npos);
}

TEST(LineCount, DigitsWithAnOptionalPlus) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"0", 0}, {"+5", 5}, {"007", 7}, {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt}, {"-5", std::nullopt}, {"abc", std::nullopt},
        {"+", std::nullopt}, {"", std::nullopt}, {"++5", std::nullopt}, {" 5", std::nullopt},
        {"5x", std::nullopt}, {"\xD9\xA5", std::nullopt},
    };
    for (const auto& [word, count] : cases)
        EXPECT_EQ(parse_line_count(word), count) << word;
}

TEST_F(VaultCommands, AnUnknownWordOnTheOpenedVault) {
    testing::ScriptedConsole console;
    EXPECT_EQ(run("frobnicate", {}, console), "Unknown command frobnicate\n\n" + print_usage());
    EXPECT_EQ(run("Types", {}), "Unknown command Types\n\n" + print_usage());
    EXPECT_TRUE(audit().empty());
}

TEST(AuditClient, UserFromSudoUser) {
    ::setenv("SUDO_USER", "alice", 1);
    EXPECT_EQ(audit_client_object(false).get(), (Json{{"client", "corsanth-cli"}, {"user", "alice"}}));
    EXPECT_EQ(audit_client_object(true).get(),
              (Json{{"access", "recovery_passphrase_read_only"}, {"client", "corsanth-cli"}, {"user", "alice"}}));
    ::setenv("SUDO_USER", "al\xFFice", 1);
    EXPECT_EQ(audit_client_object(false).get(), (Json{{"client", "corsanth-cli"}, {"user", nullptr}}));
    ::unsetenv("SUDO_USER");
    EXPECT_EQ(audit_client_object(false).get(), (Json{{"client", "corsanth-cli"}, {"user", nullptr}}));
}

}  // namespace
}  // namespace ct::cli
