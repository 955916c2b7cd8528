// The gateway tool through the router against a scripted helper, with its script written into
// a temporary HOME and read back through `sh`; the script builder and the provider table.
#include "ct-mcp/tools/gateway.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tool_bench.hpp"

namespace ct::mcp {
namespace {

namespace fs = std::filesystem;
using ct::base::SecretString;
using ct::test::answers;
using ct::test::Answered;
using ct::test::failure;
using ct::test::ready_then_answer;
using ct::test::result;
using ct::test::TempHome;
using ct::test::ToolBench;
using nlohmann::json;

const std::string kToken = "ct_" + std::string(43, 'A').replace(5, 3, "x-_");

json opened(const std::string& template_id, json base_urls) {
    json answer = {{"type", "api"},  {"name", "openai"}, {"base", "http://127.0.0.1:40123"}, {"token", kToken},
                   {"allowed_hosts", {"api.openai.com"}}, {"base_urls", std::move(base_urls)}};
    if (!template_id.empty())
        answer["template"] = template_id;
    return answer;
}
const json kOpenAiUrls = {{"api.openai.com", "http://127.0.0.1:40123/api.openai.com"}};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What `sh -c script` prints.
std::string sh_output(const std::string& script) {
    const std::string command = "sh -c '" + std::regex_replace(script, std::regex("'"), "'\\''") + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "popen failed";
    std::string out;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

std::string gateway_args() { return R"({"purpose":"run the sdk","name":"openai","type":"api"})"; }

std::vector<EnvEntry> entries(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    std::vector<EnvEntry> out;
    for (const auto& [name, value] : pairs)
        out.push_back(EnvEntry{name, SecretString(value)});
    return out;
}

TEST(GatewayTool, WritesThePrivateScriptAndAnswersWithoutTheToken) {
    TempHome home;
    ToolBench bench({ready_then_answer(answers({{"gatewayOpen", {result(opened("openai", kOpenAiUrls))}}}))});
    const Answered answered = bench.call("credential_gateway", gateway_args());
    ASSERT_FALSE(answered.is_error) << answered.text;
    const std::string header = "Gateway opened:\n";
    ASSERT_TRUE(answered.text.starts_with(header)) << answered.text;
    EXPECT_EQ(answered.text.find(kToken), std::string::npos);
    const json shown = json::parse(answered.text.substr(header.size()));
    const fs::path path = shown["env_file"].get<std::string>();
    EXPECT_EQ(shown["base_urls"], kOpenAiUrls);
    EXPECT_EQ(shown["variables"],
              json::parse(R"(["CORSANTH_GATEWAY_URL","CORSANTH_GATEWAY_TOKEN","OPENAI_BASE_URL","OPENAI_API_KEY"])"));
    EXPECT_EQ(shown["usage"], ". '" + path.string() + "'; <command>");
    EXPECT_TRUE(shown["how_to_call"].get<std::string>().starts_with("Call <a base_urls entry>/<API path> and send $CORSANTH_GATEWAY_TOKEN"));
    EXPECT_EQ(shown.size(), 5u);
    // The keys print sorted.
    EXPECT_LT(answered.text.find("\"base_urls\""), answered.text.find("\"env_file\""));
    EXPECT_LT(answered.text.find("\"usage\""), answered.text.find("\"variables\""));

    EXPECT_EQ(path.parent_path(), home.run());
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex(std::to_string(::getpid()) + R"(\.\d+-)" + bench.session->id +
                                            R"(-api-openai-[0-9a-f]{16}\.sh)")))
        << path;
    struct stat file {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    struct stat folder {};
    ASSERT_EQ(::stat(home.run().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(read_file(path), "export CORSANTH_GATEWAY_URL='http://127.0.0.1:40123'\n"
                               "export CORSANTH_GATEWAY_TOKEN='" + kToken + "'\n"
                               "export OPENAI_BASE_URL='http://127.0.0.1:40123/api.openai.com/v1'\n"
                               "export OPENAI_API_KEY='" + kToken + "'\n");
    EXPECT_EQ(sh_output(". '" + path.string() + "'; printf %s \"$OPENAI_API_KEY\""), kToken);
    const std::vector<std::string> sent = bench.requests();
    ASSERT_EQ(sent.size(), 1u);
    const json params = ct::test::without_approval_keys(json::parse(sent[0].substr(sent[0].find(' ') + 1)));
    EXPECT_EQ(params, json::parse(R"({"name":"openai","purpose":"run the sdk","type":"api"})"));
    remove_private_run_files();
    EXPECT_FALSE(fs::exists(path));
}

// The variables each template gives, and the answers that give only the gateway's two.
TEST(GatewayTool, TemplatesChooseTheProviderVariables) {
    const struct {
        std::string template_id;
        json base_urls;
        std::vector<std::string> extra;  // the lines after the two gateway lines
    } cases[] = {
        {"anthropic", {{"api.anthropic.com", "http://127.0.0.1:40123/api.anthropic.com"}},
         {"export ANTHROPIC_BASE_URL='http://127.0.0.1:40123/api.anthropic.com'", "export ANTHROPIC_API_KEY='" + kToken + "'"}},
        {"openrouter", {{"openrouter.ai", "http://127.0.0.1:40123/openrouter.ai"}},
         {"export OPENAI_BASE_URL='http://127.0.0.1:40123/openrouter.ai/api/v1'", "export OPENAI_API_KEY='" + kToken + "'"}},
        {"", kOpenAiUrls, {}},
        {"OpenAI", kOpenAiUrls, {}},
        {"openai", {{"api.example.com", "http://127.0.0.1:40123/api.example.com"}}, {}},
        {"openai", {{"api.openai.com", 5}}, {}},
    };
    TempHome home;
    std::vector<json> scripted;
    for (const auto& c : cases)
        scripted.push_back(result(opened(c.template_id, c.base_urls)));
    // The array form of the same answer, and an approved answer carrying the result.
    scripted.push_back(result(json::array({"api", "openai", "http://127.0.0.1:40123", kToken, nullptr, kOpenAiUrls})));
    scripted.push_back(result({{"status", "ok"}, {"result", opened("", kOpenAiUrls)}}));
    ToolBench bench({ready_then_answer(answers({{"gatewayOpen", scripted}}))});
    const std::string gateway_lines = "export CORSANTH_GATEWAY_URL='http://127.0.0.1:40123'\n"
                                      "export CORSANTH_GATEWAY_TOKEN='" + kToken + "'\n";
    for (std::size_t i = 0; i < std::size(cases) + 2; ++i) {
        const Answered answered = bench.call("credential_gateway", gateway_args());
        ASSERT_FALSE(answered.is_error) << i << ": " << answered.text;
        const json shown = json::parse(answered.text.substr(answered.text.find('\n') + 1));
        std::string expected = gateway_lines;
        if (i < std::size(cases))
            for (const std::string& line : cases[i].extra)
                expected += line + "\n";
        EXPECT_EQ(read_file(shown["env_file"].get<std::string>()), expected) << i;
        EXPECT_EQ(shown["variables"].size(), i < std::size(cases) ? 2 + cases[i].extra.size() : 2u) << i;
    }
}

TEST(GatewayTool, FailuresAreErrorResultsAndLeaveNoFile) {
    TempHome home;
    json no_urls = opened("openai", kOpenAiUrls);
    no_urls.erase("base_urls");
    ToolBench bench({ready_then_answer(answers(
        {{"list", {result(json::array({{{"type", "api"}, {"name", "other"}, {"kind", "static"}}}))}},
         {"gatewayOpen",
          {result(no_urls), result({{"status", "approval_denied"}}), failure("Reusable gateways are unavailable in per_use mode"),
           result(opened("openai", kOpenAiUrls))}}}))});
    const Answered malformed = bench.call("credential_gateway", gateway_args());
    EXPECT_TRUE(malformed.is_error);
    EXPECT_EQ(malformed.text, "Error: malformed response: missing field `base_urls` in struct GatewayOpenResult");
    const Answered denied = bench.call("credential_gateway", gateway_args());
    EXPECT_FALSE(denied.is_error);
    EXPECT_EQ(json::parse(denied.text)["status"], "approval_denied");
    EXPECT_EQ(bench.call("credential_gateway", gateway_args()).text, "Error: Reusable gateways are unavailable in per_use mode");
    EXPECT_EQ(bench.call("credential_gateway", R"({"purpose":"run the sdk","name":"openai"})").text,
              "Error: No static/oauth2/google_service_account/github_app/jwt credential named \"openai\" found");
    // The permission to write run files gone while the session stays unlocked.
    remove_private_run_files();
    const Answered locked = bench.call("credential_gateway", gateway_args());
    EXPECT_TRUE(locked.is_error);
    EXPECT_EQ(locked.text, "Error: Credential session is locked");
    EXPECT_TRUE(!fs::exists(home.run()) || fs::is_empty(home.run()));
}

TEST(GatewayEnvScript, ValuesComeBackThroughShUnchanged) {
    TempHome home;
    allow_private_run_files();
    const std::string odd = "it's \xe2\x80\x99x\xe2\x80\x99 $HOME `id` \\ \"q\"\nnext";
    auto path = write_gateway_env_script("s1", "api", "odd", entries({{"ODD", odd}, {"_2", ""}}));
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(read_file(*path), "export ODD='it'\\''s \xe2\x80\x99x\xe2\x80\x99 $HOME `id` \\ \"q\"\nnext'\nexport _2=''\n");
    EXPECT_EQ(sh_output(". '" + *path + "'; printf %s \"$ODD\""), odd);
    EXPECT_TRUE(fs::path(*path).filename().string().find("-s1-api-odd-") != std::string::npos);

    // A HOME holding an apostrophe: the usage line still sources the file.
    ct::test::TempDir parent("ct-home");
    const fs::path quoted_home = parent.path() / "o'brien";
    fs::create_directory(quoted_home);
    ::setenv("HOME", quoted_home.c_str(), 1);
    ToolBench bench({ready_then_answer(answers({{"gatewayOpen", {result(opened("openai", kOpenAiUrls))}}}))});
    const Answered answered = bench.call("credential_gateway", gateway_args());
    ASSERT_FALSE(answered.is_error) << answered.text;
    const json shown = json::parse(answered.text.substr(answered.text.find('\n') + 1));
    std::string usage = shown["usage"].get<std::string>();
    ASSERT_TRUE(usage.ends_with("; <command>"));
    usage.replace(usage.size() - 9, 9, "printf %s \"$CORSANTH_GATEWAY_URL\"");
    EXPECT_EQ(sh_output(usage), "http://127.0.0.1:40123");
    remove_private_run_files();
}

TEST(GatewayEnvScript, NamesAreCheckedBeforeValuesAndQuotesAreDoubledOnlyForApostrophes) {
    const std::string nul("a\0b", 3);
    for (const char* bad : {"", "1A", "A-B", "A B", "A=B"}) {
        auto built = build_env_script(entries({{"GOOD", nul}, {bad, "v"}}));
        ASSERT_FALSE(built.ok()) << bad;
        EXPECT_EQ(built.error().message, "invalid environment variable name") << bad;
    }
    auto with_nul = build_env_script(entries({{"A", "x"}, {"B", nul}}));
    ASSERT_FALSE(with_nul.ok());
    EXPECT_EQ(with_nul.error().message, "environment variable value contains NUL");
    auto empty = build_env_script({});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->view(), "");
    SecretString quoted;
    sh_quote("a'b''", quoted);
    EXPECT_EQ(quoted.view(), "'a'\\''b'\\'''\\'''");
    // Without permission nothing is written.
    remove_private_run_files();
    auto refused = write_gateway_env_script("s", "t", "n", entries({{"A", "1"}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Credential session is locked");
}

// Each row's host is the one host the built-in catalogue lists for that template.
TEST(GatewayEnvScript, ProviderHostsAreTheCataloguesHosts) {
    std::ifstream in(std::string(CT_SOURCE_DIR) + "/src/ct-protocols/data/catalog.json");
    const json catalogue = json::parse(in);
    std::map<std::string, json> hosts;
    for (const json& entry : catalogue["templates"])
        if (entry.contains("id") && entry.contains("hosts"))
            hosts[entry["id"].get<std::string>()] = entry["hosts"];
    ASSERT_EQ(provider_env_table().size(), 8u);
    const SecretString token("T");
    for (const ProviderEnv& row : provider_env_table()) {
        const std::string id(row.template_id);
        EXPECT_EQ(hosts[id], json::array({std::string(row.host)})) << id;
        const Json urls = ct::test::parsed(R"({")" + std::string(row.host) + R"(":"http://g/h"})");
        const auto vars = provider_env_vars(id, urls, token);
        ASSERT_EQ(vars.size(), 2u) << id;
        EXPECT_EQ(vars[0].name, row.base_url_variable);
        EXPECT_EQ(vars[0].value.view(), "http://g/h" + std::string(row.suffix));
        EXPECT_EQ(vars[1].name, row.key_variable);
        EXPECT_EQ(vars[1].value.view(), "T");
    }
    const std::map<std::string, std::string> expected_suffix = {
        {"openai", "/v1"}, {"anthropic", ""}, {"groq", ""}, {"mistral", ""},
        {"deepseek", ""}, {"together", "/v1"}, {"xai", "/v1"}, {"openrouter", "/api/v1"}};
    for (const ProviderEnv& row : provider_env_table()) {
        EXPECT_EQ(std::string(row.suffix), expected_suffix.at(std::string(row.template_id)));
        const bool own_names = row.template_id == "openai" || row.template_id == "anthropic" ||
                               row.template_id == "groq" || row.template_id == "mistral";
        EXPECT_EQ(row.base_url_variable == "OPENAI_BASE_URL", !own_names || row.template_id == "openai") << row.template_id;
    }
}

}  // namespace
}  // namespace ct::mcp
