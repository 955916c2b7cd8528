/*
 * Changes the proxy configuration of stored credentials through confirm_proxy_config_change and
 * checks when the owner is asked, what the question says and what ends up in the vault. Each test
 * stores a credential, sets up the owner's scripted behaviour, runs the change to its end and
 * reads the record back. The fixture's members are the shared state: the confirm hook appends to
 * the list of questions and takes its reply from the script, so the script must be set before the
 * change runs. The list grows across calls within a test unless it is cleared.
 */
#include "ct-proxy/config_change.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-proxy/http_config.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/write_lock.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "proxy_test_support.hpp"
#include "support/json_text.hpp"

namespace ct::proxy {
namespace {

namespace asio = boost::asio;
using base::json::Json;
using ct::test::compact;
using ct::test::parsed;
using vault::HttpConfig;

// GoogleTest builds a new fixture object for each test, so the vault, the questions and the script
// start fresh every time.
class ConfigChange : public ::testing::Test {
  protected:
    // The language is process-wide and outlives the fixture object. It is set before and after
    // each test because some tests switch to Chinese, and TearDown runs even when an assertion has
    // ended the test early.
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::set_language("en"); }

    // Declared before the vault on purpose: members are built in this order and destroyed in
    // reverse, so the directory exists before the vault is made in it and outlasts it.
    vault::testing::TempDir tmp;
    vault::Vault vault = vault::testing::make_unlocked_vault(tmp.path());

    // The scripted owner: what was asked, and the answer.
    std::vector<std::pair<std::string, std::string>> asked;
    bool answer = true;
    std::optional<base::Error> unanswered;  // the owner could not be asked: this error instead
    // Runs after the question is recorded and before the reply is given, which lets a test write
    // to the vault at the moment the owner would be deciding.
    std::function<void()> while_asked;

    // ASSERT needs a function returning void, and on failure it leaves only this helper, not the
    // calling test. The kind is set by a second update directly on the record, and only when one
    // is given.
    void store(std::string_view name, std::optional<HttpConfig> http, std::optional<vault::Kind> kind = std::nullopt) {
        vault::CredentialWrite write;
        write.type = "api";
        write.name = name;
        write.value = "sk-secret-1";
        write.http = std::move(http);
        auto written = vault::set_credential(vault, write);
        ASSERT_TRUE(written.ok()) << written.error().message;
        if (kind) {
            ASSERT_TRUE(vault::update_vault(vault, [&](vault::VaultData& data) -> base::Status {
                            data.credentials["api"][std::string(name)].kind = kind;
                            return {};
                        }).ok());
        }
    }

    // Reads the record from the vault on each call, so a test sees what was really written. It
    // throws because a function with a return value cannot use ASSERT; GoogleTest reports the
    // exception as a failure.
    vault::CredentialRecord stored(std::string_view name) {
        auto found = vault::get_credential(vault, "api", name);
        if (!found.ok())
            throw std::runtime_error(found.error().message);
        return found->record;
    }

    base::Result<Json> change(const ConfigChangeRequest& request) {
        ConfigChangeHooks hooks;
        // A coroutine lambda reaches its captures through the lambda object, so that object must
        // outlive the coroutine. It lives in hooks, a local that stays in scope until run_to_end
        // has returned the finished result.
        hooks.confirm = [this](std::string message, std::string button) -> asio::awaitable<base::Result<bool>> {
            asked.emplace_back(std::move(message), std::move(button));
            if (while_asked)
                while_asked();
            // Checked before the answer, so a set error wins even while the answer is still true.
            if (unanswered)
                co_return *unanswered;
            co_return answer;
        };
        return proxy_test::run_to_end<base::Result<Json>>(
            [&] { return confirm_proxy_config_change(vault, request, hooks); });
    }

    // Names the credential and the purpose but asks for no change; each test adds the members it
    // wants altered.
    static ConfigChangeRequest request(std::string_view name) {
        ConfigChangeRequest r;
        r.type = "api";
        r.name = name;
        r.purpose = "call the API";
        return r;
    }
};

// Always injects one header, so a test that resends the same header changes nothing and one that
// adds to it counts as another injection.
HttpConfig config(std::vector<std::string> hosts, bool proxy_only = false) {
    HttpConfig c;
    c.allowed_hosts = std::move(hosts);
    c.proxy_only = proxy_only;
    c.inject.emplace().headers = vault::TextMap{{"X-Api-Key", "{{value}}"}};
    return c;
}

// A success is printed with its JSON behind "(ok)", so a comparison with an expected error fails
// with the unexpected answer in view.
std::string error_of(const base::Result<Json>& r) { return r.ok() ? "(ok) " + compact(*r) : r.error().message; }

// Removing nothing succeeds with a null configuration and no question. Removing something asks,
// and the record changes only after a yes.
TEST_F(ConfigChange, RemovalAsksOnlyWhenThereIsSomethingToRemove) {
    store("none", std::nullopt);
    ConfigChangeRequest remove = request("none");
    remove.remove = true;
    auto nothing = change(remove);
    ASSERT_TRUE(nothing.ok()) << nothing.error().message;
    EXPECT_EQ(compact(*nothing), R"({"http":null,"name":"none","type":"api"})");
    EXPECT_TRUE(asked.empty());

    store("only", config({"api.example.com"}, true));
    remove.name = "only";
    answer = false;
    EXPECT_EQ(error_of(change(remove)), "The user denied this change");
    EXPECT_TRUE(stored("only").http.has_value()) << "a denial writes nothing";
    answer = true;
    auto removed = change(remove);
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_EQ(compact(*removed), R"({"http":null,"name":"only","type":"api"})");
    EXPECT_FALSE(stored("only").http.has_value());
    // Two questions, because the denied attempt was asked as well; index 1 is the one that was
    // allowed.
    ASSERT_EQ(asked.size(), 2u);
    // The note about the readable secret belongs to this credential because it is proxy only. The
    // one removed further down is not, and its question carries no such note.
    EXPECT_EQ(asked[1].first,
              "An AI session is requesting to remove the proxy configuration of credential api/only (the raw secret "
              "will then be readable).\n\nPurpose: call the API");
    EXPECT_EQ(asked[1].second, "Allow Removal");

    i18n::set_language("zh");
    store("plain", config({"api.example.com"}));
    remove.name = "plain";
    ASSERT_TRUE(change(remove).ok());
    EXPECT_EQ(asked.back().first, "AI 会话请求删除凭证 api/plain 的代理调用配置。\n\n目的：call the API");
    EXPECT_EQ(asked.back().second, "允许删除");
}

// A question is due only when a change lets the credential reach further or exposes it more: a new
// host, proxy only turned off, or another injection. Narrowing it, replacing the test request or
// resending what is stored goes through silently.
TEST_F(ConfigChange, OnlyWideningChangesAsk) {
    struct Case {
        std::string_view label;
        HttpConfig before;
        std::string_view inject, hosts, test;  // JSON texts; empty leaves the member out
        // Leaving this out differs from false: false turns off a stored true and asks, while
        // absent keeps the stored setting.
        std::optional<bool> proxy_only;
        std::string_view message;  // the list lines; empty: no dialog
    };
    HttpConfig with_test = config({"a.example.com"});
    with_test.test = vault::TestRequest{"GET", "https://a.example.com/me", std::nullopt, std::nullopt};
    // The host line names just the addition, d.example.com, and not the three hosts already
    // allowed. The injection line instead describes the whole new rule, so the unchanged X-Api-Key
    // header is listed again.
    const Case cases[] = {
        {"add one host to three", config({"a.example.com", "b.example.com", "c.example.com"}), "",
         R"(["a.example.com","b.example.com","c.example.com","d.example.com"])", "", std::nullopt,
         "• New allowed hosts: d.example.com\n"},
        {"remove hosts", config({"a.example.com", "b.example.com"}), "", R"(["b.example.com"])", "", std::nullopt, ""},
        {"proxy only on", config({"a.example.com"}), "", "", "", true, ""},
        {"change the test", with_test, "", "", R"({"url":"https://a.example.com/other"})", std::nullopt, ""},
        {"resend unchanged", with_test, R"({"headers":{"X-Api-Key":"{{value}}"}})", R"(["a.example.com"])",
         R"({"method":"GET","url":"https://a.example.com/me"})", false, ""},
        {"proxy only off", config({"a.example.com"}, true), "", "", "", false,
         "• Turn off \"proxy only\": the raw secret will then be readable\n"},
        {"another injection", config({"a.example.com"}), R"({"headers":{"X-Api-Key":"{{value}}"},"query":{"key":"{{value}}"},"basic":{"username":"u","password":"{{value}}"}})",
         "", "", std::nullopt, "• Injection: header X-Api-Key, query parameter key, Basic auth\n"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The names follow the table's order from c0, and the checks after the loop rely on that:
        // c5 is the row that turns proxy only off. Inserting a row before it means changing those
        // checks.
        const std::string name = "c" + std::to_string(index++);
        store(name, c.before);
        const std::string set_at = stored(name).updated_at;
        // Without this, a question from an earlier row would make a silent row fail.
        asked.clear();
        ConfigChangeRequest r = request(name);
        if (!c.inject.empty())
            r.inject = parsed(c.inject);
        if (!c.hosts.empty())
            r.allowed_hosts = parsed(c.hosts);
        if (!c.test.empty())
            r.test = parsed(c.test);
        r.proxy_only = c.proxy_only;
        auto changed = change(r);
        ASSERT_TRUE(changed.ok()) << changed.error().message;
        const auto now = stored(name);
        ASSERT_TRUE(now.http.has_value());
        // Not strictly later, since two writes close together can carry the same time text.
        EXPECT_GE(now.updated_at, set_at);
        // Both sides are compared in the form that http_config_value gives, so the answer is held
        // against what was stored and not against what was requested.
        EXPECT_EQ(compact(changed->at("http").at("allowed_hosts")), compact(Json(http_config_value(now.http)).at("allowed_hosts")));
        EXPECT_EQ(changed->at("http").at("proxy_only"), now.http->proxy_only);
        EXPECT_EQ(changed->at("http").at("can_test"), now.http->test.has_value());
        if (c.message.empty()) {
            // The streamed text is evaluated only when the check fails, and then the list is not
            // empty, so front() is never called on an empty list.
            EXPECT_TRUE(asked.empty()) << asked.front().first;
            continue;
        }
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].first, "An AI session is requesting to change the proxy configuration of credential api/" +
                                      name + ":\n\n" + std::string(c.message) + "\nPurpose: call the API");
        EXPECT_EQ(asked[0].second, "Allow");
    }
    // Only proxy_only false: the other members stay as they were.
    EXPECT_EQ(stored("c5").http->allowed_hosts, std::vector<std::string>{"a.example.com"});
    EXPECT_TRUE(stored("c5").http->inject.has_value());
}

// With no earlier configuration, every host and the injection count as new. The hosts are sent as
// b then a and come out sorted, both in the question and in the answer. The purpose of 250
// characters is cut to its first 200 in the dialog.
TEST_F(ConfigChange, ANewConfigurationListsEveryHostAndTheAnswerDescribesIt) {
    store("new", std::nullopt);
    ConfigChangeRequest r = request("new");
    r.purpose = std::string(250, 'p');
    r.inject = parsed(R"({"headers":{"X-Api-Key":"{{value}}"}})");
    r.allowed_hosts = parsed(R"(["b.example.com","a.example.com"])");
    auto changed = change(r);
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    EXPECT_EQ(compact(*changed),
              R"({"http":{"allowed_hosts":["a.example.com","b.example.com"],"can_test":false,"inject":"header X-Api-Key","proxy_only":false},"name":"new","type":"api"})");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "An AI session is requesting to change the proxy configuration of credential api/new:\n\n"
                              "• New allowed hosts: a.example.com, b.example.com\n"
                              "• Injection: header X-Api-Key\n\nPurpose: " +
                                  std::string(200, 'p'));
}

// One request is reused and altered from step to step, so members set earlier, such as the X-Code
// injection, remain in the later calls.
TEST_F(ConfigChange, RefusalsWriteNothing) {
    store("totp", std::nullopt, vault::Kind::totp);
    ConfigChangeRequest r = request("totp");
    r.allowed_hosts = parsed(R"(["a.example.com"])");
    r.inject = parsed(R"({"headers":{"X-Code":"1"}})");
    EXPECT_EQ(error_of(change(r)), "totp credentials do not support proxied calls");
    // The unsupported kind is refused before the dialog, so the owner is not asked about a change
    // that could not be made.
    EXPECT_TRUE(asked.empty());

    r.name = "missing";
    EXPECT_EQ(error_of(change(r)), "Credential \"api/missing\" not found");

    store("key", config({"a.example.com"}));
    r.name = "key";
    r.allowed_hosts = parsed(R"(["a.example.com","b.example.com"])");
    answer = false;
    EXPECT_EQ(error_of(change(r)), "The user denied this change");
    // The whole configuration is compared, which shows that neither the added host nor the new
    // injection was stored.
    EXPECT_EQ(stored("key").http, config({"a.example.com"}));

    // A dialog that could not be shown is not the owner's refusal, and changes nothing either.
    unanswered = base::Error::with_code("owner_dialog_unavailable", "The owner's Corsanth dialog could not be shown");
    EXPECT_EQ(error_of(change(r)), "The owner's Corsanth dialog could not be shown");
    EXPECT_EQ(stored("key").http, config({"a.example.com"}));
    unanswered.reset();

    // A test request that reads a secret field is refused before anything is asked.
    asked.clear();
    r.test = parsed(R"({"url":"https://a.example.com/?k={{value}}"})");
    EXPECT_EQ(error_of(change(r)),
              "A custom test request cannot reference secret field value (authentication is handled by the injection "
              "rule)");
    EXPECT_TRUE(asked.empty());
}

// The owner says yes in both halves, but the configuration was replaced after the question was
// asked. That consent covered a change to the old one, so the call must end with a retry error and
// leave the newer configuration in place.
TEST_F(ConfigChange, AConfigurationStoredWhileTheOwnerDecidesStays) {
    store("key", config({"a.example.com"}));
    const HttpConfig other = config({"z.example.com"});
    // The lambda returns nothing, which ASSERT requires; a failure leaves only the lambda, and the
    // change under test carries on.
    while_asked = [&] {
        ASSERT_TRUE(vault::update_credential_http(vault, "api", "key", [&](const auto&) {
                        return std::optional<HttpConfig>(other);
                    }).ok());
    };
    ConfigChangeRequest r = request("key");
    r.allowed_hosts = parsed(R"(["a.example.com","b.example.com"])");
    EXPECT_EQ(error_of(change(r)), "The configuration was modified during confirmation; please retry");
    EXPECT_EQ(stored("key").http, other);

    // The same rule holds for removal. A second credential is used because the first now holds the
    // other configuration, and the hook is replaced below so that it writes to the new name.
    r.allowed_hosts.reset();
    r.remove = true;
    store("gone", config({"a.example.com"}));
    r.name = "gone";
    while_asked = [&] {
        ASSERT_TRUE(vault::update_credential_http(vault, "api", "gone", [&](const auto&) {
                        return std::optional<HttpConfig>(other);
                    }).ok());
    };
    EXPECT_EQ(error_of(change(r)), "The configuration was modified during confirmation; please retry");
    EXPECT_EQ(stored("gone").http, other);
}

// The order of the parts is fixed, while the separators and labels follow the current language.
// Headers and query parameters are shown by name only, and basic authentication without its user
// name or password.
TEST_F(ConfigChange, DescribeInjectionListsHeadersQueryThenBasic) {
    HttpConfig c = config({"a.example.com"});
    c.inject->query = vault::TextMap{{"key", "{{value}}"}};
    c.inject->basic = vault::BasicAuth{"u", "p"};
    EXPECT_EQ(describe_injection(c), "header X-Api-Key, query parameter key, Basic auth");
    EXPECT_EQ(describe_injection(std::nullopt), "(access token injected automatically)");
    i18n::set_language("zh");
    EXPECT_EQ(describe_injection(c), "请求头 X-Api-Key、查询参数 key、Basic 认证");
    // A configuration without an injection rule reads the same as no configuration at all: both
    // describe the automatic access token.
    c.inject.reset();
    EXPECT_EQ(describe_injection(c), "（自动注入 access token）");
}

}  // namespace
}  // namespace ct::proxy
