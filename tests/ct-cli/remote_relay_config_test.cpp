// The relay URL rule, the relay-client.toml reader and its writers on files in a temporary
// folder. Refusals use what root meets too: a folder or a link at the target.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ct-cli/remote/relay_config.hpp"
#include "ct-i18n/language.hpp"
#include "support/staged_root.hpp"

namespace ct::cli {
namespace {

namespace fs = std::filesystem;

class RelayConfigCli : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }

    fs::path file() const { return dir_.path() / "relay" / "relay-client.toml"; }
    void write(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string contents() const {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool no_temporary_left() const {
        for (const auto& entry : fs::directory_iterator(file().parent_path()))
            if (entry.path().filename().string().starts_with(".corsanth-write-"))
                return false;
        return true;
    }

    test::TempDir dir_{"ct-relaycfg"};
};

std::string code_of(const std::optional<CliError>& error) { return error ? error->code : "ok"; }

TEST_F(RelayConfigCli, RelayUrls) {
    struct Accepted {
        const char* url;
        const char* scheme;
        const char* host;
        const char* path;
        std::uint16_t port;
    };
    for (const Accepted& a : {Accepted{"https://relay.test", "https", "relay.test", "", 443},
                              Accepted{"https://relay.test:8443/relay/", "https", "relay.test", "relay", 8443},
                              Accepted{"http://127.0.0.1:8787", "http", "127.0.0.1", "", 8787},
                              Accepted{"http://[::1]", "http", "::1", "", 80},
                              Accepted{"https://r.test:+443//a//", "https", "r.test", "/a", 443}}) {
        const auto url = check_relay_url(a.url);
        ASSERT_TRUE(std::holds_alternative<RelayUrl>(url)) << a.url;
        const RelayUrl& got = std::get<RelayUrl>(url);
        EXPECT_EQ(got.scheme, a.scheme);
        EXPECT_EQ(got.host, a.host);
        EXPECT_EQ(got.path, a.path) << a.url;
        EXPECT_EQ(got.port, a.port);
    }
    const std::string long_label(64, 'a');
    for (const std::string& url :
         {std::string("http://localhost"), std::string("http://10.0.0.5"), std::string("https://u@relay.test"),
          std::string("https://relay.test/?x"), std::string("https://relay.test/#x"), std::string("HTTPS://relay.test"),
          std::string("https://relay.test:0"), std::string("https://relay.test:65536"),
          "https://" + long_label + ".test", std::string("https://-relay.test"), std::string("https://relay-.test"),
          std::string("https://relay.test/a/../b"), std::string("https://relay.test/./b"),
          std::string("https://relay.test/a;b"), std::string("https://relay.test/{x}"),
          std::string("https://r\xC3\xA9lay.test"), std::string("https://relay.test "), std::string("https://"),
          std::string("https:///x"), std::string("https://[::1"), std::string("https://[zz]"),
          std::string("https://relay.test:"), std::string("ftp://relay.test"), std::string("https://a..b")}) {
        const auto refused = check_relay_url(url);
        ASSERT_TRUE(std::holds_alternative<CliError>(refused)) << url;
        EXPECT_EQ(std::get<CliError>(refused).code, "invalid_argument");
        EXPECT_EQ(std::get<CliError>(refused).message,
                  "The relay URL requires HTTPS without user info, query or fragment; HTTP is allowed only for "
                  "loopback IPs");
    }
}

TEST_F(RelayConfigCli, Reader) {
    struct Case {
        std::string text;
        const char* outcome;  // "url device account" or an error code
    };
    const Case cases[] = {
        {"relay_url = 'https://relay.test' # the relay\n", "https://relay.test - -"},
        {"# comment\n\n  relay_url = \"https://relay.test\"  \ndevice_id = \"d\\u0041\"\naccount_id='acc'\n",
         "https://relay.test dA acc"},
        {"relay_url = \"https://relay.test\"\r\ndevice_id = \"d\"\r\n", "https://relay.test d -"},
        {"relay_url = 'https://relay.test'\nrelay_url = 'https://relay.test'\n", "invalid_config"},
        {"relay = 'https://relay.test'\n", "invalid_config"},
        {"relay_url = https://relay.test\n", "invalid_config"},
        {"relay_url = 'https://relay.test' trailing\n", "invalid_config"},
        {"relay_url = \"https://relay.test\n", "invalid_config"},
        {"relay_url = ''\n", "invalid_config"},
        {"relay_url = 'https://relay.test'\ndevice_id = \"a\\tb\"\n", "invalid_config"},
        {"relay_url = 'https://relay.test'\naccount_id = '" + std::string(257, 'a') + "'\n", "invalid_config"},
        {"device_id = 'd'\n", "invalid_config"},
        {"relay_url 'https://relay.test'\n", "invalid_config"},
        {"\xEF\xBB\xBFrelay_url = 'https://relay.test'\n", "invalid_config"},
        {"relay_url = 'http://localhost'\n", "invalid_argument"},
        {"relay_url = '\xFF'\n", "local_io_error"},
        {"relay_url = 'https://relay.test'\n#" + std::string(16384, 'x'), "invalid_config"},
    };
    for (const Case& c : cases) {
        write(c.text);
        const auto read = read_relay_client_config(file());
        std::string got;
        if (const auto* error = std::get_if<CliError>(&read)) {
            got = error->code;
        } else {
            const RelayClientConfig& config = std::get<RelayClientConfig>(read);
            got = config.relay_url + " " + config.device_id.value_or("-") + " " + config.account_id.value_or("-");
        }
        EXPECT_EQ(got, c.outcome) << c.text.substr(0, 80);
    }
    fs::remove(file());
    EXPECT_EQ(std::get<CliError>(read_relay_client_config(file())).message,
              "Cannot read or write configuration; check paths and permissions");
}

TEST_F(RelayConfigCli, Writers) {
    EXPECT_EQ(code_of(set_relay_url(file(), "https://relay.test")), "ok");
    EXPECT_EQ(contents(), "relay_url = \"https://relay.test\"\n");
    EXPECT_TRUE(no_temporary_left());

    EXPECT_EQ(code_of(save_relay_binding(file(), {"https://relay.test", "dev-1", "acc-1"})), "ok");
    EXPECT_EQ(contents(), "relay_url = \"https://relay.test\"\ndevice_id = \"dev-1\"\naccount_id = \"acc-1\"\n");
    EXPECT_EQ(code_of(set_relay_url(file(), "https://other.test/r")), "ok");
    EXPECT_EQ(contents(), "relay_url = \"https://other.test/r\"\ndevice_id = \"dev-1\"\naccount_id = \"acc-1\"\n");

    EXPECT_EQ(code_of(save_relay_binding(file(), {"https://relay.test", "", "acc-1"})), "invalid_response");
    EXPECT_EQ(code_of(save_relay_binding(file(), {"https://relay.test", "d\n", "acc-1"})), "invalid_response");
    EXPECT_EQ(code_of(save_relay_binding(file(), {"http://relay.test", "d", "a"})), "invalid_argument");

    const std::string fourth = "relay_url = 'https://relay.test'\nlabel = 'x'\n";
    write(fourth);
    EXPECT_EQ(code_of(save_relay_binding(file(), {"https://relay.test", "dev-1", "acc-1"})), "invalid_config");
    EXPECT_EQ(contents(), fourth);
    EXPECT_EQ(code_of(set_relay_url(file(), "https://relay.test")), "invalid_config");
    EXPECT_EQ(contents(), fourth);

    // A folder or a link at the target.
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_EQ(code_of(set_relay_url(file(), "https://relay.test")), "unsafe_path");
    EXPECT_EQ(code_of(write_config_file(file(), "x")), "unsafe_path");
    fs::remove(file());
    const fs::path elsewhere = dir_.path() / "elsewhere.toml";
    std::ofstream(elsewhere) << "relay_url = 'https://relay.test'\n";
    fs::create_symlink(elsewhere, file());
    EXPECT_EQ(code_of(save_relay_binding(file(), {"https://relay.test", "d", "a"})), "unsafe_path");
    EXPECT_EQ(code_of(write_config_file(file(), "x")), "unsafe_path");
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_TRUE(no_temporary_left());
    fs::remove(file());

    EXPECT_EQ(write_config_file("relay-client.toml", "x")->message,
              "The configuration path has no parent directory");
    // A write that fails after its temporary file was made (a target name longer than a
    // folder entry may be) leaves no temporary file behind.
    const fs::path too_long = file().parent_path() / std::string(300, 'n');
    EXPECT_EQ(code_of(write_config_file(too_long, "x")), "local_io_error");
    EXPECT_TRUE(no_temporary_left());

    // A parent that cannot be made (a file in its way) is an I/O failure.
    std::ofstream(dir_.path() / "blocker") << "x";
    EXPECT_EQ(code_of(write_config_file(dir_.path() / "blocker" / "sub" / "relay-client.toml", "x")), "local_io_error");
}

TEST_F(RelayConfigCli, WrittenFileAccess) {
    EXPECT_EQ(code_of(set_relay_url(file(), "https://relay.test")), "ok");
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    const ::group* relay = ::getgrnam("corsanth-relay");
    if (::geteuid() == 0 && relay) {
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, relay->gr_gid);
        struct stat folder{};
        ASSERT_EQ(::stat(file().parent_path().c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 07777, 0750u);
        EXPECT_EQ(folder.st_gid, relay->gr_gid);
    } else {
        EXPECT_EQ(st.st_mode & 07777, relay ? 0640u : 0600u);
    }

    // Only the file's own folder is the relay's; a missing folder above it is not.
    const fs::path deeper = dir_.path() / "above" / "relay" / "relay-client.toml";
    EXPECT_EQ(code_of(write_config_file(deeper, "relay_url = 'https://relay.test'\n", relay_config_access())), "ok");
    struct stat above{}, own{};
    ASSERT_EQ(::stat(deeper.parent_path().parent_path().c_str(), &above), 0);
    ASSERT_EQ(::stat(deeper.parent_path().c_str(), &own), 0);
    EXPECT_EQ(above.st_mode & 07777, 0755u);
    EXPECT_EQ(own.st_mode & 07777, relay ? 0750u : 0700u);
    if (::geteuid() == 0 && relay) {
        EXPECT_EQ(above.st_gid, 0u);
        EXPECT_EQ(own.st_gid, relay->gr_gid);
    }
}

}  // namespace
}  // namespace ct::cli
