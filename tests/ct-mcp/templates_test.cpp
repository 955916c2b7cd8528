// The template catalogue: its records, the files it is read from (in temporary folders, the
// trust rule itself only as root), the patterns, the search and the full view.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/templates.hpp"
#include "ct-mcp/tools/templates.hpp"
#include "support/staged_root.hpp"
#include "tool_bench.hpp"

namespace ct::mcp {
namespace {

namespace fs = std::filesystem;
using ct::test::compact;
using ct::test::TempDir;
using ct::test::write_text;
using nlohmann::json;

// Stands in for the trust rule and accepts whatever path it is given, so that the tests can use
// files owned by whoever runs them and still go through the rest of the loading.
bool any_path(const fs::path&) { return true; }

// Keeps the catalogue's order and any repeats, so a comparison with this list checks order and
// precedence as well as membership.
std::vector<std::string> ids(const std::vector<CredentialTemplate>& catalog) {
    std::vector<std::string> out;
    for (const auto& entry : catalog)
        out.push_back(entry.id);
    return out;
}

// A catalogue document around the given template texts.
std::string doc(const std::string& templates) { return R"({"templates":[)" + templates + "]}"; }

// The id also serves as the name, with " API" after it, which decides the sort order in the search
// tests. `extra` is pasted in after the fields array, so it has to begin with a comma. Nothing is
// escaped: a raw byte such as \xFF in the id reaches the reader as it is.
std::string entry(const std::string& id, const std::string& extra = "", const std::string& source = "catalog") {
    return R"({"id":")" + id + R"(","name":")" + id + R"( API","source":")" + source +
           R"(","kind":"static","fields":[{"name":"apiKey","label":"API Key","secret":true}])" + extra + "}";
}

// Unwraps two layers: the result's value is dereferenced, so it must be present, and the text of
// the first content item is handed back unparsed.
std::string templates_text_of(const layer::ToolResult& result) {
    return json::parse(compact(*result.value))["content"][0]["text"].get<std::string>();
}
// A result without an isError member makes get<bool> throw, which fails the test instead of
// passing for a success.
bool templates_error_of(const layer::ToolResult& result) { return json::parse(compact(*result.value))["isError"].get<bool>(); }

// --- Records.

TEST(TemplateRecords, WithoutAFolderTheCatalogueIsTheFourBuiltIns) {
    // A folder that does not exist is no error. With a trust rule that accepts everything, the
    // records found here can come from nowhere but the code itself.
    const auto catalog = build_template_catalog("/nonexistent/templates", any_path);
    // This must stop the test on failure, because the loop below uses the catalogue's size to
    // index the three lists of four expected values.
    ASSERT_EQ(ids(catalog), (std::vector<std::string>{"bearer", "header", "query", "basic"}));
    const std::vector<std::string> names = {
        "Generic Bearer token (Authorization: Bearer <token>)",
        "Generic header auth (custom header name, e.g. X-Api-Key)",
        "Generic query parameter auth (e.g. ?api_key=...)",
        "Generic HTTP Basic auth (username + password)"};
    // Compared as parsed JSON, so the key order in these texts does not matter, but the set of
    // keys does: "default" appears just on the two fields that have a preset name and is not
    // written as null on the others.
    const std::vector<std::string> fields = {
        R"([{"label":"Token","name":"token","required":true,"secret":true}])",
        R"([{"default":"X-Api-Key","label":"Header name","name":"headerName","required":true,"secret":false},{"label":"Key","name":"key","required":true,"secret":true}])",
        R"([{"default":"api_key","label":"Parameter name","name":"paramName","required":true,"secret":false},{"label":"Key","name":"key","required":true,"secret":true}])",
        R"([{"label":"Username","name":"user","required":true,"secret":false},{"label":"Password","name":"password","required":true,"secret":true}])"};
    // A rule writes only the parts it has. Bearer, for instance, gives "headers" with no "query"
    // or "basic" beside it, where a null would break the comparison.
    const std::vector<std::string> injects = {
        R"({"headers":{"Authorization":"Bearer {{token}}"}})", R"({"headers":{"{{headerName}}":"{{key}}"}})",
        R"({"query":{"{{paramName}}":"{{key}}"}})", R"({"basic":{"password":"{{password}}","username":"{{user}}"}})"};
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const CredentialTemplate& t = catalog[i];
        EXPECT_EQ(t.name, names[i]);
        EXPECT_EQ(t.source, "builtin");
        EXPECT_EQ(t.kind, "static");
        EXPECT_TRUE(t.hosts.empty());
        EXPECT_FALSE(t.docs || t.test || t.oauth2 || t.client_timeout_hint_s) << t.id;
        json written = json::array();
        for (const auto& f : t.fields)
            written.push_back(json::parse(compact(template_field_json(f))));
        EXPECT_EQ(written, json::parse(fields[i])) << t.id;
        ASSERT_TRUE(t.inject);
        EXPECT_EQ(json::parse(compact(inject_rule_json(*t.inject))), json::parse(injects[i])) << t.id;
    }
}

// For optional members an explicit null reads the same as a missing key, while an empty object
// makes a present record with nothing in it: "inject":{} is written back as {}, and "inject":null
// leaves no rule at all.
TEST(TemplateRecords, AbsentAndNullAreKeptApartFromEmpty) {
    // The unknown member "extra" is there to show that it does not stop the record from being
    // read.
    const auto read = parse_catalog(doc(entry(
        "svc", R"(,"docs":null,"inject":{},"test":{"url":"https://a.example.com/{{apiKey}}"},"oauth2":null,)"
               R"("client_timeout_hint_s":null,"extra":{"x":1})")));
    ASSERT_TRUE(read);
    const CredentialTemplate& t = read->templates.at(0);
    EXPECT_FALSE(t.docs);
    ASSERT_TRUE(t.inject);  // present, though empty
    EXPECT_EQ(compact(inject_rule_json(*t.inject)), "{}");
    ASSERT_TRUE(t.test);
    // The exact text is compared here, so this also fixes that a test request without a method is
    // written with "method":null and not with the key left out.
    EXPECT_EQ(compact(test_request_json(*t.test)), R"({"method":null,"url":"https://a.example.com/{{apiKey}}"})");
    EXPECT_FALSE(t.oauth2);
    EXPECT_FALSE(t.client_timeout_hint_s);
    const auto without = parse_catalog(doc(entry("svc", R"(,"inject":null,"test":null)")));
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->templates[0].inject);
    EXPECT_FALSE(without->templates[0].test);
    // token_auth_method is not given here and has to come back as null, next to the members that
    // were given.
    const auto oauth = parse_catalog(doc(entry(
        "g", R"(,"oauth2":{"authorization_url":"https://a","token_url":"https://t","scopes":["s"],"extra_auth_params":{"p":"1"}})")));
    ASSERT_TRUE(oauth);
    EXPECT_EQ(json::parse(compact(oauth_template_json(*oauth->templates[0].oauth2))),
              json::parse(R"({"authorization_url":"https://a","token_url":"https://t","scopes":["s"],)"
                          R"("extra_auth_params":{"p":"1"},"token_auth_method":null})"));
}

// --- Files.

struct Folder {
    // Mode 0755 here and 0644 for the files leave write access to the owner alone. The root part
    // of the trust test depends on that starting point, since it loosens one mode at a time.
    TempDir dir{"ct-templates", 0755};
    void put(const std::string& name, const std::string& content) { write_text(dir.path() / name, content, 0644); }
    // Builds the catalogue at the time of the call, so files must be put in place first.
    std::vector<CredentialTemplate> catalog() const { return build_template_catalog(dir.path(), any_path); }
};

// The second file is the same valid one in each case, so "slack" in the result proves that a
// refused neighbour does not affect it. A refused file also loses its good records: in the case of
// the field without a label, "github" is valid but goes together with "b".
TEST(TemplateFiles, EachFileContributesAllOrNothing) {
    const std::string good_n8n = doc(entry("slack", "", "n8n"));
    // "github" in the expected ids means that catalog.json was taken, its absence that it was
    // refused as a whole. The first case drops a single record: "Bearer" equals a built-in id when
    // case is ignored, so it is left out while "github" from the same file stays.
    const struct {
        const char* what;
        std::string catalog;
        std::vector<std::string> ids;  // after the four built-ins
    } cases[] = {
        {"a built-in id in other case", doc(entry("Bearer") + "," + entry("github")), {"github", "slack"}},
        {"extra top-level keys", R"({"source":"x","license":"CC0","note":"n","templates":[)" + entry("github") + "]}",
         {"github", "slack"}},
        {"a field without label",
         doc(entry("github") + R"(,{"id":"b","name":"b","source":"catalog","kind":"static","fields":[{"name":"k"}]})"),
         {"slack"}},
        {"a byte-order mark", "\xEF\xBB\xBF" + doc(entry("github")), {"slack"}},
        {"text after the document", doc(entry("github")) + " x", {"slack"}},
        {"white space after the document", doc(entry("github")) + " \n\t", {"github", "slack"}},
        {"a key twice", doc(entry("github", R"(,"docs":"a","docs":"b")")), {"slack"}},
        {"a key twice in an unknown member", doc(entry("github", R"(,"x":{"a":1,"a":2})")), {"slack"}},
        {"hosts null", doc(entry("github", R"(,"hosts":null)")), {"slack"}},
        {"secret null", doc(R"({"id":"g","name":"g","source":"c","kind":"static","fields":[{"name":"k","label":"K","secret":null}]})"),
         {"slack"}},
        {"a negative hint", doc(entry("github", R"(,"client_timeout_hint_s":-1)")), {"slack"}},
        {"no templates", R"({"source":"x"})", {"slack"}},
        {"a record as an array", doc(R"(["g","g","c",null,"static",[]])"), {"slack"}},
        {"not UTF-8", doc(entry("git\xFFhub")), {"slack"}},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps the files of one case from reaching the next.
        Folder folder;
        folder.put("catalog.json", c.catalog);
        folder.put("n8n-catalog.json", good_n8n);
        // The expected order is built-ins, then catalog.json, then n8n-catalog.json.
        std::vector<std::string> want = {"bearer", "header", "query", "basic"};
        want.insert(want.end(), c.ids.begin(), c.ids.end());
        EXPECT_EQ(ids(folder.catalog()), want) << c.what;
    }
}

// Ids are compared without regard to case across the files, and the earlier record stays: "github"
// and "OpenAI" from the second file give way to "GitHub" and "openai" from the first, which leaves
// 4 + 4 records.
TEST(TemplateFiles, TheBundledCatalogueWinsAndHintsGoByExactId) {
    Folder folder;
    folder.put("catalog.json", doc(entry("openai") + "," + entry("OpenAI2") + "," +
                                   entry("anthropic", R"(,"client_timeout_hint_s":30)") + "," + entry("GitHub")));
    folder.put("n8n-catalog.json", doc(entry("github", "", "n8n") + "," + entry("OpenAI", "", "n8n")));
    const auto catalog = folder.catalog();
    ASSERT_EQ(ids(catalog),
              (std::vector<std::string>{"bearer", "header", "query", "basic", "openai", "OpenAI2", "anthropic", "GitHub"}));
    // The file gives no hint for "openai", so the 600 is filled in while loading, by id.
    EXPECT_EQ(catalog[4].client_timeout_hint_s, 600u);
    // "OpenAI2" gets none: neither a shared beginning nor a different case is enough.
    EXPECT_FALSE(catalog[5].client_timeout_hint_s);
    // A hint that stands in the file is kept as given.
    EXPECT_EQ(catalog[6].client_timeout_hint_s, 30u);
    EXPECT_EQ(catalog[7].source, "catalog");

    // Without an "openai" in catalog.json the n8n record "OpenAI" survives, which makes it
    // possible to see that the filled-in hint needs the exact spelling.
    Folder cased;
    cased.put("n8n-catalog.json", doc(entry("OpenAI", "", "n8n")));
    const auto read = cased.catalog();
    ASSERT_EQ(read.size(), 5u);
    EXPECT_FALSE(read[4].client_timeout_hint_s);  // "OpenAI" is not the id "openai"
}

TEST(TemplateFiles, UntrustedOrLinkedFilesContributeNothing) {
    Folder folder;
    // One plain file is the baseline: 4 built-ins and "slack" make 5, so a followed link would
    // show up as a sixth record.
    folder.put("n8n-catalog.json", doc(entry("slack", "", "n8n")));
    write_text(folder.dir.path() / "real.json", doc(entry("github")), 0644);
    fs::create_symlink(folder.dir.path() / "real.json", folder.dir.path() / "catalog.json");
    EXPECT_EQ(folder.catalog().size(), 5u);  // the link is not followed, even when trusted
    // The built-ins are not subject to the trust rule, so a rule that refuses everything still
    // leaves those four.
    EXPECT_EQ(build_template_catalog(folder.dir.path(), [](const fs::path&) { return false; }).size(), 4u);

    // GTEST_SKIP returns from the test, so what stands above is checked for every user. The rest
    // needs root, both to own the files and to give one away with chown.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the trust rule itself needs root-owned files";
    // The link is replaced by a regular file, so that from here on just owner and mode decide.
    fs::remove(folder.dir.path() / "catalog.json");
    folder.put("catalog.json", doc(entry("github")));
    // Leaving out the second argument brings in the real rule. All is in order at this point, so
    // the count is 4 + "github" + "slack" = 6, and each step below changes one thing and then puts
    // it back.
    EXPECT_EQ(build_template_catalog(folder.dir.path()).size(), 6u);
    ::chmod((folder.dir.path() / "catalog.json").c_str(), 0664);
    // Group write access on catalog.json costs that file alone; "slack" is still read.
    EXPECT_EQ(build_template_catalog(folder.dir.path()).size(), 5u);
    ::chmod((folder.dir.path() / "catalog.json").c_str(), 0644);
    // The mode is back at 0644 by now, so the foreign owner is the sole reason for the next count.
    // A failed chown has to end the test, as the counts after it would mean nothing.
    ASSERT_EQ(::chown((folder.dir.path() / "catalog.json").c_str(), 65534, 65534), 0);
    EXPECT_EQ(build_template_catalog(folder.dir.path()).size(), 5u);
    ASSERT_EQ(::chown((folder.dir.path() / "catalog.json").c_str(), 0, 0), 0);
    ::chmod(folder.dir.path().c_str(), 0775);
    // A group-writable folder takes away both files, although each of them is in order again by
    // itself.
    EXPECT_EQ(build_template_catalog(folder.dir.path()).size(), 4u);
}

// --- Patterns and look-up.

TEST(TemplatePatterns, LookUpPlaceholdersAndHostNames) {
    Folder folder;
    folder.put("catalog.json", doc(entry("openai") + "," +
                                   entry("google", R"(,"oauth2":{"authorization_url":"a","token_url":"t"})")));
    const auto catalog = folder.catalog();
    // The id asked for is trimmed and compared without regard to case. The check for null guards
    // the dereference on the next line.
    ASSERT_NE(find_template(catalog, " OpenAI "), nullptr);
    EXPECT_EQ(find_template(catalog, " OpenAI ")->id, "openai");
    // Trimming covers Unicode white space as well: U+3000 is the ideographic space, which an
    // ASCII-only trim would leave in place.
    EXPECT_EQ(find_template(catalog, "\u3000 Google\n")->id, "google");
    // A blank id matches nothing, and part of an id is not enough: "open" does not find "openai"
    // here, though the search does.
    EXPECT_EQ(find_template(catalog, "  "), nullptr);
    EXPECT_EQ(find_template(catalog, "open"), nullptr);

    // Names come out in order of first appearance and once each, with inner blanks removed and
    // absent texts passed over: "{{ token }}" and "{{token}}" together yield one "token", and
    // "Key_2" follows.
    EXPECT_EQ(template_placeholders({"{{ token }}", std::nullopt, "{{token}}{{Key_2}}"}),
              (std::vector<std::string>{"token", "Key_2"}));
    // A hyphen is not part of a name, single braces do not mark a placeholder, and an empty pair
    // has no name to give.
    EXPECT_EQ(template_placeholders({"{{a-b}}", "{a}", "{{}}"}), std::vector<std::string>{});
    EXPECT_EQ(template_placeholders({"Bearer {{\u3000token\u00A0}}"}), std::vector<std::string>{"token"});

    // Accepted are lower-case names of several labels, digits included, with an optional "*." in
    // front.
    for (const char* host : {"api.example.com", "a.b.example.com", "*.example.com", "x1.io"})
        EXPECT_TRUE(is_template_host_name(host)) << host;
    // Among the refused are a single label, capitals, an IPv4 address, a port, and a hyphen at
    // either end of a label. The name with "\n" at its end guards against a pattern whose end
    // anchor would also match before a last line feed.
    for (const char* host : {"localhost", "Api.example.com", "1.2.3.4", "-a.example.com", "api.example.com:443",
                             "api.example.com\n", "", "*.com.", "a-.example.com"})
        EXPECT_FALSE(is_template_host_name(host)) << host;
}

// --- Search and detail, over built-ins, "catalog" entries and "n8n" entries.

std::vector<CredentialTemplate> templates_fixture() {
    Folder folder;
    // The records are deliberately not in alphabetical order here, so a sorted search result
    // cannot come from the file order. "google" is the one record of kind "oauth2".
    folder.put("catalog.json",
               doc(entry("openai", R"(,"hosts":["api.openai.com"],"test":{"method":"GET","url":"https://api.openai.com/v1/models"})") +
                   "," + entry("zeta") + "," + entry("acme") + "," +
                   R"({"id":"google","name":"Google","source":"catalog","kind":"oauth2","docs":"https://d","fields":[)"
                   R"({"name":"client_id","label":"Client ID","required":true,"description":"from the console",)"
                   R"("options":["a","b"],"default":7}],"oauth2":{"authorization_url":"https://a","token_url":"https://t"}})"));
    std::string n8n;
    // Thirty fillers, n100 to n129. With the four built-ins, four catalogue records and the two
    // added below this makes 40, twice the tool's default limit of 20.
    for (int i = 0; i < 30; ++i)
        n8n.append(i ? "," : "").append(entry(std::string("n").append(std::to_string(100 + i)), "", "n8n"));
    // In these two ids "openai" stands at the start and in the middle, which lets the search test
    // tell the two kinds of match apart.
    n8n.append(",").append(entry("openaiproxy", "", "n8n")).append(",").append(entry("myopenai", "", "n8n"));
    folder.put("n8n-catalog.json", doc(n8n));
    return folder.catalog();
}

// Follows the pointers of a search result, so the catalogue that was searched must still be alive.
std::vector<std::string> found_ids(const std::vector<const CredentialTemplate*>& found) {
    std::vector<std::string> out;
    for (const auto* t : found)
        out.push_back(t->id);
    return out;
}

TEST(TemplateSearch, OrderScoresFiltersAndLimits) {
    const auto catalog = templates_fixture();
    // A limit of 100 is above the 40 records, so nothing is cut off. The size check also protects
    // the slice of eight below.
    const auto all = search_templates(catalog, std::nullopt, std::nullopt, 100);
    ASSERT_EQ(all.size(), catalog.size());
    // Built-ins come first, then "catalog", then "n8n", each group sorted by name in byte order,
    // where capitals precede small letters. That is why "Generic HTTP Basic..." stands before
    // "Generic header..." and "Google" before "acme API".
    EXPECT_EQ(found_ids({all.begin(), all.begin() + 8}),
              (std::vector<std::string>{"bearer", "basic", "header", "query", "google", "acme", "openai", "zeta"}));
    EXPECT_EQ(all[8]->id, "myopenai");  // the rest by name: "myopenai API" < "n100 API"
    // An exact id ranks first, then an id that begins with the query, then one that contains it.
    // By name alone "myopenai" would come before "openaiproxy", so the score outweighs the name.
    EXPECT_EQ(found_ids(search_templates(catalog, std::string(" OpenAI "), std::nullopt, 20)),
              (std::vector<std::string>{"openai", "openaiproxy", "myopenai"}));
    EXPECT_EQ(found_ids(search_templates(catalog, std::string("open"), std::nullopt, 20)),
              (std::vector<std::string>{"openai", "openaiproxy", "myopenai"}));
    // The name is searched too, without regard to case; no id contains this text.
    EXPECT_EQ(found_ids(search_templates(catalog, std::string("GENERIC HTTP"), std::nullopt, 20)),
              std::vector<std::string>{"basic"});
    // Kind, hosts and source are not searched, although each of these words occurs in such a
    // member of some record.
    for (const char* only_elsewhere : {"static", "api.openai.com", "n8n", "builtin"})
        EXPECT_TRUE(search_templates(catalog, std::string(only_elsewhere), std::nullopt, 20).empty()) << only_elsewhere;
    // A blank query counts as no query, whereas a blank id in find_template finds nothing.
    EXPECT_EQ(search_templates(catalog, std::string("   "), std::nullopt, 100).size(), catalog.size());
    EXPECT_EQ(found_ids(search_templates(catalog, std::nullopt, std::string("oauth2"), 20)),
              std::vector<std::string>{"google"});
    // The kind filter is compared exactly, with no trimming or case folding, unlike the query.
    EXPECT_TRUE(search_templates(catalog, std::nullopt, std::string("Static"), 20).empty());
    EXPECT_TRUE(search_templates(catalog, std::nullopt, std::string(" static"), 20).empty());
}

TEST(TemplateSearch, TheToolTextHeaderSummariesAndLimits) {
    const auto catalog = templates_fixture();
    // The text is a heading line with a JSON array below it, so it is split at the first line feed
    // and the rest must parse as one document.
    const auto listed = [&](const TemplatesArgs& args) {
        const std::string text = templates_text_of(templates_result(catalog, args));
        const auto lf = text.find('\n');
        return std::make_pair(text.substr(0, lf), json::parse(text.substr(lf + 1)));
    };
    // Without a limit 20 of the 40 records are returned, and the heading counts those returned,
    // not all that matched.
    const auto [header, summaries] = listed({});
    EXPECT_EQ(header, "Found 20 template(s):");
    ASSERT_EQ(summaries.size(), 20u);
    EXPECT_EQ(summaries[0], json::parse(R"({"can_test":false,"hosts":[],"id":"bearer","kind":"static","name":)"
                                        R"J("Generic Bearer token (Authorization: Bearer <token>)","proxy":"Proxyable",)J"
                                        R"("secret_fields":["token"]})"));
    // The positions follow the order checked in the previous test: 2 is "header", 4 is "google", 6
    // is "openai". "header" has two fields, and only the one marked secret is listed.
    EXPECT_EQ(summaries[2]["secret_fields"], json::array({"key"}));
    EXPECT_EQ(summaries[4]["proxy"], "Proxyable after authorization (allowed hosts must be set)");
    EXPECT_EQ(summaries[6]["can_test"], true);
    // Checked on the raw text, because parsing would hide the two-space indentation that is part
    // of the answer.
    const std::string text = templates_text_of(templates_result(catalog, {}));
    EXPECT_NE(text.find("\n  {\n    \"can_test\": false,\n    \"hosts\": [],\n    \"id\": \"bearer\""), std::string::npos);

    // The first argument is the query and the last the limit. A search without matches is a normal
    // answer with an empty array.
    EXPECT_EQ(templates_text_of(templates_result(catalog, {std::string("nothing-like-it"), {}, {}, {}})),
              "Found 0 template(s):\n[]");
    // A limit below 1 is raised to 1 and not refused.
    for (std::int64_t limit : {0, -5})
        EXPECT_EQ(listed({{}, {}, {}, limit}).second.size(), 1u) << limit;
    EXPECT_EQ(listed({{}, {}, {}, 500}).second.size(), catalog.size());
    EXPECT_EQ(listed({{}, {}, {}, 7}).second.size(), 7u);

    // The language is shared state, so the text is made between the two calls and English is back
    // before anything is compared. The heading and the proxy text are translated, the JSON keys
    // are not.
    ct::i18n::set_language("zh");
    const std::string zh = templates_text_of(templates_result(catalog, {{}, {}, {}, 1}));
    ct::i18n::set_language("en");
    EXPECT_EQ(zh.substr(0, zh.find('\n')), "找到 1 个模板：");
    EXPECT_NE(zh.find("\"proxy\": \"可代理调用\""), std::string::npos);
}

TEST(TemplateDetail, FullViewsAndNotFound) {
    const auto catalog = templates_fixture();
    // A given id takes precedence over the query: "zzz" matches nothing, yet the record is shown.
    // The id is trimmed and its case ignored, as in find_template.
    const auto shown = templates_result(catalog, {std::string("zzz"), std::string(" BEARER "), {}, {}});
    EXPECT_FALSE(templates_error_of(shown));
    const std::string text = templates_text_of(shown);
    // "Template:" and the line feed are ten characters, which the substr(10) calls below cut off
    // before parsing.
    ASSERT_EQ(text.substr(0, 10), "Template:\n");
    const json bearer = json::parse(text.substr(10));
    // Unlike the search summary, the full view writes each part the record lacks as null, here
    // docs, oauth2 and test.
    EXPECT_EQ(bearer, json::parse(R"({"can_test":false,"docs":null,)"
                                  R"("fields":[{"label":"Token","name":"token","required":true,"secret":true}],"hosts":[],)"
                                  R"J("how_to_use":"credential_set { template: \"bearer\", name: ..., fields: { non-sensitive fields } } (secret fields are entered in a dialog)",)J"
                                  R"("id":"bearer","inject":{"headers":{"Authorization":"Bearer {{token}}"}},"kind":"static",)"
                                  R"J("name":"Generic Bearer token (Authorization: Bearer <token>)","oauth2":null,"proxy":"Proxyable",)J"
                                  R"("secret_fields":["token"],"source":"builtin","test":null})"));

    const json google = json::parse(templates_text_of(show_template(catalog, "google")).substr(10));
    EXPECT_EQ(google["proxy"], "Proxyable after authorization (allowed hosts must be set)");
    // A record of kind "oauth2" is pointed to the login tool, with its id as the provider, instead
    // of to credential_set.
    EXPECT_EQ(google["how_to_use"], "credential_oauth_login { provider: \"google\", client_id: ..., name: ... }");
    // The file gave neither scopes nor extra parameters. Both come out empty, while the missing
    // token_auth_method is null.
    EXPECT_EQ(google["oauth2"], json::parse(R"({"authorization_url":"https://a","extra_auth_params":{},"scopes":[],)"
                                            R"("token_auth_method":null,"token_url":"https://t"})"));
    // The default keeps its JSON type, so 7 stays a number. "secret" was left out of the file and
    // reads as false, while "secret":null would refuse the file.
    EXPECT_EQ(google["fields"][0], json::parse(R"({"default":7,"description":"from the console","label":"Client ID",)"
                                               R"("name":"client_id","options":["a","b"],"required":true,"secret":false})"));
    EXPECT_EQ(google["docs"], "https://d");
    const json openai = json::parse(templates_text_of(show_template(catalog, "openai")).substr(10));
    EXPECT_EQ(openai["test"], json::parse(R"({"method":"GET","url":"https://api.openai.com/v1/models"})"));

    // An unknown id is an error, unlike an empty search. The message quotes the id as it came,
    // with its trailing blank, though the look-up trims it.
    const auto missing = templates_result(catalog, {{}, std::string("Nope "), {}, {}});
    EXPECT_TRUE(templates_error_of(missing));
    EXPECT_EQ(templates_text_of(missing), "Template \"Nope \" not found");
    // An empty id is reported as not found too; show_template does not turn it into a listing.
    EXPECT_TRUE(templates_error_of(show_template(catalog, "")));
    ct::i18n::set_language("zh");
    const std::string zh_missing = templates_text_of(show_template(catalog, "Nope "));
    // The heading's length is taken in bytes with size(), since its characters take several bytes
    // each in UTF-8.
    const std::string zh_use = json::parse(templates_text_of(show_template(catalog, "Header")).substr(std::string("模板：\n").size()))["how_to_use"];
    ct::i18n::set_language("en");
    EXPECT_EQ(zh_missing, "找不到模板 \"Nope \"");
    // The hint names the record's own id "header", not the "Header" that was asked for.
    EXPECT_EQ(zh_use, "credential_set { template: \"header\", name: ..., fields: { 非敏感字段 } }（秘密字段会弹窗输入）");
}

// --- The tool through the router: no session, no request to the helper.

TEST(TemplatesTool, AnswersWithoutTheHelperAndRefusesAnOutOfRangeLimit) {
    // The helper has a script ready, so a request would be answered and recorded, and the last
    // check of this test could see it.
    ct::test::ToolBench bench({ct::test::ready_then_answer(ct::test::answers({}))});
    const ct::test::Answered one = bench.call("credential_templates", R"({"id":"bearer"})");
    EXPECT_FALSE(one.is_error);
    // rfind with position 0 tries the start of the text alone, so a result of 0 means "begins
    // with".
    EXPECT_EQ(one.text.rfind("Template:\n{\n  \"can_test\": false,", 0), 0u) << one.text;
    const ct::test::Answered listed = bench.call("credential_templates", "{}");
    EXPECT_FALSE(listed.is_error);
    const auto lf = listed.text.find('\n');
    EXPECT_EQ(listed.text.rfind("Found ", 0), 0u);
    const json summaries = json::parse(listed.text.substr(lf + 1));
    // Just a lower bound is asked for, since the built-ins are there whatever template files the
    // tool may read. They also sort first, so index 3 is "query" in any case.
    ASSERT_GE(summaries.size(), 4u);
    EXPECT_EQ(summaries[3]["id"], "query");
    // The number is 2^63, one more than an int64 can hold. It fails while the arguments are read,
    // before the point where limits such as -5 would be adjusted.
    const ct::test::Answered refused = bench.call("credential_templates", R"({"limit":9223372036854775808})");
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.text.rfind("failed to deserialize parameters: ", 0), 0u) << refused.text;
    // Checked after all three calls: not a single line reached the helper.
    EXPECT_EQ(bench.helper.lines(0), std::vector<std::string>{});
}

}  // namespace
}  // namespace ct::mcp
