// The HTTP tool group through the router against a scripted helper: what a listing shows, how
// arguments are read, the params each tool sends and the texts it answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-mcp/tools/groups.hpp"
#include "ct-mcp/tools/http_calls.hpp"
#include "tool_bench.hpp"

namespace ct::mcp {
namespace {

using ct::test::answers;
using ct::test::Answered;
using ct::test::compact;
using ct::test::failure;
using ct::test::ready_then_answer;
using ct::test::result;
using ct::test::ToolBench;
using nlohmann::json;

// A list answer with a single row. A tool called without a type looks the name up in it: "api"
// gives the type static, and another name is not found.
const json kStaticApi = json::array({{{"type", "static"}, {"name", "api"}, {"kind", "static"}}});

// A request's params without the approval keys the session adds to gated operations.
json tool_params(const std::string& request) {
    // A recorded request is the op, a space and the params as JSON. Cutting after the first space
    // is enough because an op holds none: in list {"purpose":"call it"} the space is at index 4
    // and parsing starts at 5.
    return ct::test::without_approval_keys(json::parse(request.substr(request.find(' ') + 1)));
}

// Keys the listing by tool name. Going through text and back turns the project's Json into
// nlohmann::json, whose equality does not depend on the order of members.
json listed(const McpHandler& handler) {
    json tools = json::object();
    for (const Json& tool : list_tools(handler)) {
        const json one = json::parse(compact(tool));
        tools[one["name"].get<std::string>()] = one;
    }
    return tools;
}

// The bench gets no script, since a listing is put together without the helper.
TEST(HttpToolGroup, TheListingShowsTheFiveToolsWithTheirHintsAndTitledSchemas) {
    ToolBench bench({});
    const json tools = listed(*bench.handler);
    EXPECT_EQ(tools["credential_templates"]["annotations"], json::parse(R"({"readOnlyHint":true})"));
    EXPECT_EQ(tools["credential_http_request"]["annotations"], json::parse(R"({"openWorldHint":true})"));
    EXPECT_EQ(tools["credential_gateway"]["annotations"], json::parse(R"({"openWorldHint":true})"));
    EXPECT_EQ(tools["credential_test"]["annotations"], json::parse(R"({"openWorldHint":true,"readOnlyHint":true})"));
    // The configuring tool has no annotations member at all, rather than an empty one or hints set
    // to false.
    EXPECT_FALSE(tools["credential_configure_http"].contains("annotations"));
    EXPECT_TRUE(tools["credential_test"]["description"].get<std::string>().starts_with("Check whether a credential works"));

    // This schema is compared as text, so the order of its members, the $schema line and the title
    // are pinned too. The records below are compared in parsed parts. Properties are sorted, while
    // required keeps purpose before name.
    EXPECT_EQ(compact(args_schema<TestArgs>()),
              R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"name":{"type":"string"},"purpose":{"description":"Purpose of this operation (required): recorded in the audit log (the Corsanth Hello prompt shows the credential and scope, not this text). E.g. \"Read the test email for order #6\"","type":"string"},"type":{"description":"Credential type; looked up by name if omitted","type":["string","null"]}},"required":["purpose","name"],"title":"TestArgs","type":"object"})");
    const json request = json::parse(compact(args_schema<HttpRequestArgs>()));
    EXPECT_EQ(request["title"], "HttpRequestArgs");
    EXPECT_EQ(request["required"], json::parse(R"(["purpose","name","url"])"));
    // body has no type because it may be any JSON value; the description alone tells how strings
    // and objects are sent.
    EXPECT_EQ(request["properties"]["body"],
              json::parse(R"({"description":"Request body: strings are sent as-is; objects/arrays are sent as JSON"})"));
    EXPECT_EQ(request["properties"]["query"],
              json::parse(R"({"additionalProperties":{"type":"string"},"type":["object","null"]})"));
    // This text says "when omitted" where TestArgs says "if omitted": the two records keep
    // separate descriptions for the same key.
    EXPECT_EQ(json::parse(compact(args_schema<GatewayArgs>()))["properties"]["type"]["description"],
              "Credential type; looked up by name when omitted");
    const json configure = json::parse(compact(args_schema<ConfigureHttpArgs>()));
    EXPECT_EQ(configure["properties"]["allowed_hosts"]["description"],
              R"(Hosts requests may be sent to, e.g. ["api.example.com"]; *.example.com matches subdomains)");
    // inject is also left without a type, so a string passes the schema and its shape is checked
    // by the tool itself, as the refusals in the ConfigureHttpTool tests show.
    EXPECT_FALSE(configure["properties"]["inject"].contains("type"));
    EXPECT_EQ(configure["properties"]["test"]["description"], R"(Verification request, e.g. {"url": "https://api.example.com/me"})");
    const json templates = json::parse(compact(args_schema<TemplatesArgs>()));
    // The range stands just in the description. The schema has no minimum or maximum, so a client
    // that validates against it would let 500 through.
    EXPECT_EQ(templates["properties"]["limit"],
              json::parse(R"({"description":"Default 20, max 100","format":"int64","type":["integer","null"]})"));
    EXPECT_FALSE(templates.contains("required"));
    // The basic group's schemas stay without a title.
    EXPECT_FALSE(args_schema<GetArgs>().contains("title"));
}

// Every description of the five records in Chinese, "Touch ID" kept in the purpose.
TEST(HttpToolGroup, AChineseSessionDescribesEverythingInChinese) {
    // The language is set before the group and the schemas are built, because their texts are
    // chosen at that point. It is not tied to a bench, so the test switches back to English at the
    // end for those that compare English texts.
    ct::i18n::set_language("zh");
    const std::vector<ToolEntry> group = http_tools();
    const std::vector<std::pair<std::span<const ArgField>, std::string_view>> records = {
        {args_fields<HttpRequestArgs>(), args_record_name<HttpRequestArgs>()},
        {args_fields<TestArgs>(), args_record_name<TestArgs>()},
        {args_fields<ConfigureHttpArgs>(), args_record_name<ConfigureHttpArgs>()},
        {args_fields<GatewayArgs>(), args_record_name<GatewayArgs>()},
        {args_fields<TemplatesArgs>(), args_record_name<TemplatesArgs>()},
    };
    // Looks for a UTF-8 lead byte from 0xe4 up, where the common Chinese characters begin: U+4E00
    // is E4 B8 80. Dashes and quotes of the E2 range and the punctuation of E3 do not count. The
    // cast is needed because a signed char would be negative here and never reach 0xe4. One such
    // byte is enough, so mixed text passes.
    const auto chinese = [](const std::string& text) {
        return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xe4; });
    };
    std::size_t described = 0;
    for (const auto& [fields, title] : records) {
        const json schema = json::parse(compact(build_args_schema(fields, title)));
        EXPECT_EQ(schema["title"], std::string(title));
        for (const auto& [key, property] : schema["properties"].items()) {
            if (!property.contains("description"))
                continue;
            // Counts the descriptions looked at. Without the total checked after the loops, a
            // description that got lost would simply be skipped and the test would still pass.
            ++described;
            const std::string text = property["description"].get<std::string>();
            EXPECT_TRUE(chinese(text)) << title << "." << key << ": " << text;
            if (key == "purpose") {
                // For the purpose two fixed phrases are checked as well, one that has to be there
                // and one that must not.
                EXPECT_NE(text.find("Corsanth Hello"), std::string::npos);
                EXPECT_EQ(text.find("Touch ID"), std::string::npos);
            }
        }
    }
    EXPECT_EQ(described, 22u);
    // Stops before the indexing below if the size is off. The group's order matters too: templates
    // first, gateway last.
    ASSERT_EQ(group.size(), 5u);
    EXPECT_EQ(group[0].name, "credential_templates");
    EXPECT_EQ(group[4].name, "credential_gateway");
    for (const ToolEntry& tool : group)
        EXPECT_TRUE(chinese(tool.description)) << tool.name;
    ct::i18n::set_language("en");
}

// Arguments are read before a tool does anything else, so a bad one gives an error result without
// opening the way to the helper. The rows cover a missing field, wrong types inside a map, a
// sequence in place of a map, a fraction for an integer, and a string for a boolean.
TEST(HttpToolArgs, UnreadableArgumentsAreErrorResultsThatSendNothing) {
    ToolBench bench({ready_then_answer(answers({}))});
    const struct {
        const char* tool;
        const char* arguments;
        const char* text;
    } cases[] = {
        {"credential_http_request", R"({"purpose":"call it","name":"api"})", "failed to deserialize parameters: missing field `url`"},
        {"credential_http_request", R"({"purpose":"call it","name":"api","url":"https://x","headers":{"A":5}})",
         "failed to deserialize parameters: invalid type: integer `5`, expected a string"},
        {"credential_http_request", R"({"purpose":"call it","name":"api","url":"https://x","query":[]})",
         "failed to deserialize parameters: invalid type: sequence, expected a map"},
        {"credential_templates", R"({"limit":1.5})",
         "failed to deserialize parameters: invalid type: floating point `1.5`, expected i64"},
        {"credential_test", R"({"name":"api"})", "failed to deserialize parameters: missing field `purpose`"},
        {"credential_configure_http", R"({"purpose":"call it","name":"api","remove":"yes"})",
         "failed to deserialize parameters: invalid type: string \"yes\", expected a boolean"},
        {"credential_gateway", R"({"purpose":"call it","name":7})",
         "failed to deserialize parameters: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        const Answered answered = bench.call(c.tool, c.arguments);
        EXPECT_TRUE(answered.is_error) << c.tool << " " << c.arguments;
        EXPECT_EQ(answered.text, c.text) << c.tool << " " << c.arguments;
    }
    // Not even a first line has arrived, so the refused calls did not unlock the session either.
    EXPECT_EQ(bench.helper.lines(0), std::vector<std::string>{});
}

// An optional argument given as null reads like one left out, so type, headers and body are empty.
// The unknown "extra" is skipped without an error.
TEST(HttpToolArgs, NullIsAbsentAndUnknownKeysAreIgnored) {
    const Json given = ct::test::parsed(
        R"({"purpose":"call it","name":"n","url":"u","type":null,"headers":null,"body":null,"query":{"q":"1"},"extra":[1]})");
    auto read = read_args<HttpRequestArgs>(&given);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_FALSE(read->type);
    EXPECT_FALSE(read->headers);
    EXPECT_FALSE(read->body);
    EXPECT_EQ(read->query, (std::map<std::string, std::string>{{"q", "1"}}));
    // A body of false must not be taken for a missing one: just null means absent.
    const Json bodies = ct::test::parsed(R"({"purpose":"call it","name":"n","url":"u","body":false})");
    auto with_body = read_args<HttpRequestArgs>(&bodies);
    ASSERT_TRUE(with_body.ok());
    ASSERT_TRUE(with_body->body);
    // The first dereference opens the optional, the second the JsonBox inside it.
    EXPECT_EQ(compact(**with_body->body), "false");
}

// Six calls share two queues of answers. Those without a type take a list answer first; the three
// typed ones go straight to httpRequest. The last call takes a list answer but no httpRequest,
// because its name is not found. That makes eight requests, with lists at 0, 2 and 7.
TEST(HttpCallTools, ProxiedRequestSendsOnlyWhatWasGivenAndShowsTheAnswerSorted) {
    // The members are written out of order on purpose: the answer's text shows them sorted at each
    // level.
    const json response = json::parse(
        R"({"truncated":false,"status":200,"stream":null,"headers":{"x":"1"},"body_encoding":"utf8","body":"hi"})");
    ToolBench bench({ready_then_answer(answers(
        {{"list", {result(kStaticApi), result(kStaticApi), result(kStaticApi)}},
         {"httpRequest",
          {result(response), result(response),
           failure("Host evil.example is not allowed for this credential (api.example.com); use credential_configure_http to add it"),
           result({{"status", "approval_pending"}, {"approval_id", "a1"}, {"expires_at", 99}, {"relay", "offline"}}),
           failure("[CORSANTH_APPROVAL_RESULT]oops")}}}))});
    const Answered plain = bench.call("credential_http_request", R"({"purpose":"call it","name":"api","url":"https://api.example.com/v1"})");
    EXPECT_FALSE(plain.is_error);
    EXPECT_EQ(plain.text, "Response:\n{\n  \"body\": \"hi\",\n  \"body_encoding\": \"utf8\",\n  \"headers\": {\n    \"x\": \"1\"\n  },\n"
                          "  \"status\": 200,\n  \"stream\": null,\n  \"truncated\": false\n}");
    bench.call("credential_http_request",
               R"({"purpose":"call it","name":"api","url":"https://api.example.com/v1","method":"POST","headers":{"A":"b"},"query":{"q":"1"},"body":"raw"})");
    // With a type given there is no lookup, and the type is passed on as it stands: "web" is sent
    // although the listing knows api as static.
    const std::string typed = R"({"purpose":"call it","name":"api","type":"web","url":"https://evil.example/","body":{"k":[1]}})";
    const Answered refused = bench.call("credential_http_request", typed);
    EXPECT_TRUE(refused.is_error);
    // A helper failure becomes an error result with its message behind "Error: ".
    EXPECT_EQ(refused.text,
              "Error: Host evil.example is not allowed for this credential (api.example.com); use credential_configure_http to add it");
    // A pending approval is an answer and not an error. The tool returns the status object with
    // wait_tool added, which names the tool to call next. With the relay offline there is no
    // waiting within the call.
    const Answered pending = bench.call("credential_http_request", typed);
    EXPECT_FALSE(pending.is_error);
    EXPECT_EQ(json::parse(pending.text)["status"], "approval_pending");
    EXPECT_EQ(json::parse(pending.text)["wait_tool"], "credential_wait_approval");
    // The helper's message begins with the marker used for approval statuses, but what follows is
    // not JSON, so it stays an ordinary error with its text intact.
    const Answered marked = bench.call("credential_http_request", typed);
    EXPECT_TRUE(marked.is_error);
    EXPECT_EQ(marked.text, "Error: [CORSANTH_APPROVAL_RESULT]oops");
    const Answered missing = bench.call("credential_http_request", R"({"purpose":"call it","name":"x","url":"https://a/"})");
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.text, "Error: No static/oauth2/google_service_account/github_app/jwt credential named \"x\" found");

    const std::vector<std::string> sent = bench.requests();
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[0], R"(list {"purpose":"call it"})");
    EXPECT_EQ(sent[7], R"(list {"purpose":"call it"})");
    // Compared as a whole object: the type found by the lookup is filled in, and method, headers,
    // query and body are missing rather than null.
    EXPECT_EQ(tool_params(sent[1]),
              json::parse(R"({"name":"api","purpose":"call it","type":"static","url":"https://api.example.com/v1"})"));
    EXPECT_EQ(sent[2], R"(list {"purpose":"call it"})");
    // sent[3] is the call with all the optional members. Its string body stays a plain string,
    // while the object body in sent[4] stays an object.
    const json full = tool_params(sent[3]);
    EXPECT_EQ(full["method"], "POST");
    EXPECT_EQ(full["headers"], json::parse(R"({"A":"b"})"));
    EXPECT_EQ(full["query"], json::parse(R"({"q":"1"})"));
    EXPECT_EQ(full["body"], "raw");
    EXPECT_EQ(tool_params(sent[4])["body"], json::parse(R"({"k":[1]})"));
    EXPECT_EQ(tool_params(sent[4])["type"], "web");
}

// Each call takes the next of six httpTest answers. The status here is the HTTP code as a number;
// a status that is a string belongs to the approval flow and is handled before the outcome is
// read.
TEST(HttpCallTools, CredentialTestPrintsTheVerdictThenTheOutcomeInItsOwnOrder) {
    ToolBench bench({ready_then_answer(answers(
        {{"httpTest",
          {result({{"ok", true}, {"status", 204}, {"excerpt", ""}}),
           result({{"ok", false}, {"status", 401}, {"excerpt", "denied"}}),
           result({{"zeta", 1}, {"excerpt", "e"}, {"status", 200}, {"ok", true}}),
           result({{"ok", true}, {"excerpt", "e"}}),
           result({{"status", "approval_denied"}}),
           result({{"status", "ok"}, {"result", {{"ok", true}, {"status", 200}}}})}}}))});
    const std::string args = R"({"purpose":"call it","name":"api","type":"web"})";
    const Answered valid = bench.call("credential_test", args);
    EXPECT_FALSE(valid.is_error);
    EXPECT_EQ(valid.text, "Credential is valid (HTTP 204).\n{\n  \"ok\": true,\n  \"status\": 204,\n  \"excerpt\": \"\"\n}");
    // A credential that fails its test gives an error result, yet the whole outcome still follows
    // the verdict, so the excerpt is there to explain it.
    const Answered failed = bench.call("credential_test", args);
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.text,
              "Credential verification failed (HTTP 401).\n{\n  \"ok\": false,\n  \"status\": 401,\n  \"excerpt\": \"denied\"\n}");
    // nlohmann::json holds this answer's keys sorted as excerpt, ok, status, zeta. The printed
    // outcome moves ok and status to the front and lets the other members follow, unknown ones
    // like zeta included.
    EXPECT_EQ(bench.call("credential_test", args).text,
              "Credential is valid (HTTP 200).\n{\n  \"ok\": true,\n  \"status\": 200,\n  \"excerpt\": \"e\",\n  \"zeta\": 1\n}");
    // status is required in an outcome, so an answer with just ok and excerpt is malformed and
    // gets no verdict.
    const Answered malformed = bench.call("credential_test", args);
    EXPECT_TRUE(malformed.is_error);
    EXPECT_EQ(malformed.text, "Error: malformed response: missing field `status` in struct TestOutcome");
    // A denied approval says nothing about the credential. It comes back as the status object and
    // is no error, unlike a failed test.
    const Answered denied = bench.call("credential_test", args);
    EXPECT_FALSE(denied.is_error);
    EXPECT_EQ(json::parse(denied.text)["status"], "approval_denied");
    // The envelope is opened first and the inner outcome judged. It has no excerpt, and none is
    // made up.
    EXPECT_EQ(bench.call("credential_test", args).text, "Credential is valid (HTTP 200).\n{\n  \"ok\": true,\n  \"status\": 200\n}");
    // The first recorded request is already the httpTest, since the type was given and no list was
    // needed.
    EXPECT_EQ(tool_params(bench.requests()[0]), json::parse(R"({"name":"api","purpose":"call it","type":"web"})"));

    // The outcome's keys are data and stay as they are in a Chinese session. With no further
    // members, ok and status alone are printed.
    ct::i18n::set_language("zh");
    TestOutcome outcome{false, 500, JsonBox(Json::object())};
    EXPECT_EQ(write_test_outcome(outcome), "{\n  \"ok\": false,\n  \"status\": 500\n}");
    // An outcome must be an object, so an array with the right values in order is refused, and so
    // is a negative status.
    EXPECT_FALSE(read_test_outcome(ct::test::parsed("[true,200]")).ok());
    EXPECT_FALSE(read_test_outcome(ct::test::parsed(R"({"ok":true,"status":-1})")).ok());
    ct::i18n::set_language("en");
}

// The calls name their type, so httpConfigure is the one operation sent. A member the caller left
// out stays out, while one given as false is sent as false.
TEST(ConfigureHttpTool, SendsOnlyGivenKeysAddsGetToATestAndShowsTheAnswer) {
    // proxy_only comes first in this stored answer and last in the text shown, since the members
    // are sorted before printing.
    const json stored = json::parse(
        R"({"type":"static","name":"api","http":{"proxy_only":false,"inject":"Authorization","can_test":true,"allowed_hosts":["api.example.com"]}})");
    ToolBench bench({ready_then_answer(answers(
        {{"httpConfigure", {result(stored), result(stored), result(stored), result(stored), failure("The user denied this change")}}}))});
    const Answered shown =
        bench.call("credential_configure_http", R"({"purpose":"call it","name":"api","type":"static","test":{"url":"https://api.example.com/me"},"remove":false})");
    EXPECT_FALSE(shown.is_error);
    EXPECT_EQ(shown.text,
              "Proxy configuration updated:\n{\n  \"http\": {\n    \"allowed_hosts\": [\n      \"api.example.com\"\n    ],\n"
              "    \"can_test\": true,\n    \"inject\": \"Authorization\",\n    \"proxy_only\": false\n  },\n"
              "  \"name\": \"api\",\n  \"type\": \"static\"\n}");
    // The test brings its own method, so HEAD is kept and GET is not added. The host goes out with
    // its capitals and trailing dot: the tool accepts it and leaves its form alone.
    bench.call("credential_configure_http", R"({"purpose":"call it","name":"api","type":"static","test":{"url":"u","method":"HEAD"},"allowed_hosts":["API.example.com."]})");
    // The {{value}} placeholder is sent literally; the tool puts nothing in its place.
    bench.call("credential_configure_http", R"({"purpose":"call it","name":"api","type":"static","inject":{"headers":{"A":"{{value}}"}},"proxy_only":true})");
    bench.call("credential_configure_http", R"({"purpose":"call it","name":"api","type":"static"})");
    const Answered denied = bench.call("credential_configure_http", R"({"purpose":"call it","name":"api","type":"static","remove":true})");
    EXPECT_TRUE(denied.is_error);
    EXPECT_EQ(denied.text, "Error: The user denied this change");
    // The full strings are compared without removing approval keys, so this also shows that
    // httpConfigure carries none. Keys are sorted, which puts allowed_hosts and inject before
    // name.
    EXPECT_EQ(bench.requests(),
              (std::vector<std::string>{
                  R"(httpConfigure {"name":"api","purpose":"call it","remove":false,"test":{"method":"GET","url":"https://api.example.com/me"},"type":"static"})",
                  R"(httpConfigure {"allowed_hosts":["API.example.com."],"name":"api","purpose":"call it","test":{"method":"HEAD","url":"u"},"type":"static"})",
                  R"(httpConfigure {"inject":{"headers":{"A":"{{value}}"}},"name":"api","proxy_only":true,"purpose":"call it","type":"static"})",
                  R"(httpConfigure {"name":"api","purpose":"call it","type":"static"})",
                  R"(httpConfigure {"name":"api","purpose":"call it","remove":true,"type":"static"})"}));
}

// A change the helper would refuse for its hosts or the shape of its rules is refused before
// anything reaches the helper: no lookup, no unlock, no grant, no dialog. The texts are the
// helper's own.
TEST(ConfigureHttpTool, AChangeTheHelperWouldRefuseAsksTheOwnerNothing) {
    ToolBench bench({ready_then_answer(answers({}))});
    // Each row pairs the members added to the call with the expected message. In the second row
    // the first host is fine, so hosts are checked one by one and the message quotes the bad one.
    // Host is a well-formed header name that is refused for what it is, Bad Name for its space. A
    // test that is a plain string is reported as lacking a string url.
    const std::pair<std::string, std::string> cases[] = {
        {R"("allowed_hosts":["localhost"])",
         "Invalid domain \"localhost\" (only domain names are accepted, e.g. api.example.com or *.example.com)"},
        {R"("allowed_hosts":["api.example.com","10.0.0.1"])",
         "Invalid domain \"10.0.0.1\" (only domain names are accepted, e.g. api.example.com or *.example.com)"},
        {R"("allowed_hosts":[])", "allowed_hosts must contain 1-20 domain names"},
        {R"("inject":"Authorization")", "inject must be an object"},
        {R"("inject":{"headers":{"Host":"{{value}}"}})", "Header Host cannot be injected"},
        {R"("inject":{"headers":{"Bad Name":"x"}})", "Invalid inject.headers name \"Bad Name\""},
        {R"("inject":{"basic":{"username":"u"}})", "inject.basic requires username and password"},
        {R"("inject":{})", "inject must have at least one of headers, query, or basic"},
        {R"("test":{"url":"https://api.example.com/me","method":"TRACE"})", "Invalid test.method"},
        {R"("test":"x")", "test.url must be a string"},
    };
    for (const auto& [members, message] : cases) {
        // Without a type the tool would first look the name up, which unlocks the vault.
        const Answered refused =
            bench.call("credential_configure_http", R"({"purpose":"call it","name":"api",)" + members + "}");
        EXPECT_TRUE(refused.is_error) << members;
        EXPECT_EQ(refused.text, "Error: " + message) << members;
    }
    // No line at all means that neither an unlock nor a budget fetch was started by the ten
    // refusals, which is why the checks have to run before the type lookup.
    EXPECT_TRUE(bench.helper.lines(0).empty());
    EXPECT_TRUE(bench.dialogs.empty());

    // A removal takes none of the other members: they are not looked at.
    ToolBench removal({ready_then_answer(answers({{"httpConfigure", {result(json::parse(
        R"({"type":"static","name":"api","http":null})"))}}}))});
    // The same "localhost" is refused above; with remove set to true the call goes through.
    const Answered removed = removal.call(
        "credential_configure_http", R"({"purpose":"call it","name":"api","type":"static","remove":true,"allowed_hosts":["localhost"]})");
    EXPECT_FALSE(removed.is_error) << removed.text;
}

}  // namespace
}  // namespace ct::mcp
