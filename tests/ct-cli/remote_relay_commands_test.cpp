// The relay commands through the dispatcher: the configuration in a temporary folder, the
// helper a stand-in, the health check against the in-process test relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ct-cli/remote/relay_config.hpp"
#include "remote_stand_in.hpp"
#include "support/staged_helper.hpp"
#include "support/staged_root.hpp"
#include "support/test_relay.hpp"

namespace ct::cli {
namespace {

namespace fs = std::filesystem;
using testing::EnglishTexts;
using testing::failure;
using testing::ScriptedEnvironment;
using testing::ScriptedHelper;
using testing::success;

const std::string kCode(43, 'A');
const std::string kNewCode = std::string(42, 'Q') + "E";
constexpr char kWarning[] =
    "Warning: the relay control channel accepts only an HTTPS origin on port 443 or a loopback HTTP address\n";

class RelayCommands : public EnglishTexts {
  protected:
    void SetUp() override {
        EnglishTexts::SetUp();
        scripted_.env.relay_config = config();
    }

    fs::path config() const { return dir_.path() / "corsanth-relay" / "relay-client.toml"; }
    void write_config(const std::string& text) {
        fs::create_directories(config().parent_path());
        std::ofstream(config(), std::ios::binary) << text;
    }
    RemoteOutcome<RemoteSuccess> run(const std::vector<std::string>& words) { return scripted_.run(words); }

    test::TempDir dir_{"ct-relaycmd"};
    ScriptedHelper helper_;
    ScriptedEnvironment scripted_{helper_};
};

TEST_F(RelayCommands, InstallWithoutARootWritesUnderTheDefaultRootAndSetsTheRelay) {
    write_config("relay_url = \"https://old.test\"\ndevice_id = \"D1\"\naccount_id = \"A1\"\n");
    const fs::path root = config().parent_path() / "relay-install";
    const fs::path unit = root / "etc/systemd/system/corsanth-relay-server.service";
    const fs::path site = root / "etc/nginx/conf.d/corsanth-relay.conf";
    const auto installed = success<Installed>(run({"relay", "install", "--public-url", "https://relay.corp.test"}));
    EXPECT_EQ(installed.service, unit);
    EXPECT_EQ(installed.nginx, site);
    EXPECT_EQ(installed.listen, "127.0.0.1:8787");
    EXPECT_EQ(installed.data, fs::path("/var/lib/corsanth-relay-server"));
    EXPECT_EQ(test::read_file(config()), "relay_url = \"https://relay.corp.test\"\ndevice_id = \"D1\"\naccount_id = \"A1\"\n");
    EXPECT_EQ(scripted_.console.err_text, "");

    // A second run puts both files back as they were written.
    const std::string unit_text = test::read_file(unit);
    const std::string site_text = test::read_file(site);
    std::ofstream(unit, std::ios::trunc) << "edited";
    std::ofstream(site, std::ios::trunc) << "edited";
    success<Installed>(run({"relay", "install", "--public-url", "https://relay.corp.test"}));
    EXPECT_EQ(test::read_file(unit), unit_text);
    EXPECT_EQ(test::read_file(site), site_text);
    EXPECT_TRUE(helper_.requests().empty());
}

TEST_F(RelayCommands, InstallWritesNothingWhenTheUrlIsRefusedAndKeepsTheFilesWhenTheConfigurationIs) {
    const fs::path root = dir_.path() / "stage";
    EXPECT_EQ(failure(run({"relay", "install", "--root", root.string(), "--public-url", "http://relay.corp.test"})).code,
              "invalid_argument");
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(config()));

    write_config("relay_url = \"https://old.test\"\nsurprise = 1\n");
    EXPECT_EQ(failure(run({"relay", "install", "--root", root.string(), "--public-url", "https://relay.corp.test"})).code,
              "invalid_config");
    EXPECT_TRUE(fs::is_regular_file(root / "etc/nginx/conf.d/corsanth-relay.conf"));
    EXPECT_EQ(test::read_file(config()), "relay_url = \"https://old.test\"\nsurprise = 1\n");
}

TEST_F(RelayCommands, SetUrlKeepsTheUrlAsTypedAndWarnsOffTheControlChannelsOrigins) {
    struct Case {
        const char* url;
        bool warned;
    };
    for (const Case& c : {Case{"https://relay.corp.test", false}, Case{"https://relay.corp.test:443/", false},
                          Case{"http://127.0.0.1:8787", false}, Case{"https://relay.corp.test:8443", true},
                          Case{"https://relay.corp.test/base/", true}, Case{"http://127.0.0.1:8787/x", true}}) {
        SCOPED_TRACE(c.url);
        scripted_.console.err_text.clear();
        const auto result = success<RelaySetUrlResult>(run({"relay", "set-url", c.url}));
        EXPECT_EQ(result.relay_url, c.url);
        EXPECT_EQ(result.config, config());
        EXPECT_EQ(test::read_file(config()), "relay_url = \"" + std::string(c.url) + "\"\n");
        EXPECT_EQ(scripted_.console.err_text, c.warned ? kWarning : "");
    }
    scripted_.console.err_text.clear();
    EXPECT_EQ(failure(run({"relay", "set-url", "http://relay.corp.test"})).code, "invalid_argument");
    EXPECT_EQ(scripted_.console.err_text, "");
    EXPECT_EQ(test::read_file(config()), "relay_url = \"http://127.0.0.1:8787/x\"\n");
}

TEST_F(RelayCommands, StatusAsksTheConfiguredLoopbackRelayDirectly) {
    test::TestRelay relay;
    write_config("relay_url = \"http://127.0.0.1:" + std::to_string(relay.port()) + "\"\n");
    EXPECT_EQ(success<Health>(run({"relay", "status"})).version, test::RelayModel::kHealthVersion);
    ASSERT_EQ(relay.requests().size(), 1U);
    EXPECT_EQ(relay.requests()[0].target, "/v1/health");

    // The option's URL wins over the configuration's; its path goes before the health path.
    test::TestRelay other;
    success<Health>(run({"relay", "status", "--public-url", "http://127.0.0.1:" + std::to_string(other.port())}));
    EXPECT_EQ(other.requests().size(), 1U);
    EXPECT_EQ(relay.requests().size(), 1U);
}

TEST_F(RelayCommands, StatusFailsOnAnUnreadableConfigurationOrARefusedUrl) {
    EXPECT_EQ(failure(run({"relay", "status"})).code, "local_io_error");
    EXPECT_EQ(failure(run({"relay", "status", "--public-url", "http://relay.corp.test"})).code, "invalid_argument");
}

TEST_F(RelayCommands, RecoverTakesOneLineOfStandardInputAndSavesTheCheckedBinding) {
    scripted_.console.stdin_console = false;
    scripted_.console.stdin_data = kCode + "\r\n";
    helper_.result("remote.account.recover",
                   R"({"binding":{"relay_url":"https://relay.corp.test","device_id":"D9","account_id":"acct"},)"
                   R"("recovery_code":")" + kNewCode + R"("})");
    const auto result =
        success<records::AccountRecoverResult>(run({"relay", "recover", "acct", "--public-url", "https://relay.corp.test",
                                                    "--software"}));
    EXPECT_EQ(result.recovery_code.view(), kNewCode);
    EXPECT_EQ(result.binding.device_id, "D9");
    const auto sent = helper_.params_of("remote.account.recover");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(nlohmann::json::parse(sent[0]), (nlohmann::json{{"account_id", "acct"},
                                                              {"recovery_code", kCode},
                                                              {"relay_url", "https://relay.corp.test"},
                                                              {"software", true}}));
    const std::string saved = test::read_file(config());
    EXPECT_EQ(saved, "relay_url = \"https://relay.corp.test\"\ndevice_id = \"D9\"\naccount_id = \"acct\"\n");
    EXPECT_EQ(saved.find(kNewCode), std::string::npos);
    EXPECT_TRUE(scripted_.console.prompts.empty());
}

TEST_F(RelayCommands, RecoverAsksForTheCodeWithoutEchoOnAConsole) {
    write_config("relay_url = \"https://relay.corp.test\"\n");
    scripted_.console.answers.push_back(kCode);
    helper_.result("remote.account.recover",
                   R"({"binding":{"relay_url":"https://relay.corp.test","device_id":"D9","account_id":"acct"},)"
                   R"("recovery_code":")" + kNewCode + R"("})");
    success<records::AccountRecoverResult>(run({"relay", "recover", "acct"}));
    EXPECT_EQ(scripted_.console.prompts, (std::vector<std::string>{"Account recovery code: "}));
    EXPECT_EQ(nlohmann::json::parse(helper_.params_of("remote.account.recover").at(0))["software"], false);

    // A hidden entry that fails sends nothing.
    EXPECT_EQ(failure(run({"relay", "recover", "acct"})).code, "ipc_unavailable");
    EXPECT_EQ(helper_.params_of("remote.account.recover").size(), 1U);
}

TEST_F(RelayCommands, CodesThatAreNot32BytesOfUnpaddedBase64urlAreRefusedUnsent) {
    scripted_.console.stdin_console = false;
    for (const std::string& code : {kCode + "=", std::string(42, 'A'), std::string(44, 'A'), std::string(42, 'A') + "+",
                                    std::string(42, 'A') + "B", std::string()}) {
        SCOPED_TRACE(code);
        scripted_.console.stdin_data = code + "\n";
        const CliError error = failure(run({"relay", "recover", "acct", "--public-url", "https://relay.corp.test"}));
        EXPECT_EQ(error.code, "invalid_argument");
        EXPECT_EQ(error.message, "The recovery code must be a 32-byte base64url value");
    }
    EXPECT_TRUE(helper_.requests().empty());
    EXPECT_FALSE(fs::exists(config()));
}

TEST_F(RelayCommands, ARecoveryAnswerThatDoesNotMatchLeavesTheConfigurationAlone) {
    write_config("relay_url = \"https://relay.corp.test\"\n");
    scripted_.console.stdin_console = false;
    struct Case {
        const char* name;
        std::string binding;
        std::string code;
    };
    for (const Case& c :
         {Case{"another relay by a slash", R"({"relay_url":"https://relay.corp.test/","device_id":"D9","account_id":"acct"})",
               kNewCode},
          Case{"another account", R"({"relay_url":"https://relay.corp.test","device_id":"D9","account_id":"other"})",
               kNewCode},
          Case{"no device", R"({"relay_url":"https://relay.corp.test","device_id":"","account_id":"acct"})", kNewCode},
          Case{"a bad new code", R"({"relay_url":"https://relay.corp.test","device_id":"D9","account_id":"acct"})",
               kNewCode + "="}}) {
        SCOPED_TRACE(c.name);
        scripted_.console.stdin_data = kCode;
        helper_.result("remote.account.recover",
                       R"({"binding":)" + c.binding + R"(,"recovery_code":")" + c.code + R"("})");
        EXPECT_EQ(failure(run({"relay", "recover", "acct"})).code, "invalid_response");
        EXPECT_EQ(test::read_file(config()), "relay_url = \"https://relay.corp.test\"\n");
    }
}

TEST_F(RelayCommands, AnUnreadableConfigurationFailsRecoveryBeforeThePrompt) {
    write_config("relay_url = \"https://relay.corp.test\"\nunknown = 1\n");
    scripted_.console.answers.push_back(kCode);
    EXPECT_EQ(failure(run({"relay", "recover", "acct"})).code, "invalid_config");
    fs::remove(config());
    EXPECT_EQ(failure(run({"relay", "recover", "acct"})).code, "local_io_error");
    EXPECT_TRUE(scripted_.console.prompts.empty());
    EXPECT_TRUE(helper_.requests().empty());
}

TEST_F(RelayCommands, TheHelpersRefusalOfARecoveryIsItsCode) {
    scripted_.console.stdin_console = false;
    scripted_.console.stdin_data = kCode;
    helper_.add("remote.account.recover", testing::helper_refuses("forbidden"));
    const CliError error = failure(run({"relay", "recover", "acct", "--public-url", "https://relay.corp.test"}));
    EXPECT_EQ(error.code, "forbidden");
    EXPECT_EQ(error.message.find("the helper's own words"), std::string::npos);
    EXPECT_FALSE(fs::exists(config()));
}

}  // namespace
}  // namespace ct::cli
