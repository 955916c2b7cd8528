// The local session over a real socket pair and a real vault in a temporary folder, with a
// slow stand-in in place of the dispatcher: framing, concurrency limits, the first-message
// rules and the handshake deadline.
#include "ct-async/blocking_lane.hpp"
#include "ct-helper/local_session.hpp"
#include "ct-platform/refusal_audit.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/sid.hpp"
#include "ct-core/vault_ops.hpp"
#include "ct-ipc/records.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/unlock.hpp"
#include "in_memory_registry.hpp"
#include "support/in_memory_remote.hpp"
#include "support/real_remote_runtime.hpp"
#include "support/lane_context.hpp"
#include "support/line_client.hpp"
#include "support/process.hpp"
#include "support/software_key_ops.hpp"
#include "support/staged_root.hpp"

namespace ct::helper {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAuth = R"({"op":"auth","purpose":"deploy","cwd":"/","ppid":1,"session":"s1","client":"probe"})";
const std::string kReady = R"({"protocol":4,"ready":true})";

std::string slow(int id) { return R"({"id":)" + std::to_string(id) + R"(,"op":"slow"})"; }
std::string done(std::uint64_t id) { return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":"done"})"; }

// The stand-in answerer: each request waits until the gate opens, then answers "done".
struct Gate {
    std::atomic<int> entered{0};
    std::atomic<bool> open{false};
    std::atomic<SessionWriter*> writer{nullptr};
};

asio::awaitable<void> slow_answer(std::shared_ptr<Gate> gate, std::uint64_t id, SessionWriter& writer) {
    gate->writer = &writer;
    ++gate->entered;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!gate->open) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    const auto reply = ipc::serialize_response(ipc::Response::success(id, ct::base::json::Json("done")));
    co_await writer.write_json_line(reply);
}

// One session on a runtime of two threads with a blocking lane of its own; the test holds the
// client's end of the pair.
class Running {
  public:
    // `send_buffer`: the session's send buffer in bytes (0: the system's), so that a client
    // that does not read fills it soon.
    explicit Running(LocalSessionInputs inputs, int send_buffer = 0) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        if (send_buffer > 0 && ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0)
            throw std::runtime_error("setsockopt failed");
        client_.adopt(fds[0]);
        LocalSocket server(context_.io());
        server.assign(asio::local::stream_protocol(), fds[1]);
        auto body = run_local_session(std::move(server), std::move(inputs));
        asio::co_spawn(context_.io(), std::move(body), [this](std::exception_ptr e, ct::base::Status status) {
            result_.set_value(e ? ct::base::Status(ct::base::Error::other("the session threw")) : std::move(status));
        });
        context_.start();
        ended_ = result_.get_future();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
        close_client();
        if (ended_.valid())
            (void)ended_.wait_for(10s);
        context_.stop();
    }

    void send(const std::string& bytes) const { client_.send(bytes); }
    // The next line without its LF; "[closed]" at the end, "[timeout]" when none came.
    std::string line(std::chrono::milliseconds limit = 10s) { return client_.line(limit); }

    // The session's outcome: "ok", its error text, or "[running]".
    std::string outcome(std::chrono::milliseconds limit = 10s) {
        if (ended_.wait_for(limit) != std::future_status::ready)
            return "[running]";
        if (!outcome_)
            outcome_ = ended_.get();
        return outcome_->ok() ? "ok" : outcome_->error().message;
    }

    void close_client() { client_.close(); }
    int client() const { return client_.fd(); }

  private:
    test::LaneContext context_;
    std::promise<ct::base::Status> result_;
    std::future<ct::base::Status> ended_;
    std::optional<ct::base::Status> outcome_;
    test::LineClient client_;
};

class LocalSessionTest : public ::testing::Test {
  protected:
    // One vault for the suite (initialising it costs a passphrase hash); each test copies it.
    static void SetUpTestSuite() {
        made_ = std::make_unique<test::TempDir>("ct-session-vault");
        vault::Vault made = vault::build_data_dir_paths(made_->path());
        test::SoftwareKeyOps provider;
        const auto initialised = vault::initialize_vault(made, provider, "a long test passphrase", "test vault");
        ASSERT_TRUE(initialised.ok()) << initialised.error().message;
    }
    static void TearDownTestSuite() { made_.reset(); }

    void SetUp() override {
        i18n::set_language("en");
        fs::copy(made_->path(), dir_.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }

    LocalSessionInputs inputs() {
        LocalSessionInputs in;
        in.vault = std::make_shared<vault::Vault>(vault::build_data_dir_paths(dir_.path()));
        in.agent_trust = "none";
        in.key = std::make_shared<test::SoftwareKeyOps>();
        in.answer = [gate = gate_](const ipc::Request& request, SessionWriter& writer) {
            return slow_answer(gate, request.id, writer);
        };
        return in;
    }

    // The audit lines with this op.
    std::size_t audited(const std::string& op) const { return audit_lines(op).size(); }

    // The audit lines with this op, without their time and process id.
    std::vector<nlohmann::json> audit_lines(const std::string& op) const {
        std::ifstream in(dir_.path() / "audit.log");
        std::vector<nlohmann::json> out;
        for (std::string line; std::getline(in, line);) {
            auto record = nlohmann::json::parse(line);
            if (record.value("op", "") != op)
                continue;
            record.erase("ts");
            record.erase("pid");
            out.push_back(std::move(record));
        }
        return out;
    }

    // The handshake, then eight requests that hold every permit until the gate opens.
    void start_eight_held(Running& session) {
        session.send(kAuth + "\n");
        ASSERT_EQ(session.line(), kReady);
        std::string running;
        for (int id = 1; id <= 8; ++id)
            running += slow(id) + "\n";
        session.send(running);
        ASSERT_TRUE(test::eventually([&] { return gate_->entered == 8; }));
    }

    static inline std::unique_ptr<test::TempDir> made_;
    test::TempDir dir_{"ct-session"};
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(LocalSessionTest, ANinthRequestIsBusyWhileEightRunAndTheEightStillAnswer) {
    auto in = inputs();
    in.caller = remote::RemoteCallerInfo{remote::kCallerRuntimeBudgetSeconds, 0, 4242, remote::RemoteCaller::cli};
    Running session(std::move(in));
    // The handshake and nine requests in one write: handled in order, the requests only
    // after the ready reply.
    std::string burst = kAuth + "\n";
    for (int id = 1; id <= 9; ++id)
        burst += slow(id) + "\n";
    session.send(burst);
    EXPECT_EQ(session.line(), kReady);
    EXPECT_EQ(session.line(), R"({"error":"Session busy; retry later","id":9,"ok":false})");
    ASSERT_TRUE(test::eventually([&] { return gate_->entered == 8; }));
    // Remote operations share the permits: busy in the remote form.
    session.send(R"({"op":"remote.status","id":10,"params":{}})" "\n");
    EXPECT_EQ(session.line(), R"({"error":{"code":"busy","message":"busy"},"id":10,"ok":false})");

    gate_->open = true;
    std::set<std::string> replies;
    for (int i = 0; i < 8; ++i)
        replies.insert(session.line());
    std::set<std::string> expected;
    for (std::uint64_t id = 1; id <= 8; ++id)
        expected.insert(done(id));
    EXPECT_EQ(replies, expected);

    // Permits are back: the session goes on, and a remote operation finds no runtime.
    session.send(slow(11) + "\n" + R"({"op":"remote.pending.list","params":{}})" "\n");
    std::set<std::string> last{session.line(), session.line()};
    EXPECT_EQ(last, (std::set<std::string>{done(11), R"({"error":{"code":"remote_unavailable","message":"remote_unavailable"},"ok":false})"}));
    session.close_client();
    EXPECT_EQ(session.outcome(), "ok");
    EXPECT_EQ(audited("session-end"), 1u);
}

TEST_F(LocalSessionTest, SixteenPendingTasksEndTheSession) {
    Running session(inputs());
    ASSERT_NO_FATAL_FAILURE(start_eight_held(session));
    // With the writer held, busy replies cannot finish: 8 running and 8 waiting make 16.
    SessionWriter* writer = gate_->writer;
    ASSERT_TRUE(writer->lock().try_lock());
    std::string waiting;
    for (int id = 9; id <= 16; ++id)
        waiting += slow(id) + "\n";
    session.send(waiting);
    // Nothing has ended yet; the next request is one too many.
    EXPECT_EQ(session.outcome(200ms), "[running]");
    session.send(slow(17) + "\n");
    EXPECT_EQ(session.outcome(), "Too many pending requests");
    // Every task was cancelled and waited for; none of them wrote a word.
    EXPECT_EQ(session.line(), "[closed]");
    EXPECT_EQ(audited("session-end"), 1u);
}

TEST_F(LocalSessionTest, ABurstOfBusyRequestsIsAnsweredWhileRepliesCanBeWritten) {
    Running session(inputs());
    ASSERT_NO_FATAL_FAILURE(start_eight_held(session));
    // Twenty more in one write: each busy reply goes out before the next line is taken, so
    // none of them counts towards the limit for long.
    std::string burst;
    for (int id = 9; id <= 28; ++id)
        burst += slow(id) + "\n";
    session.send(burst);
    for (int id = 9; id <= 28; ++id)
        EXPECT_EQ(session.line(), R"({"error":"Session busy; retry later","id":)" + std::to_string(id) + R"(,"ok":false})");
    EXPECT_EQ(session.outcome(200ms), "[running]");
    gate_->open = true;
    for (int i = 0; i < 8; ++i)
        (void)session.line();
    session.close_client();
    EXPECT_EQ(session.outcome(), "ok");
}

TEST_F(LocalSessionTest, BusyRepliesAClientDoesNotReadPileUpAndEndTheSessionWithEveryLineWhole) {
    Running session(inputs(), 4096);
    ASSERT_NO_FATAL_FAILURE(start_eight_held(session));
    // The client reads nothing: once the socket takes no more, busy replies wait, and count.
    std::string burst;
    for (int id = 9; id <= 200; ++id)
        burst += slow(id) + "\n";
    session.send(burst);
    EXPECT_EQ(session.outcome(), "Too many pending requests");
    // What went out are whole busy replies, in order, and nothing after them.
    int id = 9;
    for (std::string line = session.line(); line != "[closed]"; line = session.line(), ++id)
        ASSERT_EQ(line, R"({"error":"Session busy; retry later","id":)" + std::to_string(id) + R"(,"ok":false})");
    EXPECT_GT(id, 9);
    EXPECT_LT(id, 200);
}

TEST_F(LocalSessionTest, TheEndCancelsRequestsStartedJustBefore) {
    // The request's task is started by the same chunk that ends the session: it is
    // cancelled before it can answer, and the session still ends.
    Running session(inputs());
    session.send(kAuth + "\n" + slow(1) + "\n{}\n");
    EXPECT_EQ(session.line(), kReady);
    EXPECT_EQ(session.outcome(), "Protocol error: invalid JSON");
    gate_->open = true;
    EXPECT_EQ(session.line(), "[closed]");
}

// Remote lines of a ready session: the caller is checked first, then the line, then whether
// remote approval runs.
TEST_F(LocalSessionTest, RemoteRequestsOfAReadySession) {
    gate_->open = true;
    const std::string forbidden = R"({"error":{"code":"forbidden","message":"forbidden"},"id":9,"ok":false})";
    const std::string unreadable = R"({"op":"remote.nothing","id":9})";
    {
        Running session(inputs());
        session.send(kAuth + "\n");
        ASSERT_EQ(session.line(), kReady);
        session.send(unreadable + "\n" + R"({"op":"remote.grant.list","params":{},"id":9})" "\n");
        EXPECT_EQ(session.line(), forbidden);
        EXPECT_EQ(session.line(), forbidden);
    }
    auto in = inputs();
    in.caller = remote::RemoteCallerInfo{remote::kCallerRuntimeBudgetSeconds, 0, 4242, remote::RemoteCaller::cli};
    Running session(std::move(in));
    session.send(kAuth + "\n");
    ASSERT_EQ(session.line(), kReady);
    session.send(unreadable + "\n");
    EXPECT_EQ(session.line(), R"({"error":{"code":"invalid_remote_op","message":"invalid_remote_op"},"id":9,"ok":false})");
    session.send(R"({"op":"remote.grant.list","params":{},"id":10})" "\n");
    EXPECT_EQ(session.line(), R"({"error":{"code":"remote_unavailable","message":"remote_unavailable"},"id":10,"ok":false})");
    // The session goes on after remote replies.
    session.send(slow(11) + "\n");
    EXPECT_EQ(session.line(), done(11));
}

TEST_F(LocalSessionTest, ARemoteFirstLineFromACallerWithoutKindIsForbidden) {
    Running session(inputs());
    session.send(R"({"op":"remote.pending.list","params":{}})" "\n");
    EXPECT_EQ(session.line(), R"({"error":{"code":"forbidden","message":"forbidden"},"id":null,"ok":false})");
    EXPECT_EQ(session.line(), "[closed]");
    EXPECT_EQ(session.outcome(), "ok");
    EXPECT_EQ(audited("ipc_rejected"), 1u);
    EXPECT_EQ(audited("session-end"), 0u);
}

// Many untrusted remote first lines: each is refused as before, but the log gains ten lines a
// second and one summary a second whose counts add up to every refusal.
TEST_F(LocalSessionTest, AFloodOfUntrustedRemoteLinesIsAuditedAtABoundedRate) {
    const auto refuse_one = [&] {
        Running session(inputs());
        session.send(R"({"op":"remote.pending.list","params":{}})" "\n");
        EXPECT_EQ(session.line(), R"({"error":{"code":"forbidden","message":"forbidden"},"id":null,"ok":false})");
        EXPECT_EQ(session.line(), "[closed]");
    };
    const auto counted = [&] {
        std::size_t sum = 0;
        for (const auto& line : audit_lines("ipc_rejected"))
            sum += line.value("count", std::size_t{1});
        return sum;
    };
    constexpr std::size_t kFlood = 30;
    const auto started = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    for (; sent < kFlood; ++sent)
        refuse_one();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(audited("ipc_rejected"), kFlood);
    // A session's summary timer ends with its runtime; the first refusal of a later second
    // writes the summary of the one before.
    EXPECT_TRUE(test::eventually([&] {
        refuse_one();
        ++sent;
        return counted() == sent;
    }));
    const std::vector<nlohmann::json> lines = audit_lines("ipc_rejected");
    EXPECT_LE(lines.size(), (platform::RefusalAudit::kPerSecond + 1) * (static_cast<std::size_t>(seconds.count()) + 3));
    const auto summary = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.contains("count"); });
    ASSERT_NE(summary, lines.end());
    EXPECT_EQ((*summary)["reason"], "untrusted_caller");
    EXPECT_EQ((*summary)["last_reason"], "untrusted_caller");
    EXPECT_EQ((*summary)["ok"], false);
}

TEST_F(LocalSessionTest, FramingLimitsAndBadLines) {
    constexpr std::size_t kLimit = 1048575;
    // A request line of exactly `size` bytes (without its LF).
    auto padded = [](std::size_t size) {
        std::string line = R"({"id":1,"op":"slow","params":{"pad":")";
        const std::string tail = R"("}})";
        line.append(size - line.size() - tail.size(), 'x');
        return line + tail;
    };
    struct Case {
        const char* name;
        std::string bytes;  // sent after the handshake
        std::string reply;  // the next line the client reads
        std::string outcome;
    } cases[] = {
        {"longest line", padded(kLimit) + "\n", done(1), "ok"},
        {"blank lines first", " \t\n\n" + slow(1) + "\n", done(1), "ok"},
        {"one byte too long", padded(kLimit + 1) + "\n", "[closed]", "Request too large"},
        {"no LF within the limit", std::string(kLimit + 1, ' '), "[closed]", "Request too large"},
        {"invalid UTF-8", "{\"id\":1,\"op\":\"\xff\"}\n", "[closed]", "Protocol error: invalid UTF-8"},
        {"not a request", "{}\n", "[closed]", "Protocol error: invalid JSON"},
    };
    gate_->open = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Running session(inputs());
        session.send(kAuth + "\n");
        ASSERT_EQ(session.line(), kReady);
        session.send(c.bytes);
        EXPECT_EQ(session.line(), c.reply);
        session.close_client();
        EXPECT_EQ(session.outcome(), c.outcome);
    }
    EXPECT_EQ(audited("session-end"), std::size(cases));
}

TEST_F(LocalSessionTest, OnlyTheFirstLineHasADeadline) {
    auto in = inputs();
    in.handshake_time = 300ms;
    gate_->open = true;
    {
        // Half a line and nothing more: closed at the deadline without a word.
        Running session(in);
        session.send(R"({"op":"au)");
        EXPECT_EQ(session.line(), "[closed]");
        EXPECT_EQ(session.outcome(), "Timed out waiting for handshake");
    }
    {
        // Invalid UTF-8 before the handshake ends the session the same way.
        Running session(in);
        session.send("\xc3\x28\n");
        EXPECT_EQ(session.line(), "[closed]");
        EXPECT_EQ(session.outcome(), "Protocol error: invalid UTF-8");
    }
    {
        // A ready session that stays idle long past it is still served.
        Running session(in);
        session.send(kAuth + "\n");
        ASSERT_EQ(session.line(), kReady);
        std::this_thread::sleep_for(900ms);
        session.send(slow(1) + "\n");
        EXPECT_EQ(session.line(), done(1));
    }
    EXPECT_EQ(audited("session-end"), 1u);
}

TEST_F(LocalSessionTest, AStreamOfBlankLinesDoesNotStretchTheHandshakeDeadline) {
    auto in = inputs();
    in.handshake_time = 300ms;
    Running session(in);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string line_feeds(65536, '\n');
        while (!stop)
            session.send(line_feeds);
    });
    EXPECT_EQ(session.line(20s), "[closed]");
    stop = true;
    flood.join();
    EXPECT_EQ(session.outcome(), "Timed out waiting for handshake");
}

// What the session tells the test of its gateway.
struct InstalledGateway {
    std::mutex mutex;
    std::shared_ptr<proxy::Gateway> gateway;
    proxy::ApprovalPendingNotifier notify;
};

// The notices run on the session's runtime: whatever the test keeps of them goes first.
struct ForgetGateway {
    std::shared_ptr<InstalledGateway> installed;
    ~ForgetGateway() {
        std::lock_guard lock(installed->mutex);
        installed->gateway.reset();
        installed->notify = nullptr;
    }
};

// The list is answered with its text written from the vault's document: the line is the one
// the answer's value gives, byte for byte, for every form of the request.
TEST_F(LocalSessionTest, TheListLineIsTheLineOfItsValue) {
    LocalSessionInputs in = inputs();
    in.answer = {};
    Running session(std::move(in));
    session.send(kAuth + "\n");
    ASSERT_EQ(session.line(), kReady);
    const std::string sets[] = {
        R"({"id":1,"op":"set","params":{"type":"mail","name":"work","value":"v1","purpose":"store keys for a test","description":"quote \" slash \\ tab \t \u0001 \u00e9 \u4e2d \ud83d\udd11","attributes":{"z":"1","a-b":"2","a":"\n"}}})",
        R"({"id":2,"op":"set","params":{"type":"mail","name":"home","value":"v2","purpose":"store keys for a test"}})",
        R"({"id":3,"op":"set","params":{"type":"web","name":"site","value":"v3","purpose":"store keys for a test","type_description":"sites"}})",
    };
    for (const std::string& set : sets) {
        session.send(set + "\n");
        const std::string stored = session.line();
        EXPECT_NE(stored.find(R"("ok":true)"), std::string::npos) << stored;
    }

    vault::Vault reader = vault::build_data_dir_paths(dir_.path());
    test::SoftwareKeyOps key;
    ASSERT_TRUE(vault::unlock_vault(reader, key, "read").ok());
    const std::string lists[] = {R"({"purpose":"look at the keys"})", R"({"type":null,"purpose":"look at the keys"})",
                                 R"({"type":"","purpose":"look at the keys"})", R"({"type":" mail ","purpose":"look at the keys"})",
                                 R"({"type":"web"})"};
    std::uint64_t id = 10;
    for (const std::string& params : lists) {
        ++id;
        session.send(R"({"id":)" + std::to_string(id) + R"(,"op":"list","params":)" + params + "}\n");
        const auto parsed = ct::base::json::parse(params);
        ASSERT_TRUE(parsed.ok());
        auto value = core::list_op(reader, parsed->root());
        ASSERT_TRUE(value.ok()) << value.error().message;
        const auto expected = ct::base::json::write_compact(ipc::serialize_response(ipc::Response::success(id, *value)));
        EXPECT_EQ(session.line(), std::string(expected.data(), expected.size())) << params;
    }
    session.send(R"({"id":20,"op":"list","params":{"type":"nope"}})" "\n");
    EXPECT_EQ(session.line(), R"({"error":"Credential type \"nope\" not found","id":20,"ok":false})");
}

TEST_F(LocalSessionTest, TheGatewayAuditsWithTheClientAndIsShutOutAtTheEnd) {
    auto installed = std::make_shared<InstalledGateway>();
    auto in = inputs();
    in.peer_sid = base::sid_for_uid(1000);
    in.gateway_installed = [installed](const std::shared_ptr<proxy::Gateway>& gateway,
                                       const proxy::ApprovalPendingNotifier& notify) {
        std::lock_guard lock(installed->mutex);
        installed->gateway = gateway;
        installed->notify = notify;
    };
    const auto gateway_request = [] {
        ct::base::json::Json record = ct::base::json::Json::object();
        record["op"] = "gatewayRequest";
        record["ok"] = true;
        return record;
    };
    {
        Running session(in);
        const ForgetGateway forget{installed};
        std::shared_ptr<proxy::Gateway> gateway;
        proxy::ApprovalPendingNotifier notify;
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard lock(installed->mutex);
            gateway = installed->gateway;
            notify = installed->notify;
            return gateway != nullptr;
        }));
        EXPECT_EQ(gateway->owner_sid(), in.peer_sid);
        gateway->audit(gateway_request());  // before the handshake: no session yet
        // Once a request runs, the handshake has let go of the client context.
        session.send(kAuth + "\n" + slow(1) + "\n");
        ASSERT_EQ(session.line(), kReady);
        ASSERT_TRUE(test::eventually([&] { return gate_->entered == 1; }));
        gateway->audit(gateway_request());
        notify("POST api.example.com/v1/chat");
        EXPECT_EQ(session.line(), R"({"op":"gateway.approval_pending","params":{"label":"POST api.example.com/v1/chat"}})");

        // A notice still waiting for the writer when the session ends is never written, and
        // one given after the end is refused: the socket is gone by then.
        SessionWriter* writer = gate_->writer;
        ASSERT_TRUE(test::eventually([&] { return writer->lock().try_lock(); }));  // the notice is out
        notify("waiting");
        session.send("{}\n");
        EXPECT_EQ(session.outcome(), "Protocol error: invalid JSON");
        EXPECT_TRUE(gateway->closed());
        notify("late");
        writer->lock().unlock();
        // Time for a notice that had slipped through to be written.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(session.line(), "[closed]");
    }
    const nlohmann::json client = {
        {"agent_trust", "none"}, {"client", "probe"}, {"cwd", "/"}, {"ppid", 1}, {"session", "s1"}};
    const std::vector<nlohmann::json> gateway_lines = {
        {{"op", "gatewayRequest"}, {"ok", true}, {"session", nullptr}, {"client", {{"agent_trust", "none"}}}},
        {{"op", "gatewayRequest"}, {"ok", true}, {"session", "s1"}, {"client", client}},
    };
    EXPECT_EQ(audit_lines("gatewayRequest"), gateway_lines);
    const std::vector<nlohmann::json> end_lines = {{{"op", "session-end"}, {"session", "s1"}, {"client", client}}};
    EXPECT_EQ(audit_lines("session-end"), end_lines);
}


// Every gateway the session installs, in order.
struct Gateways {
    std::mutex mutex;
    std::vector<std::shared_ptr<proxy::Gateway>> installed;

    std::shared_ptr<proxy::Gateway> latest() {
        std::lock_guard lock(mutex);
        return installed.empty() ? nullptr : installed.back();
    }
    // What the test keeps of them goes before the session's runtime does.
    void forget() {
        std::lock_guard lock(mutex);
        installed.clear();
    }
};

std::string auth_as(const std::string& session) {
    return R"({"op":"auth","purpose":"deploy","cwd":"/","ppid":1,"session":")" + session + R"(","client":"probe"})";
}

remote::RemoteCallerInfo caller_of(remote::RemoteCaller kind, pid_t agent) {
    return remote::RemoteCallerInfo{remote::kCallerRuntimeBudgetSeconds, 0, static_cast<std::uint32_t>(agent), kind};
}

const std::string kListTypes = R"({"id":1,"op":"listTypes"})";
const std::string kNoTypes = R"({"id":1,"ok":true,"result":[]})";

// Run once against the in-memory runtime and once against the runtime over a real
// approvals database.
class RegisteredSessionTest : public LocalSessionTest, public ::testing::WithParamInterface<bool> {
  protected:
    RegisteredSessionTest() {
        if (GetParam()) {
            real_ = ct::test::make_real_test_runtime(1'800'000'000);
            runtime_ = real_->runtime;
        } else {
            memory_ = ct::test::make_test_runtime(1'800'000'000);
            runtime_ = memory_.runtime;
        }
    }

    // A session answered by the real request road, of a caller of `kind` whose agent is `agent`.
    LocalSessionInputs caller_inputs(remote::RemoteCaller kind, pid_t agent) {
        LocalSessionInputs in = inputs();
        in.answer = nullptr;
        in.caller = caller_of(kind, agent);
        in.gateway_installed = [gateways = gateways_](const std::shared_ptr<proxy::Gateway>& gateway,
                                                      const proxy::ApprovalPendingNotifier&) {
            std::lock_guard lock(gateways->mutex);
            gateways->installed.push_back(gateway);
        };
        return in;
    }

    test::TempDir sids_{"ct-owner-sid"};
    ct::test::TestRuntime memory_;
    std::unique_ptr<ct::test::RealTestRuntime> real_;
    std::shared_ptr<remote::RemoteRuntime> runtime_;
    std::shared_ptr<ct::test::InMemoryRegistry> registry_ =
        std::make_shared<ct::test::InMemoryRegistry>(ct::test::write_own_owner_sid(sids_.path()));
    std::shared_ptr<Gateways> gateways_ = std::make_shared<Gateways>();
};

TEST_P(RegisteredSessionTest, AnInstalledCallerRegistersAfterItsReadyReplyAndGetsANewGateway) {
    ct::test::RemoteInstalled installed({runtime_, nullptr, registry_, nullptr});
    test::ChildProcess agent({"/bin/sleep", "30"}, test::base_environment());
    ct::test::wait_for_exec(agent);
    const auto pid = static_cast<std::uint32_t>(agent.pid());
    for (const auto& [kind, session_text] :
         {std::pair{remote::RemoteCaller::cli, "s1"}, std::pair{remote::RemoteCaller::mcp, "s2"}}) {
        SCOPED_TRACE(session_text);
        Running session(caller_inputs(kind, agent.pid()));
        session.send(auth_as(session_text) + "\n" + kListTypes + "\n");
        EXPECT_EQ(session.line(), kReady);
        EXPECT_EQ(session.line(), kNoTypes);
        {
            std::lock_guard lock(gateways_->mutex);
            ASSERT_EQ(gateways_->installed.size(), 2u);
            EXPECT_TRUE(gateways_->installed[0]->closed());  // the one made at the start
        }
        const auto context = gateways_->latest()->approval_context();
        ASSERT_TRUE(context);
        EXPECT_TRUE(context->approvals);
        if (kind == remote::RemoteCaller::cli) {
            ASSERT_TRUE(context->notifier);
            context->notifier("POST api.example.com/v1/chat", "01ARZ3NDEKTSV4RRFFQ69G5FAV");
            EXPECT_EQ(session.line(),
                      R"({"op":"gateway.approval_pending","params":{"label":"POST api.example.com/v1/chat"}})");
        } else {
            EXPECT_FALSE(context->notifier);
        }
        gateways_->forget();
        session.close_client();
        EXPECT_EQ(session.outcome(), "ok");
    }
    {
        std::lock_guard lock(registry_->mutex);
        ASSERT_EQ(registry_->sessions.size(), 2u);
        EXPECT_EQ(registry_->sessions.at("s1").identity.pid, pid);
        EXPECT_EQ(registry_->sessions.at("s1").unlock_ttl_s, 900u);
        EXPECT_EQ(registry_->sessions.at("s2").session->context.ppid, pid);
    }
    // What the session audits after its registration names the agent as the client's parent.
    for (const char* op : {"listTypes", "session-end"}) {
        const auto lines = audit_lines(op);
        ASSERT_EQ(lines.size(), 2u) << op;
        for (const auto& line : lines)
            EXPECT_EQ(line["client"]["ppid"], pid) << op;
    }
}

TEST_P(RegisteredSessionTest, ARefusedRegistrationEndsTheSessionRightAfterItsReadyReply) {
    ct::test::RemoteInstalled installed({runtime_, nullptr, registry_, nullptr});
    test::ChildProcess agent({"/bin/sleep", "30"}, test::base_environment());
    ct::test::wait_for_exec(agent);
    {
        Running first(caller_inputs(remote::RemoteCaller::cli, agent.pid()));
        first.send(auth_as("s1") + "\n" + kListTypes + "\n");
        ASSERT_EQ(first.line(), kReady);
        ASSERT_EQ(first.line(), kNoTypes);  // registered by now
        gateways_->forget();
    }
    const bool root = ::geteuid() == 0;
    std::optional<test::ChildProcess> stranger;
    if (root) {
        stranger.emplace(std::vector<std::string>{"/bin/sleep", "30"}, test::base_environment(),
                         [] { return test::drop_to(65534, 65534); });
        ct::test::wait_for_exec(*stranger);
    }
    struct Case {
        const char* name;
        pid_t agent;
        const char* session;
        const char* error;
    };
    std::vector<Case> cases{{"the same session text", agent.pid(), "s1", "session_unavailable"}};
    if (root)
        cases.push_back({"another user's agent", stranger->pid(), "s2", "agent_identity_mismatch"});
    else
        std::cerr << "another user's agent is left out: starting one needs root\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Running session(caller_inputs(remote::RemoteCaller::cli, c.agent));
        session.send(auth_as(c.session) + "\n" + kListTypes + "\n");
        EXPECT_EQ(session.line(), kReady);
        EXPECT_EQ(session.line(), "[closed]");
        EXPECT_EQ(session.outcome(), c.error);
        gateways_->forget();
    }
    std::lock_guard lock(registry_->mutex);
    EXPECT_EQ(registry_->sessions.size(), 1u);
    EXPECT_EQ(audited("listTypes"), 1u);  // the first session's alone
    EXPECT_EQ(audited("session-end"), 1u);
}

// Builds every request and leaves each new one pending with the pipeline.
class PendingPipeline final : public remote::ApprovalEngine {
  public:
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint64_t>> routed;  // (op, budget)

    asio::awaitable<ct::base::Result<remote::OperationRequest>> continue_frontend_operation(std::string_view op,
                                                                           const ct::base::json::Json&,
                                                                           const ipc::ClientContext&,
                                                                           const remote::RemoteCallerInfo&,
                                                                           remote::RemoteRuntime&, bool) override {
        remote::OperationRequest request;
        request.extras["op"] = ct::base::json::Json(ct::base::json::String(op.data(), op.size()));
        co_return request;
    }
    asio::awaitable<ct::base::Result<ct::records::ToolResult>> pipeline_route_operation(
        remote::OperationRequest request, std::shared_ptr<remote::RemoteRuntime>, std::uint64_t budget_s) override {
        {
            std::lock_guard lock(mutex);
            routed.emplace_back(ct::base::json::to_std(request.extras.at("op")->get_ref<const ct::base::json::String&>()),
                                budget_s);
        }
        ct::records::ToolResult pending;
        pending.status = ct::records::ToolStatus::approval_pending;
        pending.approval_id = "ap-1";
        co_return pending;
    }
    asio::awaitable<ct::base::Result<ct::records::ToolResult>> wait_for_decision(std::shared_ptr<remote::RemoteRuntime>,
                                                                          std::string, std::uint64_t, std::uint64_t,
                                                                          remote::RequesterKey) override {
        co_return ct::base::Error::other("unused");
    }
};

TEST_P(RegisteredSessionTest, CredentialUsesTakeTheApprovalRoadOnlyWhileRemoteApprovalRuns) {
    remote::reset_remote_for_tests();
    const std::string get = R"({"id":1,"op":"get","params":{"type":"work","name":"api-key","wait_in_call_ms":1500}})";
    const std::string wait = R"({"id":2,"op":"proxyWait","params":{"approval_id":"ap-1"}})";
    const std::string no_purpose = R"({"error":"A purpose is required for this operation","id":1,"ok":false})";
    for (const auto& [kind, wait_error] : {std::pair{remote::RemoteCaller::cli, "remote_unavailable"},
                                           std::pair{remote::RemoteCaller::mcp, "forbidden"}}) {
        Running session(caller_inputs(kind, 4242));
        session.send(kAuth + "\n" + get + "\n" + wait + "\n");
        ASSERT_EQ(session.line(), kReady);
        const std::set<std::string> replies{session.line(), session.line()};
        const std::string refused = R"({"error":")" + std::string(wait_error) + R"(","id":2,"ok":false})";
        EXPECT_EQ(replies, (std::set<std::string>{no_purpose, refused}));
        gateways_->forget();
    }
    EXPECT_EQ(audited("get"), 2u);  // the dispatcher's refusals

    auto engine = std::make_shared<PendingPipeline>();
    ct::test::RemoteInstalled installed({runtime_, engine, nullptr, nullptr});
    Running session(caller_inputs(remote::RemoteCaller::mcp, 4242));
    session.send(kAuth + "\n" + get + "\n");
    ASSERT_EQ(session.line(), kReady);
    EXPECT_EQ(session.line(), R"({"id":1,"ok":true,"result":{"approval_id":"ap-1","status":"approval_pending"}})");
    session.send(kListTypes + "\n");  // not a credential use: still the dispatcher's
    EXPECT_EQ(session.line(), kNoTypes);
    gateways_->forget();
    std::lock_guard lock(engine->mutex);
    EXPECT_EQ(engine->routed, (std::vector<std::pair<std::string, std::uint64_t>>{{"get", 11}}));
    EXPECT_EQ(audited("get"), 2u);
}

std::string resolved_notice(const std::string& id) {
    return R"({"op":"remote.approval.resolved","params":{"approval_id":")" + id + R"(","status":"ok"}})";
}

TEST_P(RegisteredSessionTest, AnMcpSessionIsToldOfItsResolvedApprovalsBetweenItsReplies) {
    if (!GetParam())
        GTEST_SKIP() << "the notifications read the approvals database";
    ct::test::RemoteInstalled installed({runtime_, nullptr, nullptr, nullptr});
    const std::int64_t now = 1'800'000'000;
    ct::test::insert_pending_approval(*runtime_, "ap-1", "approved", 0, 4242, now - 10, now + 600);
    // Approved before the session started: told at once after the ready reply.
    Running session(caller_inputs(remote::RemoteCaller::mcp, 4242));
    session.send(kAuth + "\n");
    ASSERT_EQ(session.line(), kReady);
    EXPECT_EQ(session.line(), resolved_notice("ap-1"));
    // Replies and notifications share the line: each goes out whole.
    std::string burst;
    for (int i = 0; i < 4; ++i)  // within the session's permits: no busy replies
        burst += kListTypes + "\n";
    session.send(burst);
    for (int i = 0; i < 5; ++i)
        ct::test::insert_pending_approval(*runtime_, "ap-n" + std::to_string(i), "approved", 0, 4242, now - 5 + i,
                                          now + 600);
    runtime_->wake_waiters();
    std::vector<std::string> notices;
    int replies = 0;
    while (replies < 4 || notices.size() < 5) {
        const std::string line = session.line();
        ASSERT_NE(line, "[timeout]") << replies << " " << notices.size();
        ASSERT_NE(line, "[closed]");
        if (line == kNoTypes)
            ++replies;
        else
            notices.push_back(line);
    }
    EXPECT_EQ(notices, (std::vector<std::string>{resolved_notice("ap-n0"), resolved_notice("ap-n1"),
                                                 resolved_notice("ap-n2"), resolved_notice("ap-n3"),
                                                 resolved_notice("ap-n4")}));
    // The runtime replaced: the pusher ends, the session goes on.
    ASSERT_TRUE(runtime_->mark_identity_changed().ok());
    session.send(kListTypes + "\n");
    EXPECT_EQ(session.line(), kNoTypes);
    gateways_->forget();
    session.close_client();
    EXPECT_EQ(session.outcome(), "ok");
}

TEST_P(RegisteredSessionTest, ACliSessionIsToldOfNothing) {
    if (!GetParam())
        GTEST_SKIP() << "the notifications read the approvals database";
    ct::test::RemoteInstalled installed({runtime_, nullptr, nullptr, nullptr});
    const std::int64_t now = 1'800'000'000;
    ct::test::insert_pending_approval(*runtime_, "ap-1", "approved", 0, 4242, now - 10, now + 600);
    Running session(caller_inputs(remote::RemoteCaller::cli, 4242));
    session.send(kAuth + "\n" + R"({"op":"remote.grant.list","id":7,"params":{},"notifications":true})" "\n" +
                 kListTypes + "\n");
    ASSERT_EQ(session.line(), kReady);
    // The two requests run side by side: their replies in either order.
    std::set<std::string> replies{session.line(), session.line()};
    EXPECT_EQ(replies, (std::set<std::string>{R"({"id":7,"ok":true,"result":{"grants":[],"next_cursor":null}})",
                                              kNoTypes}));
    gateways_->forget();
    ::shutdown(session.client(), SHUT_WR);
    EXPECT_EQ(session.line(), "[closed]");
}

INSTANTIATE_TEST_SUITE_P(Runtimes, RegisteredSessionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("RealStore") : std::string("InMemory");
                         });

}  // namespace
}  // namespace ct::helper
