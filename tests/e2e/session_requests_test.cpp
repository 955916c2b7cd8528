// Requests of ready local sessions on the staged helper that need the owner: deletions and
// settings changes confirmed or refused through the scripted agent, and the unlock gate
// shared by sessions.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/staged_helper.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kAuth[] = R"({"op":"auth","purpose":"deploy","cwd":"/","ppid":1,"session":"s1","client":"probe"})";

// An owner connection on the helper socket that the test writes and reads line by line. The
// process that connected (a `sleep` run as the owner) lives as long as the test holds the
// connection, so the helper sees a live owner peer throughout.
class OwnerConnection {
  public:
    OwnerConnection(const fs::path& socket, const Environment& env) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair failed");
        holder_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sleep", "600"}, env, [&] {
            if (!drop_to(kOwner, kOwner))
                return false;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                return false;
            return pass_descriptor(pair[1], fd);
        });
        ::close(pair[1]);
        fd_ = receive_descriptor(pair[0]);
        ::close(pair[0]);
    }
    ~OwnerConnection() { close(); }

    bool connected() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }
    void send(const std::string& line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // The next reply line; "[timeout]" or "[closed]" otherwise.
    std::string read_line(std::chrono::milliseconds limit = 20s) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return "[timeout]";
            char c;
            if (::recv(fd_, &c, 1, 0) != 1)
                return "[closed]";
            if (c == '\n')
                return line;
            line.push_back(c);
        }
    }
    std::string exchange(const std::string& line, std::chrono::milliseconds limit = 20s) {
        send(line);
        return read_line(limit);
    }

  private:
    // One byte carrying one descriptor.
    struct DescriptorMessage {
        char byte = 0;
        iovec io{&byte, 1};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))]{};
        msghdr header{};
        DescriptorMessage() {
            header.msg_iov = &io;
            header.msg_iovlen = 1;
            header.msg_control = space;
            header.msg_controllen = sizeof space;
        }
    };
    static bool pass_descriptor(int channel, int fd) {
        DescriptorMessage message;
        cmsghdr* header = CMSG_FIRSTHDR(&message.header);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        return ::sendmsg(channel, &message.header, 0) == 1;
    }
    static int receive_descriptor(int channel) {
        DescriptorMessage message;
        if (::recvmsg(channel, &message.header, MSG_CMSG_CLOEXEC) != 1)
            return -1;
        const cmsghdr* header = CMSG_FIRSTHDR(&message.header);
        if (!header || header->cmsg_type != SCM_RIGHTS)
            return -1;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        return fd;
    }

    std::unique_ptr<ChildProcess> holder_;
    int fd_ = -1;
};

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

    // A session that closes while the owner is still deciding: the later yes deletes nothing.
    script("test-vault\nconfirm hold 3 yes\n");
    {
        auto leaving = open_session();
        leaving->send(request(3, "delete", tidy));
        ASSERT_TRUE(eventually([&] { return agent_requests("confirm").size() == 2; }, 10s));
        leaving->close();
    }
    ASSERT_TRUE(eventually([&] { return sessions() == "{\"sessions\":1}\n"; }, 15s));
    EXPECT_EQ(listed(*session), still_listed);
    const auto lines = audit();
    const auto last_delete =
        std::find_if(lines.rbegin(), lines.rend(), [](const json& line) { return line["op"] == "delete"; });
    ASSERT_NE(last_delete, lines.rend());
    EXPECT_EQ((*last_delete)["ok"], false);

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

TEST_F(SessionRequests, SettingsChangesAskTheOwnerAndNoAgentMeansNo) {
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
    EXPECT_EQ(session->exchange(request(3, "settings", {{"grant_mode", "remember"}, {"purpose", "no prompts"}})),
              "{\"error\":\"The user denied this change\",\"id\":3,\"ok\":false}");
    EXPECT_EQ(session->exchange(request(4, "delete", {{"type", "work"}, {"name", "api-key"}, {"purpose", "tidy up"}})),
              "{\"error\":\"The user denied the delete operation\",\"id\":4,\"ok\":false}");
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

}  // namespace
}  // namespace ct::e2e
