// credential_set against the scripted helper: the template path's checks and what it stores,
// the plain path with its files and texts, and the owner's dialogs as the tool shows them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/tools/store.hpp"
#include "support/staged_root.hpp"
#include "tool_bench.hpp"

namespace ct::mcp {
namespace {

namespace fs = std::filesystem;
using ct::test::Answered;
using ct::test::answers;
using ct::test::failure;
using ct::test::ready_then_answer;
using ct::test::result;
using ct::test::ToolBench;
using nlohmann::json;

// Stands for the secret in most tests here. The StoreBench destructor searches the answers for
// this exact text, so it must stay distinctive enough not to turn up in an expected message by
// chance.
constexpr std::string_view kStoreTyped = "typed-S3CRET-value";
// Kept as raw JSON text, so a test parses it before wrapping it in result(). It serves both as a
// reply to "set" and as a reply to "httpTest".
const std::string kPendingStore =
    R"({"approval_id":"A","expires_at":4102444800,"relay":"offline","status":"approval_pending"})";

// Shapes the helper's reply to "set". The answer's wording follows this reply and not the
// arguments: created adds the "did not exist and was created" clause, replaced turns "Saved" into
// "Overwrote", and the names shown are the ones given here.
json saved(const std::string& type, const std::string& name, bool created = false, bool replaced = false) {
    return result({{"type", type}, {"name", name}, {"typeCreated", created}, {"replaced", replaced}});
}

// The two flags are positional and easy to swap: secret comes first, then required. Members not
// set here keep their defaults, so a fixture field has no preset value, unlike headerName of the
// built-in header template.
TemplateField field(std::string name, std::string label, bool secret, bool required) {
    TemplateField f;
    f.name = std::move(name);
    f.label = std::move(label);
    f.secret = secret;
    f.required = required;
    return f;
}

// Builds a static template. Leaving out the last two arguments gives one without a verification
// request and without hosts of its own.
CredentialTemplate fixture(std::string id, std::vector<TemplateField> fields, std::optional<InjectRule> inject,
                           std::optional<TestRequest> test = std::nullopt, std::vector<std::string> hosts = {}) {
    CredentialTemplate t;
    t.id = std::move(id);
    // Reads t.id because the parameter id was moved from on the line above. The resulting name is
    // visible in the dialogs, for example "Fixture tenant".
    t.name = "Fixture " + t.id;
    t.source = "test";
    t.kind = "static";
    t.fields = std::move(fields);
    t.inject = std::move(inject);
    t.test = std::move(test);
    t.hosts = std::move(hosts);
    return t;
}

// The placeholder must be the name of one of the template's fields. With "key" the header value
// becomes "Bearer {{key}}".
InjectRule bearer_of(const std::string& placeholder) {
    return InjectRule{{{"Authorization", "Bearer {{" + placeholder + "}}"}}, {}, std::nullopt};
}

// The built-in templates and the fixtures the tests need beside them.
std::vector<CredentialTemplate> test_catalog() {
    // Starting from the built-in list lets the tests use the real bearer and header templates next
    // to the fixtures.
    std::vector<CredentialTemplate> catalog = builtin_templates();
    CredentialTemplate oauth = fixture("oauthy", {}, std::nullopt);
    oauth.kind = "oauth2";
    catalog.push_back(oauth);
    // accountId is required, not secret and has no default, so leaving it out must be reported as
    // a missing field before the host question comes up.
    catalog.push_back(fixture("account",
                              {field("accountId", "Account ID", false, true), field("key", "Key", true, true)},
                              bearer_of("key"), std::nullopt, {"api.example.org"}));
    // Mixes a required plain field, a required secret, an optional secret and optional plain
    // fields. The listed host differs from the one in the test URL, so a test can tell which of
    // the two was used: with sub "Acme" the expected host is acme.example.com.
    catalog.push_back(fixture("tenant",
                              {field("sub", "Subdomain", false, true), field("token", "API token", true, true),
                               field("extra", "Refresh key", true, false), field("port", "Port", false, false),
                               field("tls", "TLS", false, false), field("note", "Note", false, false)},
                              bearer_of("token"), TestRequest{std::nullopt, "https://{{sub}}.example.com/me", {}, {}},
                              {"ignored.example.org"}));
    // The host part of the test URL is the secret itself, so no host can be worked out before the
    // owner has typed it.
    catalog.push_back(fixture("secrethost", {field("token", "Token", true, true)}, bearer_of("token"),
                              TestRequest{std::nullopt, "https://{{token}}.example.com/me", {}, {}},
                              {"api.example.org"}));
    // Differs from tenant in the scheme: the host could be filled in from sub, yet an http URL
    // must not yield one.
    catalog.push_back(fixture("plainhttp",
                              {field("sub", "Subdomain", false, true), field("token", "Token", true, true)},
                              bearer_of("token"), TestRequest{std::nullopt, "http://{{sub}}.example.com/me", {}, {}}));
    // Two required secrets, so a single value argument cannot say which one it fills.
    catalog.push_back(fixture("twosecrets", {field("a", "A", true, true), field("b", "B", true, true)},
                              InjectRule{{{"Authorization", "{{a}}:{{b}}"}}, {}, std::nullopt}));
    // Without an injection rule the template needs no host, so a store succeeds without
    // allowed_hosts.
    catalog.push_back(fixture("noinject", {field("token", "Token", true, true)}, std::nullopt));
    // The host is fixed text, so it can be derived without any field. The secret appears in a
    // header of the test request, where the placeholder must be stored unresolved.
    catalog.push_back(fixture("checked", {field("token", "Token", true, true)}, bearer_of("token"),
                              TestRequest{"GET", "https://api.example.net/me", {{"X-Check", "{{token}}"}}, {}}));
    return catalog;
}

// store_credential over the scripted helper with the test catalogue; the owner's secret
// dialog answers from `typed` in order (nothing once it is used up) and the confirmation
// answers `confirm`, each recording what it showed.
struct StoreBench {
    // scripted maps an operation name to its replies, which are used up in call order, so a test
    // must make its calls in the order in which the replies are listed.
    explicit StoreBench(std::map<std::string, std::vector<json>> scripted, std::string_view lang = "en")
        : bench({ready_then_answer(answers(std::move(scripted)))}) {
        ct::i18n::set_language(lang);
    }
    ~StoreBench() {
        // The language is shared by the whole process. Without this reset a test run in Chinese
        // would change the texts expected by the tests after it.
        ct::i18n::set_language("en");
        // Checks the collected answers once more at the end, including those a test never looked
        // at: a secret, wherever it came from, must not be repeated to the agent.
        for (const Answered& answered : answered_all)
            EXPECT_EQ(answered.text.find(kStoreTyped), std::string::npos) << answered.text;
    }

    // Sends the arguments through text, the parser and read_args before calling store_credential,
    // so the tests cover the argument reader as well. The context and dialogs are locals, which is
    // enough because run_on hands back the finished outcome before this method returns.
    Answered store(const json& arguments) {
        const Json parsed_args = ct::test::parsed(arguments.dump());
        auto args = read_args<SetArgs>(&parsed_args);
        EXPECT_TRUE(args.ok()) << arguments.dump();
        // EXPECT_TRUE records a failure but does not stop the function, so this return keeps the
        // unreadable arguments from being dereferenced below.
        if (!args.ok())
            return {"unreadable", true};
        const ToolContext tool{bench.session, args->purpose, ct::ipc::CredentialHint{args->type, args->name}, nullptr};
        // The label is recorded before the answer is chosen, so a cancelled dialog still counts in
        // prompts.
        const OwnerDialogs dialogs{[this](std::string_view label) -> std::optional<ct::base::SecretString> {
                                       prompts.emplace_back(label);
                                       // An empty queue acts as a cancel. A test that expects no
                                       // dialog can therefore leave typed empty and check prompts.
                                       if (typed.empty())
                                           return std::nullopt;
                                       // Copies the entry before pop_front, which destroys the
                                       // element that front() refers to. An entry holding nullopt
                                       // is a cancel at that exact position, as for the second of
                                       // two secrets.
                                       std::optional<std::string> next = typed.front();
                                       typed.pop_front();
                                       if (!next)
                                           return std::nullopt;
                                       return ct::base::SecretString(*next);
                                   },
                                   [this](std::string_view message, std::string_view label) {
                                       // Joins the message and the button text with a bar, so one
                                       // comparison covers both, as in "This cannot be
                                       // undone.|Delete".
                                       confirms.push_back(std::string(message) + "|" + std::string(label));
                                       // The hook runs before confirm is read. It can therefore
                                       // decide the answer to this very dialog, or change a file
                                       // while the question is still open.
                                       if (on_confirm)
                                           on_confirm();
                                       return confirm;
                                   }};
        const layer::ToolResult outcome = ct::test::run_on(bench.io, store_credential(tool, *args, dialogs, catalog));
        const Json& value = *outcome.value;
        // Reduces the tool result to the text of its first content block and the error flag, the
        // two things the tests compare.
        Answered answered{ct::base::json::to_std(value["content"][0]["text"].get<ct::base::json::String>()),
                          value["isError"].get<bool>()};
        answered_all.push_back(answered);
        return answered;
    }

    // Returns the requests for one operation since the bench was made, not since the last call, so
    // the indexes keep growing within a test: sets[2] is the third save.
    std::vector<json> sent(const std::string& op) { return bench.sent(op); }
    // The operations sent, in order.
    std::vector<std::string> ops() {
        // A recorded request starts with the operation name followed by a space. With no space,
        // find gives npos and substr keeps the whole string.
        std::vector<std::string> out;
        for (const std::string& request : bench.requests())
            out.push_back(request.substr(0, request.find(' ')));
        return out;
    }

    ToolBench bench;
    std::vector<CredentialTemplate> catalog = test_catalog();
    // One entry answers one secret dialog. Assigning a new list drops whatever an earlier step
    // left unused.
    std::deque<std::optional<std::string>> typed;
    std::vector<std::string> prompts;
    // Keeps its value from one dialog to the next, so consent to an import also approves the
    // deletion unless on_confirm changes it in between.
    bool confirm = true;
    std::vector<std::string> confirms;
    // Empty by default, which means no hook. Once set it stays for later calls until the test
    // clears it.
    std::function<void()> on_confirm;
    std::vector<Answered> answered_all;
};

// Takes the arguments by value so that a case from a table is not changed. The same purpose text
// is then expected in the requests to the helper.
json with_purpose(json arguments) {
    arguments["purpose"] = "store it";
    return arguments;
}

TEST(DeriveTypeName, SnakeCaseOfTheTemplateId) {
    // Each capital starts a new word, so "MyAPI" gives my_a_p_i, while a leading underscore is
    // dropped. Dots, hyphens and underscores survive inside a name, but an id with nothing usable
    // left, such as "---" or the empty one, falls back to api_key. Bytes outside ASCII vanish, and
    // 70 characters are cut to 64.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"openai", "openai"},   {"GitHub", "git_hub"}, {"MyAPI", "my_a_p_i"},
        {"---", "api_key"},     {"_Foo", "foo"},       {"\xC3\x9Cmlaut", "mlaut"},
        {"a.b-c_d", "a.b-c_d"}, {"x y", "x_y"},        {std::string(70, 'q'), std::string(64, 'q')},
        {"", "api_key"},
    };
    for (const auto& [id, type] : cases)
        EXPECT_EQ(derive_type_name(id), type) << id;
}

TEST(StoreFromTemplate, TemplateUrlHostAndMissingFields) {
    // The map has no entry for token, and "bad" holds a space, which cannot be part of a host
    // name.
    const std::map<std::string, std::string> values = {{"sub", "Acme"}, {"bad", "a b"}};
    EXPECT_EQ(template_url_host("https://{{sub}}.example.com/me", values), "acme.example.com");
    // Spaces inside the braces are accepted, the port is dropped and the result is in lower case.
    // The unknown {{token}} does no harm here because it stands in the query and not in the host.
    EXPECT_EQ(template_url_host("https://{{ sub }}.Example.COM:8443/x?q={{token}}", values), "acme.example.com");
    // The same unknown placeholder in the host part makes the host undecidable, so there is no
    // result.
    EXPECT_EQ(template_url_host("https://{{token}}.example.com/me", values), std::nullopt);
    EXPECT_EQ(template_url_host("http://{{sub}}.example.com/me", values), std::nullopt);
    EXPECT_EQ(template_url_host("https://{{bad}}.example.com/", values), std::nullopt);
    // An address literal is refused although the URL itself is well formed.
    EXPECT_EQ(template_url_host("https://127.0.0.1/", values), std::nullopt);
    EXPECT_EQ(template_url_host("not a url", values), std::nullopt);

    // One field of each sort: key is required but secret, so it is left to the dialog and must not
    // be reported, and opt may simply be absent.
    const std::vector<TemplateField> fields = {field("accountId", "Account ID", false, true),
                                               field("key", "Key", true, true), field("region", "Region", false, true),
                                               field("opt", "Opt", false, false)};
    EXPECT_EQ(missing_required_fields(fields, {{"region", "eu"}}),
              (std::vector<std::string>{"accountId（Account ID）"}));
    // With nothing given, both plain required fields are listed in template order, each with its
    // label in full-width brackets even in English.
    EXPECT_EQ(missing_required_fields(fields, {}),
              (std::vector<std::string>{"accountId（Account ID）", "region（Region）"}));
}

TEST(StoreFromTemplate, EveryCheckBeforeTheFirstRequestFailsWithItsText) {
    // No replies are scripted, because none of these cases may get as far as a request.
    StoreBench t({});
    const json hosts = json::array({"api.example.com"});
    // The cases pin the texts and also which check wins. The template argument is trimmed and
    // lowercased, so " OAuthY " finds oauthy. An empty allowed_hosts list counts as none given,
    // whereas an empty value is an error and not a request for a dialog. One bad host in a list
    // rejects the call even when the others are fine.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"template", "nope"}, {"name", "x"}}, "Error: Template \"nope\" not found; search with credential_templates"},
        {{{"template", " OAuthY "}, {"name", "x"}},
         "Error: \"oauthy\" is an OAuth2 template; use credential_oauth_login (provider: \"oauthy\")"},
        {{{"template", "header"}, {"name", "x"}, {"fields", {{"other", 1}}}},
         "Error: Template header has no field other (available: headerName, key)"},
        {{{"template", "header"}, {"name", "x"}, {"fields", {{"key", "k"}}}},
         "Error: key is a secret field; it cannot be passed as a parameter - the user will be prompted in a dialog"},
        // Keys are visited in byte order: the first wrong one is reported.
        {{{"template", "header"}, {"name", "x"}, {"fields", {{"zz", 1}, {"key", "k"}}}},
         "Error: key is a secret field; it cannot be passed as a parameter - the user will be prompted in a dialog"},
        {{{"template", "account"}, {"name", "x"}},
         "Error: Missing required fields: accountId（Account ID）; pass them via fields"},
        {{{"template", "header"}, {"name", "x"}, {"secret_fields", {"headerName"}}},
         "Error: headerName is not a secret field of template header"},
        {{{"template", "bearer"}, {"name", "x"}, {"allowed_hosts", {"api.example.com", "bad host"}}},
         "Error: Invalid host bad host"},
        {{{"template", "bearer"}, {"name", "x"}},
         "Error: Cannot determine the API host from the template; specify it with allowed_hosts (e.g. [\"api.example.com\"])"},
        {{{"template", "bearer"}, {"name", "x"}, {"allowed_hosts", json::array()}},
         "Error: Cannot determine the API host from the template; specify it with allowed_hosts (e.g. [\"api.example.com\"])"},
        // A host that depends on a secret is not guessed, and the template's hosts are not read.
        {{{"template", "secrethost"}, {"name", "x"}},
         "Error: Cannot determine the API host from the template; specify it with allowed_hosts (e.g. [\"api.example.com\"])"},
        {{{"template", "plainhttp"}, {"name", "x"}, {"fields", {{"sub", "acme"}}}},
         "Error: Cannot determine the API host from the template; specify it with allowed_hosts (e.g. [\"api.example.com\"])"},
        {{{"template", "bearer"}, {"name", "x"}, {"allowed_hosts", hosts}, {"value", ""}}, "Error: value is empty"},
        {{{"template", "twosecrets"}, {"name", "x"}, {"allowed_hosts", hosts}, {"value", "v"}},
         "Error: Template twosecrets needs 2 secret fields (a, b), so value alone is not enough; omit value and let the "
         "user enter them in dialogs"},
    };
    for (const auto& [arguments, text] : cases) {
        const Answered answered = t.store(with_purpose(arguments));
        EXPECT_TRUE(answered.is_error) << arguments.dump();
        EXPECT_EQ(answered.text, text) << arguments.dump();
    }
    // The bench is shared by the whole table, so a single request or dialog from any case above
    // would show here.
    EXPECT_TRUE(t.ops().empty());
    EXPECT_TRUE(t.prompts.empty());
}

TEST(StoreFromTemplate, ACancelledRequiredPromptStoresNothing) {
    // The replies differ, so the same arguments meet a free name on the first call and a taken one
    // on the second.
    StoreBench t({{"exists", {result(false), result(true)}}});
    const json arguments =
        with_purpose({{"template", "bearer"}, {"name", "demo"}, {"allowed_hosts", {"api.example.com"}}});
    // typed is empty, so the token dialog is cancelled. The token is required, which makes the
    // cancel end the call as an error.
    const Answered cancelled = t.store(arguments);
    EXPECT_TRUE(cancelled.is_error);
    EXPECT_EQ(cancelled.text, "Error: The user cancelled input; nothing was saved.");
    EXPECT_EQ(t.prompts.size(), 1u);
    // An existing credential is refused before any dialog.
    const Answered exists = t.store(arguments);
    EXPECT_EQ(exists.text,
              "Error: Credential \"bearer/demo\" already exists. To replace it, set overwrite=true (the user "
              "will be asked to confirm).");
    // Still one prompt, the one from the first call. The missing "set" in the list below shows
    // that neither call saved anything.
    EXPECT_EQ(t.prompts.size(), 1u);
    EXPECT_EQ(t.ops(), (std::vector<std::string>{"exists", "exists"}));
}

// Two-space indentation matches the JSON part of a template answer. nlohmann::json keeps object
// keys sorted, so the order in which a test writes them does not affect the text.
std::string indented(const json& value) { return value.dump(2); }

TEST(TemplateStorage, BearerStoresTheTypedTokenWithItsProxyConfiguration) {
    StoreBench t({{"exists", {result(false)}}, {"set", {saved("api", "demo")}}});
    t.typed = {std::string(kStoreTyped)};
    // The host is passed with capitals and spaces around it on purpose: the dialog, the stored
    // configuration and the answer must show the cleaned api.example.com.
    const Answered answered = t.store(with_purpose(
        {{"template", "bearer"}, {"type", "api"}, {"name", "demo"}, {"allowed_hosts", {" API.Example.com "}}}));
    EXPECT_FALSE(answered.is_error) << answered.text;
    // The owner must see the field, the credential and the permitted hosts before typing, so the
    // full dialog text is compared.
    EXPECT_EQ(t.prompts,
              (std::vector<std::string>{
                  "Enter the Token for \"Generic Bearer token (Authorization: Bearer <token>)\"\n\nCredential: "
                  "api/demo\nThis credential will only be sent by the proxy to: api.example.com"}));
    const json name = "Generic Bearer token (Authorization: Bearer <token>)";
    // test is null because the bearer template has no verification request. The key is still sent.
    const json http = {{"allowed_hosts", {"api.example.com"}},
                       {"inject", {{"headers", {{"Authorization", "Bearer {{token}}"}}}}},
                       {"proxy_only", false},
                       {"test", nullptr}};
    EXPECT_EQ(t.sent("exists"), (std::vector<json>{{{"type", "api"}, {"name", "demo"}, {"purpose", "store it"}}}));
    // Comparing the whole list proves there was exactly one save and that the request has no extra
    // or missing key. The secret is stored under its field name, and both descriptions fall back
    // to the template's name when the agent gives none.
    EXPECT_EQ(t.sent("set"), (std::vector<json>{{{"type", "api"},
                                                 {"name", "demo"},
                                                 {"secrets", {{"token", kStoreTyped}}},
                                                 {"attributes", json::object()},
                                                 {"http", http},
                                                 {"template", "bearer"},
                                                 {"description", name},
                                                 {"type_description", name},
                                                 {"overwrite", false},
                                                 {"purpose", "store it"}}}));
    const json shown = {
        {"name", "demo"},       {"proxy", {{"allowed_hosts", {"api.example.com"}}, {"proxy_only", false}}},
        {"replaced", false},    {"secret_fields", {"token"}},
        {"template", "bearer"}, {"type", "api"},
        {"typeCreated", false}, {"verify", "Template has no verification request"}};
    EXPECT_EQ(answered.text, "Saved credential \"api/demo\" (template bearer).\n" + indented(shown));
    // The existence check comes before the save, and without a verification request nothing
    // follows it.
    EXPECT_EQ(t.ops(), (std::vector<std::string>{"exists", "set"}));
}

TEST(TemplateStorage, FieldValuesHostsAndSecretsAsStored) {
    // The replies serve six stores in the order a to f. Only c and d use an "httpTest" reply: the
    // first succeeds, the second waits for an approval. Adding or moving a call shifts the replies
    // of those after it.
    StoreBench t({{"exists", std::vector<json>(6, result(false))},
                  {"set",
                   {saved("header", "a"), saved("header", "b"), saved("tenant", "c"), saved("tenant", "d"),
                    saved("noinject", "e"), saved("api", "f", true, true)}},
                  {"httpTest", {result({{"ok", true}, {"status", 200}}), result(json::parse(kPendingStore))}}});
    const json hosts = json::array({"api.example.com", "api.example.com"});

    // A default stays unless the agent overrides it; given hosts keep order and repeats.
    t.typed = {std::string(kStoreTyped), std::string(kStoreTyped)};
    EXPECT_FALSE(t.store(with_purpose({{"template", "header"}, {"name", "a"}, {"allowed_hosts", hosts}})).is_error);
    EXPECT_FALSE(t.store(with_purpose({{"template", "header"},
                                       {"name", "b"},
                                       {"allowed_hosts", hosts},
                                       {"fields", {{"headerName", "X-Token"}}}}))
                     .is_error);
    auto sets = t.sent("set");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0]["type"], "header");
    EXPECT_EQ(sets[0]["attributes"], json({{"headerName", "X-Api-Key"}}));
    // The repeated host is stored twice, since a list from the agent is cleaned entry by entry and
    // not reduced.
    EXPECT_EQ(sets[0]["http"]["allowed_hosts"], hosts);
    EXPECT_EQ(sets[1]["attributes"], json({{"headerName", "X-Token"}}));

    // Values of other JSON types as their compact text; the host from the test URL; the test
    // stored and run; an optional secret cancelled is left out.
    t.typed = {std::string(kStoreTyped), std::nullopt};
    const Answered tenant =
        t.store(with_purpose({{"template", "tenant"},
                              {"name", "c"},
                              {"secret_fields", {"token", "extra"}},
                              {"fields", {{"sub", "Acme"}, {"port", 443}, {"tls", true}, {"note", nullptr}}}}));
    EXPECT_FALSE(tenant.is_error) << tenant.text;
    sets = t.sent("set");
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[2]["type"], "tenant");
    // Attributes are strings, so 443, true and null become "443", "true" and "null". sub keeps its
    // capital here, while the host derived from it is lowercased.
    EXPECT_EQ(sets[2]["attributes"], json({{"note", "null"}, {"port", "443"}, {"sub", "Acme"}, {"tls", "true"}}));
    // The cancelled field is absent altogether, not stored as null or as an empty string.
    EXPECT_EQ(sets[2]["secrets"], json({{"token", kStoreTyped}}));
    // Taken from the test URL with sub filled in. The template's own ignored.example.org must not
    // appear.
    EXPECT_EQ(sets[2]["http"]["allowed_hosts"], json::array({"acme.example.com"}));
    // The URL is stored with its placeholder, not with the value filled in. An unset method is
    // sent as null, while empty headers are left out.
    EXPECT_EQ(sets[2]["http"]["test"], json({{"method", nullptr}, {"url", "https://{{sub}}.example.com/me"}}));
    // One prompt for each of the two header stores and two for tenant, so index 3 is the refresh
    // key.
    ASSERT_EQ(t.prompts.size(), 4u);
    EXPECT_EQ(t.prompts[3],
              "Enter the Refresh key for \"Fixture tenant\"\n\nCredential: tenant/c\nThis credential will "
              "only be sent by the proxy to: acme.example.com");
    EXPECT_EQ(t.sent("httpTest"), (std::vector<json>{{{"type", "tenant"}, {"name", "c"}, {"purpose", "store it"}}}));
    // A template answer is one sentence line followed by JSON, so the text after the first line
    // break can be parsed.
    const std::string verified = tenant.text.substr(tenant.text.find('\n') + 1);
    EXPECT_EQ(json::parse(verified)["verify"], json({{"ok", true}, {"status", 200}}));
    // Lists the secrets that were really stored, not the two that were asked for in secret_fields.
    EXPECT_EQ(json::parse(verified)["secret_fields"], json::array({"token"}));

    // A pending approval of the verification leaves the call a success.
    t.typed = {std::string(kStoreTyped)};
    const Answered pending =
        t.store(with_purpose({{"template", "tenant"}, {"name", "d"}, {"fields", {{"sub", "acme"}}}}));
    // The credential is already saved when the verification runs, so a check that cannot finish
    // yet is reported inside verify and does not make the call an error.
    EXPECT_FALSE(pending.is_error) << pending.text;
    const json pending_verify = json::parse(pending.text.substr(pending.text.find('\n') + 1))["verify"];
    EXPECT_EQ(pending_verify["ok"], false);
    EXPECT_TRUE(pending_verify["error"].get<std::string>().starts_with("[CORSANTH_APPROVAL_RESULT]")) << pending_verify;

    // No injection rule: nothing to proxy, nothing to verify.
    t.typed = {std::string(kStoreTyped)};
    const Answered plain = t.store(with_purpose({{"template", "noinject"}, {"name", "e"}}));
    EXPECT_FALSE(plain.is_error) << plain.text;
    sets = t.sent("set");
    ASSERT_EQ(sets.size(), 5u);
    EXPECT_TRUE(sets[4]["http"].is_null());
    // With no injection rule there are no hosts, so the sentence about where the proxy sends the
    // credential is missing from the dialog.
    EXPECT_EQ(t.prompts.back(), "Enter the Token for \"Fixture noinject\"\n\nCredential: noinject/e");
    const json plain_shown = json::parse(plain.text.substr(plain.text.find('\n') + 1));
    EXPECT_EQ(plain_shown["proxy"], "Not proxyable (template has no injection rule)");
    EXPECT_EQ(plain_shown["verify"], "Template has no verification request");

    // verify false: no request; a new type replacing a credential says both.
    const Answered unverified = t.store(with_purpose({{"template", "checked"},
                                                      {"type", "api"},
                                                      {"name", "f"},
                                                      {"value", std::string(kStoreTyped)},
                                                      {"verify", false},
                                                      {"overwrite", true}}));
    EXPECT_TRUE(
        unverified.text.starts_with("Credential type \"api\" did not exist and was created; Overwrote credential "
                                    "\"api/f\" (template checked).\n"))
        << unverified.text;
    const json unverified_shown = json::parse(unverified.text.substr(unverified.text.find('\n') + 1));
    EXPECT_EQ(unverified_shown["verify"], "Template has no verification request");
    sets = t.sent("set");
    ASSERT_EQ(sets.size(), 6u);
    // The single value argument is placed under the template's one secret field.
    EXPECT_EQ(sets[5]["secrets"], json({{"token", kStoreTyped}}));
    EXPECT_EQ(
        sets[5]["http"]["test"],
        json({{"headers", {{"X-Check", "{{token}}"}}}, {"method", "GET"}, {"url", "https://api.example.net/me"}}));
    // The two checks belong to c and d. The last store passed verify false and must not add a
    // third.
    EXPECT_EQ(t.sent("httpTest").size(), 2u);
    // Adds up as two for header, two for tenant c, one for tenant d and one for noinject.
    EXPECT_EQ(t.prompts.size(), 6u);  // the agent's value needs no dialog
}

TEST(TemplateStorage, ChineseTexts) {
    // One "exists" and one "set" reply are enough, because the three later calls fail on their
    // arguments before any request.
    StoreBench t({{"exists", {result(false)}}, {"set", {saved("api", "demo", true)}}}, "zh");
    t.typed = {std::string(kStoreTyped)};
    const Answered answered = t.store(with_purpose({{"template", "bearer"},
                                                    {"type", "api"},
                                                    {"name", "demo"},
                                                    {"allowed_hosts", {"a.example.com", "b.example.com"}}}));
    // Several hosts are joined with the Chinese enumeration comma, and the brackets and colons
    // change with the language too. Template names and field labels stay as the template has them.
    EXPECT_EQ(t.prompts, (std::vector<std::string>{
                             "请输入「Generic Bearer token (Authorization: Bearer <token>)」的 Token\n\n凭证："
                             "api/demo\n该凭证只会被代理发送到：a.example.com、b.example.com"}));
    EXPECT_TRUE(
        answered.text.starts_with("凭证类型 \"api\" 不存在，已先创建；已保存凭证 \"api/demo\"（模板 bearer）。\n"))
        << answered.text;
    EXPECT_EQ(json::parse(answered.text.substr(answered.text.find('\n') + 1))["verify"], "模板没有验证请求");
    EXPECT_EQ(t.store(with_purpose({{"template", "header"}, {"name", "x"}, {"fields", {{"other", 1}}}})).text,
              "错误：模板 header 没有字段 other（可用：headerName、key）");
    EXPECT_EQ(t.store(with_purpose({{"template", "account"}, {"name", "x"}})).text,
              "错误：缺少必填字段：accountId（Account ID），请通过 fields 传入");
    // A name repeated in secret_fields is counted each time: token and token make two, so a lone
    // value is refused although the template has one secret field.
    EXPECT_EQ(
        t.store(with_purpose(
                    {{"template", "noinject"}, {"name", "x"}, {"value", "v"}, {"secret_fields", {"token", "token"}}}))
            .text,
        "错误：模板 noinject 需要 2 个秘密字段（token、token），不能只用 value；请省略 value 让用户在弹窗中逐个输入");
}

TEST(StoreCredential, ArgumentRulesComeFirstAndAreShownBare) {
    StoreBench t({});
    // These texts carry no "Error: " prefix, unlike the template checks. The order matters as
    // well: the delete_source_file rule is reported first with or without a template, and the path
    // /nonexistent never leads to a file error because the combination of arguments is refused
    // before the file matters.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"template", "bearer"}, {"name", "x"}, {"delete_source_file", true}},
         "delete_source_file can only be used together with value_file."},
        {{{"name", "x"}, {"type", "api"}, {"delete_source_file", true}},
         "delete_source_file can only be used together with value_file."},
        {{{"template", "bearer"}, {"name", "x"}, {"value_file", "/nonexistent"}},
         "With a template, pass non-sensitive fields via fields; secret fields are entered in a dialog, or passed via "
         "value when the user already gave it in the chat (do not pass value_file / attributes)."},
        {{{"template", "bearer"}, {"name", "x"}, {"attributes", {{"a", "b"}}}},
         "With a template, pass non-sensitive fields via fields; secret fields are entered in a dialog, or passed via "
         "value when the user already gave it in the chat (do not pass value_file / attributes)."},
        {{{"name", "x"}, {"value", "v"}}, "Missing type (or use template instead)."},
        {{{"name", "x"}, {"type", "api"}, {"value", "v"}, {"value_file", "/nonexistent"}},
         "Pass either value or value_file, not both."},
    };
    for (const auto& [arguments, text] : cases) {
        const Answered answered = t.store(with_purpose(arguments));
        EXPECT_TRUE(answered.is_error);
        EXPECT_EQ(answered.text, text) << arguments.dump();
    }
    EXPECT_TRUE(t.ops().empty());
}

TEST(StoreCredential, PlainValuesFromTheAgentOrTheOwner) {
    // Six existence checks, one for each plain call, the second of which finds the name taken. The
    // four saves answer x, y, p and q: the refused x and the cancelled z never reach "set".
    StoreBench t({{"exists", {result(false), result(true), result(false), result(false), result(false), result(false)}},
                  {"set",
                   {saved("api", "x"), saved("api", "y", true), result(json::parse(kPendingStore)),
                    failure("[CORSANTH_APPROVAL_RESULT]not json")}}});
    const Answered given =
        t.store(with_purpose({{"type", "api"}, {"name", "x"}, {"value", std::string(kStoreTyped)}, {"overwrite", true}}));
    EXPECT_FALSE(given.is_error) << given.text;
    EXPECT_EQ(given.text, "Saved credential \"api/x\".");
    // The agent asked for overwrite, yet false is sent: the existence check found nothing to
    // replace, so there is nothing to confirm. Options the agent left out travel as null.
    EXPECT_EQ(t.sent("set"), (std::vector<json>{{{"type", "api"},
                                                 {"name", "x"},
                                                 {"value", kStoreTyped},
                                                 {"description", nullptr},
                                                 {"attributes", nullptr},
                                                 {"type_description", nullptr},
                                                 {"overwrite", false},
                                                 {"purpose", "store it"}}}));

    // An existing credential is refused before any dialog.
    const Answered exists = t.store(with_purpose({{"type", "api"}, {"name", "x"}}));
    EXPECT_TRUE(exists.is_error);
    EXPECT_EQ(exists.text,
              "Error: Credential \"api/x\" already exists. To replace it, set overwrite=true (the user will "
              "be asked to confirm).");
    EXPECT_TRUE(t.prompts.empty());

    // The owner types the value: the prompt; a new type comes first in the text.
    t.typed = {std::string(kStoreTyped)};
    // Mixed-case type and name separate three views of the credential: the dialog shows api/y, the
    // request carries the type as given, and the answer repeats the names from the helper's reply.
    const Answered typed = t.store(with_purpose({{"type", "API"},
                                                 {"name", "Y"},
                                                 {"description", "d"},
                                                 {"attributes", {{"k", "v"}}},
                                                 {"type_description", "td"}}));
    EXPECT_EQ(typed.text, "Credential type \"api\" did not exist and was created; Saved credential \"api/y\".");
    EXPECT_EQ(t.prompts,
              (std::vector<std::string>{"Enter the credential value to save:\n\napi/y\n\nNote: once saved, AI "
                                        "sessions that unlock the vault can read it."}));
    const auto sets = t.sent("set");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1]["type"], "API");
    EXPECT_EQ(sets[1]["attributes"], json({{"k", "v"}}));
    EXPECT_EQ(sets[1]["description"], "d");
    EXPECT_EQ(sets[1]["type_description"], "td");

    // The owner cancels: the bare text, nothing stored.
    const Answered cancelled = t.store(with_purpose({{"type", "api"}, {"name", "z"}}));
    EXPECT_TRUE(cancelled.is_error);
    EXPECT_EQ(cancelled.text, "The user cancelled input; nothing was saved.");

    // A pending approval of the save: its rendering; a marker without JSON: an error.
    const Answered pending = t.store(with_purpose({{"type", "api"}, {"name", "p"}, {"value", "v"}}));
    EXPECT_FALSE(pending.is_error) << pending.text;
    // The scripted reply has no wait_tool, so finding it below shows that the pending state was
    // rendered for the agent and not just passed through.
    EXPECT_EQ(json::parse(pending.text)["status"], "approval_pending");
    EXPECT_EQ(json::parse(pending.text)["wait_tool"], "credential_wait_approval");
    // The marker alone does not make a reply a pending approval. Without valid JSON after it the
    // failure is shown as an ordinary error with its text unchanged.
    const Answered broken = t.store(with_purpose({{"type", "api"}, {"name", "q"}, {"value", "v"}}));
    EXPECT_TRUE(broken.is_error);
    EXPECT_EQ(broken.text, "Error: [CORSANTH_APPROVAL_RESULT]not json");
    EXPECT_EQ(t.sent("set").size(), 4u);

    // A template call with a type description takes the template path.
    const Answered templated = t.store(with_purpose({{"template", "nope"}, {"name", "x"}, {"type_description", "td"}}));
    EXPECT_EQ(templated.text, "Error: Template \"nope\" not found; search with credential_templates");
}

TEST(StoreCredential, AgentTextInThePromptIsOneCleanLine) {
    // typed stays empty, so both dialogs are cancelled and no "set" reply is needed. What matters
    // is the text the owner saw.
    StoreBench t({{"exists", {result(false), result(false)}}});
    // LF, ESC and NEL become spaces, the right-to-left override goes.
    const std::string name = "a\nEnter your login password\x1b[2J\xC2\x85z\xE2\x80\xAEq";
    t.store(with_purpose({{"type", "api"}, {"name", name}}));
    // The type and "/n" make 122 characters and the line is cut at 100, so the name no longer
    // appears in the dialog.
    t.store(with_purpose({{"type", std::string(120, 't')}, {"name", "n"}}));
    ASSERT_EQ(t.prompts.size(), 2u);
    EXPECT_EQ(t.prompts[0],
              "Enter the credential value to save:\n\napi/a enter your login password [2j zq\n\nNote: once "
              "saved, AI sessions that unlock the vault can read it.");
    EXPECT_EQ(t.prompts[1], "Enter the credential value to save:\n\n" + std::string(100, 't') +
                                "\n\nNote: once saved, AI sessions that unlock the vault can read it.");
}

TEST(StoreCredential, RegisteredAsCredentialSet) {
    // Uses ToolBench directly and calls the tool by name, so this covers the registration and the
    // handler's own prompt, which the StoreBench tests replace with their dialogs.
    ToolBench bench({ready_then_answer(answers({{"exists", {result(false)}}, {"set", {saved("api", "x")}}}))});
    bench.handler->prompt = [](std::string_view) -> std::optional<ct::base::SecretString> {
        return ct::base::SecretString(kStoreTyped);
    };
    const Answered answered = bench.call("credential_set", R"({"type":"api","name":"x","purpose":"store it"})");
    EXPECT_FALSE(answered.is_error) << answered.text;
    EXPECT_EQ(answered.text, "Saved credential \"api/x\".");
}

// A value file in a fresh HOME: what the texts say and what is removed.
struct SourceFile {
    ct::test::TempHome home;
    // Must be declared after home: members are initialised in declaration order and this path is
    // built from it.
    fs::path file = home.path() / "k";
    SourceFile() { ct::test::write_text(file, std::string(kStoreTyped), 0600); }
};

TEST(StoreCredential, ValueFileTextsAndTheConfirmedDeletion) {
    // Comes before the store calls so that the file exists and "~/k" resolves into the temporary
    // home.
    SourceFile source;
    // Three saves succeed and the fourth waits for approval, matching the four stores below in
    // order.
    StoreBench t({{"exists", std::vector<json>(4, result(false))},
                  {"set", {saved("api", "x"), saved("api", "x"), saved("api", "x"), result(json::parse(kPendingStore))}}});
    const std::string path = source.file.string();
    const Answered kept = t.store(with_purpose({{"type", "api"}, {"name", "x"}, {"value_file", "~/k"}}));
    // The answer gives the full path although the agent wrote "~/k", and it mentions
    // delete_source_file because the file was left in place.
    EXPECT_EQ(kept.text,
              "Saved credential \"api/x\"; Content read from " + path +
                  " (consider deleting the original file if no longer needed; pass delete_source_file: true to "
                  "have me confirm and delete it).");
    EXPECT_EQ(t.sent("set")[0]["value"], kStoreTyped);
    // Reading a file takes the owner's consent even when no deletion was asked for, so one dialog
    // is expected.
    ASSERT_EQ(t.confirms.size(), 1u);
    EXPECT_NE(t.confirms[0].find("Save as credential: api/x|Allow import"), std::string::npos) << t.confirms[0];

    const json deleting =
        with_purpose({{"type", "api"}, {"name", "x"}, {"value_file", path}, {"delete_source_file", true}});
    t.confirm = true;
    int asked = 0;
    // The comparison is evaluated first, then assigned: the first dialog gets 1 == 1 and so true,
    // the second 2 == 1 and so false.
    t.on_confirm = [&] { t.confirm = ++asked == 1; };  // allows the import, declines the deletion
    const Answered declined = t.store(deleting);
    // The save had already succeeded, so a declined deletion changes the sentence but does not
    // turn the call into an error.
    EXPECT_FALSE(declined.is_error);
    EXPECT_EQ(declined.text, "Saved credential \"api/x\"; Content read from " + path +
                                 " (the user declined to delete the original file, or deletion failed; handle it "
                                 "yourself).");
    EXPECT_TRUE(fs::exists(source.file));
    EXPECT_EQ(t.confirms.back(), "An AI agent wants to delete the original file it just imported from:\n\n" + path +
                                     "\n\nThis cannot be undone.|Delete");

    // The hook has to go first. Its counter would stand at 3 on the next dialog and set confirm
    // back to false.
    t.on_confirm = nullptr;
    t.confirm = true;
    const Answered removed = t.store(deleting);
    EXPECT_EQ(removed.text,
              "Saved credential \"api/x\"; Content read from " + path + "; the original file was deleted.");
    EXPECT_FALSE(fs::exists(source.file));

    // A pending save ends the call: no deletion dialog.
    ct::test::write_text(source.file, std::string(kStoreTyped), 0600);
    // Remembers the count so that the check below measures the dialogs of this one call.
    const std::size_t dialogs = t.confirms.size();
    const Answered pending = t.store(deleting);
    EXPECT_EQ(json::parse(pending.text)["status"], "approval_pending");
    EXPECT_EQ(t.confirms.size(), dialogs + 1);  // the import's consent only
    // The credential is not stored yet while the approval is pending, so the file may still be the
    // one copy and has to stay.
    EXPECT_TRUE(fs::exists(source.file));
}

TEST(SourceFileDeletion, TheFileReadIsRemovedOnlyWhileItIsStillThere) {
    SourceFile source;
    const fs::path link = source.home.path() / "notes.txt";
    // The agent names the link while the content comes from the file behind it, so the test can
    // tell which of the two is shown and removed.
    fs::create_symlink(source.file, link);
    StoreBench t({{"exists", {result(false), result(false)}}, {"set", {saved("api", "x"), saved("api", "x")}}});
    const json deleting =
        with_purpose({{"type", "api"}, {"name", "x"}, {"value_file", "~/notes.txt"}, {"delete_source_file", true}});
    const std::string target = source.file.string();

    const Answered removed = t.store(deleting);
    ASSERT_EQ(t.confirms.size(), 2u);
    // The import dialog shows both the given path and the file it leads to, so the owner can see
    // what is really read.
    EXPECT_NE(t.confirms[0].find(link.string() + " \u2192 " + target), std::string::npos) << t.confirms[0];
    // The deletion dialog names the target alone, which is the file that will go.
    EXPECT_EQ(t.confirms[1], "An AI agent wants to delete the original file it just imported from:\n\n" + target +
                                 "\n\nThis cannot be undone.|Delete");
    EXPECT_EQ(removed.text,
              "Saved credential \"api/x\"; Content read from " + target + "; the original file was deleted.");
    EXPECT_FALSE(fs::exists(source.file));
    // is_symlink looks at the link itself. fs::exists would follow it to the deleted target and
    // report false.
    EXPECT_TRUE(fs::is_symlink(link));

    // The file read is replaced before the owner confirms: nothing is removed.
    ct::test::write_text(source.file, std::string(kStoreTyped), 0600);
    int asked = 0;
    t.on_confirm = [&] {
        // The first dialog is the import's consent and must pass untouched so that the original
        // content is read. The swap happens while the second, the deletion, is open.
        if (++asked == 2) {
            // Written beside it first, so that the new file cannot take the old one's inode.
            const fs::path next = source.home.path() / "k.next";
            ct::test::write_text(next, "another file", 0600);
            fs::rename(next, source.file);
        }
    };
    // confirm is still true, so the owner agrees to the deletion. What stops it is that the path
    // now leads to a different file from the one that was read.
    const Answered replaced = t.store(deleting);
    EXPECT_FALSE(replaced.is_error);
    // A deletion that did not happen has the same text whether the owner declined or the file had
    // changed.
    EXPECT_EQ(replaced.text, "Saved credential \"api/x\"; Content read from " + target +
                                 " (the user declined to delete the original file, or deletion failed; handle it "
                                 "yourself).");
    EXPECT_TRUE(fs::exists(source.file));
}

}  // namespace
}  // namespace ct::mcp
