// The Microsoft Graph mailbox read against a TLS stub answering as graph.microsoft.com: the
// two requests, their query strings and headers, the result, failures and limits.
#include "ct-mcp/mail/graph.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "session_support.hpp"
#include "support/https_stub.hpp"
#include "support/test_ca.hpp"

#ifdef CT_TEST_HOOKS

namespace ct::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::test::HttpsStub;
using ct::test::StubAnswer;
using nlohmann::json;

constexpr const char* kFolderPath = "/v1.0/me/mailFolders/inbox";
constexpr const char* kMessagesPath = "/v1.0/me/mailFolders/inbox/messages";
constexpr const char* kFolderQuery = "?$select=displayName,totalItemCount,unreadItemCount";

StubAnswer json_answer(unsigned status, std::string body) {
    StubAnswer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = std::move(body);
    return answer;
}

std::string messages_query(unsigned top) {
    return "?$top=" + std::to_string(top) + "&$select=subject,receivedDateTime,from&$orderby=receivedDateTime%20desc";
}

// "ok <JSON in declaration order>" or "error <text>".
std::string graph_mail_shown(const ct::base::Result<GraphResult>& outcome) {
    if (!outcome)
        return "error " + outcome.error().message;
    const auto written = graph_result_value(*outcome).dump();
    return "ok " + std::string(written.data(), written.size());
}

struct Graph {
    HttpsStub stub{ct::test::shared_test_ca(), {"graph.microsoft.com"}};

    Graph() { ct::i18n::set_language("en"); }
    ct::net::HttpsClientSettings settings(std::chrono::milliseconds limit) const {
        ct::net::HttpsClientSettings made = graph_client_settings();
        made.trust_anchors_pem = ct::test::shared_test_ca().certificate_pem();
        made.connect_to = {stub.connect_to("graph.microsoft.com")};
        made.time_limit = limit;
        return made;
    }
    std::string fetch(std::optional<std::string> folder, std::optional<std::uint32_t> top,
                      std::chrono::milliseconds limit = 10s) {
        asio::io_context io;
        return graph_mail_shown(ct::test::run_on(
            io, fetch_graph_mail(ct::base::SecretString("tok-4c2e"), std::move(folder), top, settings(limit))));
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& request : stub.requests())
            out.push_back(request.target);
        return out;
    }
};

TEST(GraphMail, ASuccessfulReadListsTheNewestMessagesInGraphsOrder) {
    Graph graph;
    graph.stub.route(kFolderPath, json_answer(200, R"({"displayName":"Inbox","totalItemCount":12,"unreadItemCount":3})"));
    const std::string subject(150, 's');
    graph.stub.route(kMessagesPath,
                     json_answer(200, json({{"value",
                                             {{{"subject", subject},
                                               {"receivedDateTime", "2026-12-18T09:00:00Z"},
                                               {"from", {{"emailAddress", {{"address", "a@x"}, {"name", "A"}}}}}},
                                              {{"subject", "second"}, {"receivedDateTime", 5}},
                                              {{"from", {{"emailAddress", "b@x"}}}}}}})
                                          .dump()));
    EXPECT_EQ(graph.fetch(std::nullopt, std::nullopt),
              R"(ok {"ok":true,"folder":"Inbox","total":12,"unread":3,"recent":[)"
              R"({"received":"2026-12-18T09:00:00Z","from":"a@x","subject":")" +
                  std::string(120, 's') +
                  R"("},{"received":"","from":"","subject":"second"},{"received":"","from":"","subject":""}]})");
    const auto requests = graph.stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, std::string(kFolderPath) + kFolderQuery);
    EXPECT_EQ(requests[1].target, std::string(kMessagesPath) + messages_query(5));
    for (const auto& request : requests) {
        std::vector<std::pair<std::string, std::string>> picked;
        for (const auto& [name, value] : request.headers)
            if (name == "Authorization" || name == "Accept" || name == "Accept-Encoding")
                picked.emplace_back(name, value);
        EXPECT_EQ(picked, (std::vector<std::pair<std::string, std::string>>{
                              {"Authorization", "Bearer tok-4c2e"},
                              {"Accept", "application/json"},
                              {"Accept-Encoding", "identity"}}));
    }
}

TEST(GraphMail, CountsThatAreNoIntegersAndAMissingNameLeaveDefaults) {
    Graph graph;
    graph.stub.route("/v1.0/me/mailFolders/Archive", json_answer(200, R"({"totalItemCount":12.0,"unreadItemCount":-2})"));
    graph.stub.route("/v1.0/me/mailFolders/Archive/messages", json_answer(200, R"({"value":{"not":"a list"}})"));
    EXPECT_EQ(graph.fetch("Archive", 3), R"(ok {"ok":true,"folder":"Archive","unread":-2,"recent":[]})");
    graph.stub.route(kFolderPath, json_answer(200, "not json"));
    graph.stub.route(kMessagesPath, json_answer(200, "[]"));
    EXPECT_EQ(graph.fetch(std::nullopt, 1), R"(ok {"ok":true,"folder":"inbox","recent":[]})");
}

TEST(GraphMail, TheFolderIsEncodedAndTopBounded) {
    Graph graph;
    graph.stub.route("/v1.0/me/mailFolders/AAMk%3D", json_answer(200, "{}"));
    graph.stub.route("/v1.0/me/mailFolders/AAMk%3D/messages", json_answer(200, "{}"));
    EXPECT_EQ(graph.fetch("AAMk=", 20), R"(ok {"ok":true,"folder":"AAMk=","recent":[]})");
    graph.stub.route(kFolderPath, json_answer(200, "{}"));
    graph.stub.route(kMessagesPath, json_answer(200, "{}"));
    for (const std::optional<std::uint32_t> top : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0),
                                                   std::optional<std::uint32_t>(21), std::optional<std::uint32_t>(4294967295u)})
        graph.fetch(std::nullopt, top);
    EXPECT_EQ(graph.targets(),
              (std::vector<std::string>{
                  std::string("/v1.0/me/mailFolders/AAMk%3D") + kFolderQuery,
                  std::string("/v1.0/me/mailFolders/AAMk%3D/messages") + messages_query(20),
                  std::string(kFolderPath) + kFolderQuery, std::string(kMessagesPath) + messages_query(5),
                  std::string(kFolderPath) + kFolderQuery, std::string(kMessagesPath) + messages_query(1),
                  std::string(kFolderPath) + kFolderQuery, std::string(kMessagesPath) + messages_query(20),
                  std::string(kFolderPath) + kFolderQuery, std::string(kMessagesPath) + messages_query(20)}));
}

TEST(GraphMail, AnyOtherStatusIsAFailedReadWithTheProvidersError) {
    struct Case {
        unsigned status;
        std::string body;
        std::string graph_mail_shown;
    };
    const std::vector<Case> cases = {
        {404, R"({"error":{"code":"C","message":"M"}})", R"(ok {"ok":false,"http_status":404,"error":"C: M"})"},
        {502, "<html>bad gateway</html>", R"(ok {"ok":false,"http_status":502,"error":"HTTP 502"})"},
        {400, R"({"error":{"message":"M"}})", R"(ok {"ok":false,"http_status":400,"error":"HTTP 400: M"})"},
        {401, R"({"error":{"code":"C"}})", R"(ok {"ok":false,"http_status":401,"error":"C"})"},
        {204, "", R"(ok {"ok":false,"http_status":204,"error":"HTTP 204"})"},
        {403, json({{"error", {{"code", "Denied"}, {"message", "token tok-4c2e " + std::string(300, 'm')}}}}).dump(),
         R"(ok {"ok":false,"http_status":403,"error":"Denied: token [REDACTED] )" + std::string(275, 'm') + "\"}"},
    };
    for (const Case& c : cases) {
        Graph graph;
        graph.stub.route(kFolderPath, json_answer(c.status, c.body));
        EXPECT_EQ(graph.fetch(std::nullopt, std::nullopt), c.graph_mail_shown) << c.status;
        EXPECT_EQ(graph.stub.hits(kMessagesPath), 0u);
    }
    // A failure of the second request drops what the first one read.
    Graph graph;
    graph.stub.route(kFolderPath, json_answer(200, R"({"displayName":"Inbox","totalItemCount":1})"));
    graph.stub.route(kMessagesPath, json_answer(429, R"({"error":{"code":"TooMany","message":"slow down"}})"));
    EXPECT_EQ(graph.fetch(std::nullopt, std::nullopt), R"(ok {"ok":false,"http_status":429,"error":"TooMany: slow down"})");
}

TEST(GraphMail, ARedirectIsNotFollowed) {
    Graph graph;
    StubAnswer moved = json_answer(302, "{}");
    moved.headers.emplace_back("Location", "https://graph.microsoft.com/elsewhere");
    graph.stub.route(kFolderPath, moved);
    EXPECT_EQ(graph.fetch(std::nullopt, std::nullopt), R"(ok {"ok":false,"http_status":302,"error":"HTTP 302"})");
    EXPECT_EQ(graph.stub.hits("/elsewhere"), 0u);
    EXPECT_EQ(graph.stub.requests().size(), 1u);
}

TEST(GraphMail, BodiesUpToTwoMebibytesAreRead) {
    Graph graph;
    const std::string head = R"({"displayName":"Big","pad":")";
    std::string whole = head + std::string(2097152 - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(whole.size(), 2097152u);
    graph.stub.route(kFolderPath, json_answer(200, whole));
    graph.stub.route(kMessagesPath, json_answer(200, "{}"));
    EXPECT_EQ(graph.fetch(std::nullopt, std::nullopt), R"(ok {"ok":true,"folder":"Big","recent":[]})");
    whole.insert(head.size(), "p");
    graph.stub.route(kFolderPath, json_answer(200, whole));
    EXPECT_EQ(graph.fetch(std::nullopt, std::nullopt), "error Response from graph.microsoft.com is too large");
}

TEST(GraphMail, AStalledServiceEndsAtTheLimit) {
    Graph graph;
    StubAnswer stalled;
    stalled.stall_before_head = true;
    graph.stub.route(kFolderPath, stalled);
    const std::string answer = graph.fetch(std::nullopt, std::nullopt, 300ms);
    EXPECT_TRUE(answer.starts_with("error Request to graph.microsoft.com failed: ")) << answer;
    ct::i18n::set_language("zh");
    EXPECT_TRUE(graph.fetch(std::nullopt, std::nullopt, 300ms).starts_with("error 请求 graph.microsoft.com 失败："));
    ct::i18n::set_language("en");
}

TEST(GraphMail, ThePrettyFormKeepsTheDeclarationOrder) {
    GraphResult result;
    result.ok = true;
    result.folder = "Inbox";
    result.total = 2;
    result.recent = std::vector<MessageSummary>{{"r", "f", "s"}};
    EXPECT_EQ(graph_result_pretty(result),
              "{\n  \"ok\": true,\n  \"folder\": \"Inbox\",\n  \"total\": 2,\n  \"recent\": [\n    {\n      \"received\": "
              "\"r\",\n      \"from\": \"f\",\n      \"subject\": \"s\"\n    }\n  ]\n}");
}

}  // namespace
}  // namespace ct::mcp

#endif
