// Requests of ready local sessions on the staged helper that need the owner: deletions and
// settings changes confirmed or refused through the scripted agent, and the unlock gate
// shared by sessions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_stub.hpp"
#include "support/owner_connection.hpp"
#include "support/process.hpp"
#include "support/staged_helper.hpp"
#include "support/test_ca.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kAuth[] = R"({"op":"auth","purpose":"deploy","cwd":"/","ppid":1,"session":"s1","client":"probe"})";

class SessionRequests : public StagedHelperTest {
  protected:
    void SetUp() override {
        serve_with_fake_agent([&] {
            script("test-vault\n");
            return init_vault();
        });
    }

    // A ready session.
    std::unique_ptr<OwnerConnection> open_session() {
        auto session = std::make_unique<OwnerConnection>(install_.helper_socket(), env_);
        EXPECT_TRUE(session->connected());
        if (session->connected()) {
            EXPECT_EQ(session->exchange(kAuth), "{\"protocol\":4,\"ready\":true}");
        }
        return session;
    }

    // Every request line the agent received, in order.
    std::vector<json> agent_requests(const std::string& op = "") const {
        std::vector<json> out;
        for (json& request : json_lines(fake_agent("requests")))
            if (op.empty() || request.value("op", "") == op)
                out.push_back(std::move(request));
        return out;
    }

    static std::string request(int id, const std::string& op, const json& params) {
        return json{{"id", id}, {"op", op}, {"params", params}}.dump();
    }
    static std::string store_work_key(OwnerConnection& session) {
        return session.exchange(request(
            1, "set", {{"type", "work"}, {"name", "api-key"}, {"value", "sk-test-Zq8Lm3Pv7Rt2"}, {"purpose", "store it"}}));
    }
    static std::string listed(OwnerConnection& session) {
        return session.exchange(request(9, "list", {{"type", "work"}}));
    }
};

TEST_F(SessionRequests, DeletionAsksTheOwnerAndAnAbandonedOneChangesNothing) {
    auto session = open_session();
    ASSERT_NE(store_work_key(*session).find("\"ok\":true"), std::string::npos);
    const std::string still_listed = listed(*session);
    ASSERT_NE(still_listed.find("\"name\":\"api-key\""), std::string::npos) << still_listed;
    const json tidy = {{"type", " work "}, {"name", "api-key\u3000"}, {"purpose", "tidy up"}};

    // The owner says no: the reference as stored, the warning and the purpose reach the agent.
    script("test-vault\nconfirm no\n");
    EXPECT_EQ(session->exchange(request(2, "delete", tidy)),
              "{\"error\":\"The user denied the delete operation\",\"id\":2,\"ok\":false}");
    auto asked = agent_requests("confirm");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["message"],
              "An AI session is requesting to delete a credential:\n\nwork/api-key\n\nThis cannot be undone.\nPurpose: tidy up");
    EXPECT_EQ(asked[0]["ok_label"], "Delete");
    EXPECT_EQ(audit().back()["error"], "The user denied the delete operation");

    // A session that closes while the owner is still deciding: the later yes deletes nothing,
    // and the attempt is audited as abandoned.
    const auto deletes = [&] {
        std::vector<json> found;
        for (json& line : audit())
            if (line["op"] == "delete")
                found.push_back(std::move(line));
        return found;
    };
    const std::size_t deletes_before = deletes().size();
    script("test-vault\nconfirm hold 3 yes\n");
    {
        auto leaving = open_session();
        leaving->send(request(3, "delete", tidy));
        ASSERT_TRUE(eventually([&] { return agent_requests("confirm").size() == 2; }, 10s));
        leaving->close();
    }
    ASSERT_TRUE(eventually([&] { return sessions() == "{\"sessions\":1}\n"; }, 15s));
    EXPECT_EQ(listed(*session), still_listed);
    ASSERT_TRUE(eventually([&] { return deletes().size() == deletes_before + 1; }, 10s)) << deletes().size();
    const json abandoned = deletes().back();
    EXPECT_EQ(abandoned["ok"], false);
    EXPECT_EQ(abandoned["type"], " work ");
    EXPECT_EQ(abandoned["name"], "api-key\u3000");
    EXPECT_EQ(abandoned["purpose"], "tidy up");
    EXPECT_EQ(abandoned["error"], "Abandoned: the client went away before the request was answered");

    // Confirmed while the session waits: deleted.
    script("test-vault\nconfirm yes\n");
    EXPECT_EQ(session->exchange(request(4, "delete", tidy)),
              "{\"id\":4,\"ok\":true,\"result\":{\"name\":\"api-key\",\"type\":\"work\"}}");
    EXPECT_EQ(listed(*session).find("api-key"), std::string::npos);
}

TEST_F(SessionRequests, TwoUnlocksAtOnceReachTheAgentOnce) {
    // Stored by a session of its own: a session is granted what it creates.
    ASSERT_NE(store_work_key(*open_session()).find("\"ok\":true"), std::string::npos);
    auto first = open_session();
    auto second = open_session();
    const std::string grant = request(5, "grant", {{"type", "work"}, {"name", "api-key"}, {"purpose", "deploy"}});

    script("test-vault\nauthenticate hold 4 approve\n");
    first->send(grant);
    ASSERT_TRUE(eventually([&] { return agent_requests("authenticate").size() == 1; }, 10s));
    // The other session's approval finds the gate taken and is refused at once.
    EXPECT_EQ(second->exchange(grant, 3s),
              "{\"error\":\"Another unlock request is already waiting for authentication; please try again "
              "later\",\"id\":5,\"ok\":false}");
    EXPECT_EQ(first->read_line(),
              "{\"id\":5,\"ok\":true,\"result\":{\"already\":false,\"granted\":\"work/api-key\",\"single_use\":false}}");
    const auto asked = agent_requests("authenticate");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["cancel"], "Cancel");
    EXPECT_FALSE(fs::exists(install_.data_dir() / "auth-failure"));
    // Granted for the first session only.
    const std::string get = request(6, "get", {{"type", "work"}, {"name", "api-key"}, {"purpose", "read"}});
    EXPECT_NE(first->exchange(get).find("sk-test-Zq8Lm3Pv7Rt2"), std::string::npos);
    EXPECT_EQ(second->exchange(get), "{\"error\":\"[GRANT_REQUIRED] work/api-key\",\"id\":6,\"ok\":false}");
}

TEST_F(SessionRequests, SettingsChangesAskTheOwnerAndWithoutAnAgentNothingChangesAndTheFailureSaysWhy) {
    auto session = open_session();
    ASSERT_NE(store_work_key(*session).find("\"ok\":true"), std::string::npos);

    script("test-vault\nauthenticate approve\n");
    const std::string widened =
        session->exchange(request(2, "settings", {{"grant_mode", "per_session"}, {"purpose", "fewer prompts"}}));
    EXPECT_NE(widened.find("\"ok\":true"), std::string::npos) << widened;
    EXPECT_EQ(agent_requests("authenticate").size(), 1u);
    EXPECT_EQ(json::parse(read_file(install_.data_dir() / "settings.json"))["grant_mode"], "per_session");

    // The agent gone, and its next start refused at its hello: nobody can be asked.
    const std::string pid = read_file(fake_agent("serve.pid"));
    std::ofstream(fake_agent("hello")) << R"({"op":"agent-hello","protocol":1.0})";
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return read_file(fake_agent("hello-reply")).find("bad-hello") != std::string::npos; },
                           20s));
    const std::size_t asked = agent_requests().size();
    const std::string nobody = "The per-user agent is not running; UI and hardware authentication are unavailable";
    EXPECT_EQ(session->exchange(request(3, "settings", {{"grant_mode", "remember"}, {"purpose", "no prompts"}})),
              "{\"error\":\"" + nobody + "\",\"id\":3,\"ok\":false}");
    EXPECT_EQ(session->exchange(request(4, "delete", {{"type", "work"}, {"name", "api-key"}, {"purpose", "tidy up"}})),
              "{\"error\":\"" + nobody + "\",\"id\":4,\"ok\":false}");
    EXPECT_NE(listed(*session).find("api-key"), std::string::npos);
    EXPECT_EQ(agent_requests().size(), asked);
    EXPECT_EQ(json::parse(read_file(install_.data_dir() / "settings.json"))["grant_mode"], "per_session");
}

TEST_F(SessionRequests, RefusalsQuietOperationsAndLongFailuresInTheLog) {
    auto session = open_session();
    const auto before = audit().size();
    const std::string long_type(230, 'N');
    const std::vector<std::string> sent = {
        request(1, "set", {{"type", "work"}, {"name", "api-key"}, {"value", "sk-test-Zq8Lm3Pv7Rt2"}, {"purpose", "store"}}),
        R"({"id":2,"op":"ListTypes"})",
        R"({"id":3,"op":"list "})",
        request(4, "get", {{"type", "work"}, {"name", "api-key"}, {"purpose", " x "}}),
        request(5, "exists", {{"type", "work"}, {"name", "api-key"}}),
        request(6, "info", {{"type", "work"}, {"name", "api-key"}}),
        request(7, "auditQuery", {{"limit", 2.9}}),
        request(8, "settings", {{"purpose", "look"}}),
        request(9, "exists", {{"type", "work"}, {"name", "Bad"}}),
        request(10, "info", {{"type", "work"}, {"name", "Bad"}}),
        request(11, "createType", {{"name", long_type}, {"purpose", "sort"}}),
        request(12, "get", {{"type", "work"}, {"name", "api-key"}, {"purpose", "read it"}}),
    };
    std::vector<std::string> replies;
    for (const std::string& line : sent)
        replies.push_back(session->exchange(line));
    EXPECT_NE(replies[0].find("\"ok\":true"), std::string::npos) << replies[0];
    EXPECT_EQ(replies[1], "{\"error\":\"Unknown operation ListTypes\",\"id\":2,\"ok\":false}");
    EXPECT_EQ(replies[2], "{\"error\":\"Unknown operation list \",\"id\":3,\"ok\":false}");
    EXPECT_EQ(replies[3], "{\"error\":\"A purpose is required for this operation\",\"id\":4,\"ok\":false}");
    EXPECT_EQ(replies[4], "{\"id\":5,\"ok\":true,\"result\":true}");
    for (std::size_t i = 5; i <= 7; ++i)
        EXPECT_NE(replies[i].find("\"ok\":true"), std::string::npos) << replies[i];
    EXPECT_LE(json::parse(replies[6])["result"]["entries"].size(), 2u);
    for (std::size_t i = 8; i <= 9; ++i)
        EXPECT_EQ(json::parse(replies[i])["error"].get<std::string>().rfind("Invalid credential name \"Bad\"", 0), 0u)
            << replies[i];
    const std::string whole = json::parse(replies[10])["error"];
    EXPECT_GT(whole.size(), 250u);
    EXPECT_NE(whole.find(long_type), std::string::npos);
    EXPECT_NE(replies[11].find("sk-test-Zq8Lm3Pv7Rt2"), std::string::npos) << "a session may use what it stored";
    for (const std::string& reply : replies)
        EXPECT_TRUE(keys_sorted(nlohmann::ordered_json::parse(reply))) << reply;

    // Successful exists, info, auditQuery and the settings read leave no line; their failures do.
    const std::vector<json> all = audit();
    const std::vector<json> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::vector<std::string> ops;
    for (const json& line : lines)
        ops.push_back(line["op"]);
    ASSERT_EQ(ops, (std::vector<std::string>{"set", "ListTypes", "list ", "get", "exists", "info", "createType", "get"}));
    EXPECT_EQ(lines[1]["ok"], false);
    EXPECT_EQ(lines[1]["error"], "Unknown operation ListTypes");
    EXPECT_EQ(lines[1]["session"], "s1");
    EXPECT_EQ(lines[2]["error"], "Unknown operation list ");
    EXPECT_TRUE(lines[3]["purpose"].is_null());
    EXPECT_EQ(lines[3]["error"], "A purpose is required for this operation");
    EXPECT_EQ(lines[4]["ok"], false);
    EXPECT_EQ(lines[6]["error"], whole.substr(0, 200));
    EXPECT_EQ(lines[6]["type"], std::string(200, 'N'));
    EXPECT_TRUE(lines[6]["name"].is_null());
    EXPECT_EQ(lines[7]["ok"], true);
    EXPECT_EQ(lines[7]["purpose"], "read it");
}

// Access tokens while another process holds the vault's write lock: the token engine's
// write-backs wait off the helper's I/O threads, so more of them than the helper has I/O
// threads (at most 16) hold up nobody else.
class SessionTokenRequests : public SessionRequests {
  protected:
    static constexpr int kTokenRequests = 17;

    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(false))
            GTEST_SKIP() << *reason;
        stub_ = std::make_unique<HttpsStub>(ca_, std::vector<std::string>{"idp.test"});
        stub_->route("/token", StubAnswer{200, {{"Content-Type", "application/json"}},
                                          R"({"access_token":"T","token_type":"Bearer","expires_in":3600})"});
        ca_pem_ = ca_dir_.path() / "ca.pem";
        write_text(ca_pem_, ca_.certificate_pem(), 0644);
        env_["CORSANTH_TEST_HTTP_CONNECT_TO"] = "idp.test:443:127.0.0.1:" + std::to_string(stub_->port());
        env_["CORSANTH_TEST_HTTP_CA"] = ca_pem_.string();
        SessionRequests::SetUp();
    }

    TestCa ca_;
    TempDir ca_dir_{"ct-ca", 0755};
    fs::path ca_pem_;
    std::unique_ptr<HttpsStub> stub_;
};

TEST_F(SessionTokenRequests, WriteBacksWaitingForAHeldLockHoldUpNobodyElse) {
    // Each session sets up its own client-credentials credential, which it may then use.
    std::vector<std::unique_ptr<OwnerConnection>> callers;
    for (int i = 0; i < kTokenRequests; ++i) {
        callers.push_back(open_session());
        const json setup = {{"kind", "oauth2"},
                            {"type", "idp"},
                            {"name", "client-" + std::to_string(i)},
                            {"config",
                             {{"flow", "client_credentials"}, {"client_id", "C"}, {"token_url", "https://idp.test/token"}}},
                            {"secrets", {{"client_secret", "S"}}},
                            {"purpose", "set up"}};
        const std::string saved = callers.back()->exchange(request(1, "setupProtocol", setup));
        ASSERT_NE(saved.find("\"ok\":true"), std::string::npos) << saved;
    }
    auto reader = open_session();

    // Held by this process: a lock folder written "in the future" never counts as stale.
    const fs::path lock = install_.data_dir() / ".lock";
    ASSERT_TRUE(fs::create_directory(lock));
    const timespec later[2] = {{::time(nullptr) + 86400, 0}, {::time(nullptr) + 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), later, 0), 0);

    for (int i = 0; i < kTokenRequests; ++i)
        callers[static_cast<std::size_t>(i)]->send(
            request(2, "accessToken", {{"type", "idp"}, {"name", "client-" + std::to_string(i)}, {"purpose", "deploy"}}));
    // Every token has been issued: each request now stores it back, which waits for the lock.
    ASSERT_TRUE(eventually([&] { return stub_->hits("/token") == static_cast<std::size_t>(kTokenRequests); }, 60s));

    const std::string listed = reader->exchange(request(3, "list", json::object()));
    EXPECT_NE(listed.find("\"ok\":true"), std::string::npos) << listed;
    for (const auto& caller : callers)
        EXPECT_FALSE(caller->readable());  // answered while every write-back still waits
    fs::remove(lock);

    for (int i = 0; i < kTokenRequests; ++i) {
        const std::string reply = callers[static_cast<std::size_t>(i)]->read_line(120s);
        EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
        EXPECT_NE(reply.find("\"access_token\":\"T\""), std::string::npos) << reply;
    }
}

}  // namespace
}  // namespace ct::e2e

namespace ct::e2e {
namespace {

// The helper's count of memory maps.
std::size_t memory_maps(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::size_t lines = 0;
    for (std::string line; std::getline(maps, line);)
        ++lines;
    return lines;
}

// Writes `bytes` until done or refused.
void flood(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// 4 MiB of line feeds before any first line, from the owner (a local session) and from root
// (the router), at the same time: the session ends at its handshake deadline, the router at
// its first (blank) line, and the helper answers others meanwhile without its memory maps
// multiplying.
TEST_F(SessionRequests, AFloodOfBlankLinesDoesNotStretchTheHandshakeDeadline) {
    const std::size_t maps_before = memory_maps(helper_->pid());
    const std::string line_feeds(std::size_t{4} << 20, '\n');
    const auto started = std::chrono::steady_clock::now();
    OwnerConnection owner(install_.helper_socket(), env_);
    ASSERT_TRUE(owner.connected());
    const int router = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, install_.helper_socket().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(router, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::thread owner_flood([&] { flood(owner.fd(), line_feeds); });
    std::thread router_flood([&] { flood(router, line_feeds); });

    auto other = open_session();
    const std::string types = other->exchange(request(1, "listTypes", json::object()));
    EXPECT_NE(types.find("\"ok\":true"), std::string::npos) << types;
    EXPECT_EQ(sessions().rfind("{\"sessions\":", 0), 0u);
    router_flood.join();
    pollfd p{router, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);  // the router closes on its blank first line
    ::close(router);

    EXPECT_EQ(owner.read_line(60s), "[closed]");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GT(took, 29s);
    EXPECT_LT(took, 40s);
    owner_flood.join();
    EXPECT_LT(memory_maps(helper_->pid()), maps_before + 100);
    EXPECT_NE(other->exchange(request(2, "listTypes", json::object())).find("\"ok\":true"), std::string::npos);
}

// Writers waiting for a vault lock held by another process hold up only themselves: the lock
// is waited for off the helper's I/O threads.
TEST_F(SessionRequests, AHeldVaultLockHoldsUpTheWritersAndNobodyElse) {
    std::vector<std::unique_ptr<OwnerConnection>> writers;
    for (int i = 0; i < 10; ++i)
        writers.push_back(open_session());
    auto reader = open_session();

    // Held by this process: a lock folder written "in the future" never counts as stale.
    const fs::path lock = install_.data_dir() / ".lock";
    ASSERT_TRUE(fs::create_directory(lock));
    const timespec later[2] = {{::time(nullptr) + 86400, 0}, {::time(nullptr) + 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), later, 0), 0);

    for (int i = 0; i < 10; ++i)
        writers[static_cast<std::size_t>(i)]->send(request(
            i + 1, "set", {{"type", "work"}, {"name", "key-" + std::to_string(i)}, {"value", "v"}, {"purpose", "store"}}));
    // A moment for the writes to reach the lock; what is checked is the order of the answers.
    std::this_thread::sleep_for(500ms);
    const std::string types = reader->exchange(request(20, "listTypes", json::object()));
    EXPECT_NE(types.find("\"ok\":true"), std::string::npos) << types;
    EXPECT_EQ(sessions(), "{\"sessions\":11}\n");
    for (const auto& writer : writers)
        EXPECT_FALSE(writer->readable());  // answered before any write finished

    for (int i = 0; i < 10; ++i) {
        const std::string reply = writers[static_cast<std::size_t>(i)]->read_line(120s);
        EXPECT_NE(reply.find("Vault is busy (timed out acquiring write lock)"), std::string::npos) << reply;
        EXPECT_NE(reply.find("\"ok\":false"), std::string::npos) << reply;
    }
    fs::remove(lock);
}

}  // namespace
}  // namespace ct::e2e
