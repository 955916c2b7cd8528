// The relay server's deployment files written into a temporary staging folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ct-cli/remote/relay_install.hpp"
#include "ct-i18n/language.hpp"
#include "support/staged_helper.hpp"
#include "support/staged_root.hpp"

namespace ct::cli {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class RelayInstall : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }

    fs::path root() const { return dir_.path() / "stage"; }
    fs::path unit_path() const { return root() / "etc/systemd/system/corsanth-relay-server.service"; }
    fs::path site_path() const { return root() / "etc/nginx/conf.d/corsanth-relay.conf"; }

    Installed install(std::string_view listen, std::string_view data, std::string_view url) {
        auto outcome = write_relay_install(root(), listen, data, url);
        if (auto* error = std::get_if<CliError>(&outcome)) {
            ADD_FAILURE() << error->code << ": " << error->message;
            return {};
        }
        return std::get<Installed>(std::move(outcome));
    }

    test::TempDir dir_{"ct-relayinst"};
};

TEST_F(RelayInstall, TheDefaultsGiveTheTemplatesWithTheRelayHost) {
    const Installed installed = install("127.0.0.1:8787", "/var/lib/corsanth-relay-server", "https://relay.corp.test");
    EXPECT_EQ(installed.service, unit_path());
    EXPECT_EQ(installed.nginx, site_path());
    EXPECT_EQ(installed.listen, "127.0.0.1:8787");
    EXPECT_EQ(installed.data, fs::path("/var/lib/corsanth-relay-server"));
    EXPECT_EQ(installed.public_url, "https://relay.corp.test");
    EXPECT_EQ(installed.cloudflare_steps,
              (std::vector<std::string>{"dns_orange_cloud", "ssl_full_strict_origin_ca", "firewall_cloudflare_only"}));

    const std::string unit = test::read_file(unit_path());
    const auto unit_lines = lines_of(unit);
    ASSERT_EQ(unit_lines.size(), 32U);  // the state line became two
    EXPECT_EQ(unit.back(), '\n');
    EXPECT_EQ(unit_lines[0], "[Unit]");
    EXPECT_EQ(unit_lines[8],
              R"(ExecStart=/usr/local/lib/corsanth/ct-server --listen 127.0.0.1:8787 --data "/var/lib/corsanth-relay-server")");
    EXPECT_EQ(unit_lines[11], "StateDirectory=corsanth-relay-server");
    EXPECT_EQ(unit_lines[12], R"(ReadWritePaths="/var/lib/corsanth-relay-server")");
    EXPECT_EQ(unit_lines[13], "StateDirectoryMode=0700");
    EXPECT_EQ(unit_lines[31], "WantedBy=multi-user.target");

    const std::string site = test::read_file(site_path());
    const auto site_lines = lines_of(site);
    ASSERT_EQ(site_lines.size(), 54U);
    EXPECT_EQ(site.back(), '\n');
    EXPECT_EQ(site_lines[0], "# Install in /etc/nginx/conf.d/corsanth-relay.conf and replace relay.corp.test.");
    EXPECT_EQ(site_lines[31], "    server_name relay.corp.test;");
    EXPECT_EQ(site_lines[33], "    ssl_certificate     /etc/ssl/corsanth-relay/origin.pem;");
    EXPECT_EQ(site_lines[41], "    include /etc/nginx/corsanth-push-private.conf;");
    EXPECT_EQ(site_lines[43], "        proxy_pass http://127.0.0.1:8787;");
    EXPECT_EQ(site.find("relay.example.com"), std::string::npos);

    for (const fs::path& file : {unit_path(), site_path()}) {
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644U) << file;
    }
}

TEST_F(RelayInstall, ThePortAndBracketsStayOutOfTheSiteHost) {
    install("127.0.0.1:8787", "/srv/relay", "https://relay.corp.test:8443/base/");
    EXPECT_EQ(lines_of(test::read_file(site_path()))[31], "    server_name relay.corp.test;");
    install("127.0.0.1:8787", "/srv/relay", "https://[2001:db8::1]:8443");
    EXPECT_EQ(lines_of(test::read_file(site_path()))[31], "    server_name 2001:db8::1;");
}

TEST_F(RelayInstall, TheServerDataFolderIsKeptApartFromTheRelayClients) {
    struct Case {
        const char* data;
        bool accepted;
    };
    for (const Case& c : {Case{"/var/lib/corsanth-relay", false}, Case{"/var/lib/corsanth-relay/x", false},
                          Case{"/var/lib/corsanth-relay/", false}, Case{"/var/lib//corsanth-relay/./x", false},
                          Case{"/var/lib/corsanth-relay-server", true}, Case{"/srv/relay", true},
                          Case{"/var/lib", true}}) {
        SCOPED_TRACE(c.data);
        fs::remove_all(root());
        auto outcome = write_relay_install(root(), "127.0.0.1:8787", c.data, "https://relay.corp.test");
        if (c.accepted) {
            EXPECT_TRUE(std::holds_alternative<Installed>(outcome));
        } else {
            ASSERT_TRUE(std::holds_alternative<CliError>(outcome));
            EXPECT_EQ(std::get<CliError>(outcome).code, "invalid_argument");
            EXPECT_EQ(std::get<CliError>(outcome).message,
                      "The relay server must not share relay-client state; use /var/lib/corsanth-relay-server");
            EXPECT_FALSE(fs::exists(root()));
        }
    }
}

TEST_F(RelayInstall, TheDataFolderIsEscapedForSystemdWithDollarsDoubledOnlyInTheCommand) {
    install("127.0.0.1:8787", R"(/srv/a%b\c"d$e)", "https://relay.corp.test");
    const auto unit_lines = lines_of(test::read_file(unit_path()));
    EXPECT_EQ(unit_lines[8],
              R"(ExecStart=/usr/local/lib/corsanth/ct-server --listen 127.0.0.1:8787 --data "/srv/a%%b\\c\"d$$e")");
    EXPECT_EQ(unit_lines[12], R"(ReadWritePaths="/srv/a%%b\\c\"d$e")");
}

TEST_F(RelayInstall, TheListenAddressGoesIntoTheCommandAndTheProxy) {
    install("0.0.0.0:9000", "/var/lib/corsanth-relay-server", "https://relay.corp.test");
    EXPECT_EQ(lines_of(test::read_file(unit_path()))[8],
              R"(ExecStart=/usr/local/lib/corsanth/ct-server --listen 0.0.0.0:9000 --data "/var/lib/corsanth-relay-server")");
    const std::string site = test::read_file(site_path());
    EXPECT_EQ(lines_of(site)[43], "        proxy_pass http://0.0.0.0:9000;");
    EXPECT_EQ(site.find("8787"), std::string::npos);
}

TEST_F(RelayInstall, RefusalsComeBeforeAnyFile) {
    struct Case {
        const char* data;
        const char* url;
        const char* message;
    };
    for (const Case& c :
         {Case{"/srv/relay", "http://relay.corp.test",
               "The relay URL requires HTTPS without user info, query or fragment; HTTP is allowed only for loopback IPs"},
          Case{"/srv/\xff", "https://relay.corp.test", "--data must be a UTF-8 path"}}) {
        SCOPED_TRACE(c.url);
        auto outcome = write_relay_install(root(), "127.0.0.1:8787", c.data, c.url);
        ASSERT_TRUE(std::holds_alternative<CliError>(outcome));
        EXPECT_EQ(std::get<CliError>(outcome).code, "invalid_argument");
        EXPECT_EQ(std::get<CliError>(outcome).message, c.message);
        EXPECT_FALSE(fs::exists(root()));
    }
}

TEST_F(RelayInstall, AFolderAtTheSiteLeavesTheUnitWritten) {
    fs::create_directories(site_path());
    auto outcome = write_relay_install(root(), "127.0.0.1:8787", "/srv/relay", "https://relay.corp.test");
    ASSERT_TRUE(std::holds_alternative<CliError>(outcome));
    EXPECT_EQ(std::get<CliError>(outcome).code, "unsafe_path");
    EXPECT_TRUE(fs::is_regular_file(unit_path()));
}

TEST_F(RelayInstall, TheDefaultRootIsBesideTheRelayClientConfiguration) {
    EXPECT_EQ(default_relay_install_root("/var/lib/corsanth-relay/relay-client.toml"),
              fs::path("/var/lib/corsanth-relay/relay-install"));
}

}  // namespace
}  // namespace ct::cli
