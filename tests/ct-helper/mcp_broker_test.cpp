// The MCP launch broker on socket pairs: the launcher's first line and its refusals, the time
// limits, the stop signal, the trust check and the worker start with injected stand-ins for
// the parts that need an install (the whole path runs in the e2e McpBroker suite); the
// worker registry; the first-instance worker socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/paths.hpp"
#include "ct-helper/mcp_broker.hpp"
#include "ct-helper/os/pipe_socket.hpp"
#include "ct-platform/os/user_process.hpp"
#include "ct-platform/worker_channel.hpp"
#include "support/staged_helper.hpp"
#include "support/staged_root.hpp"

namespace ct::helper {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The launcher is told this one text whatever went wrong. The cause goes to the log alone, so the
// tests below check the reply and the log line together. The line feed is not part of it and is
// added where replies are compared.
constexpr std::string_view kFailed = R"({"ok":false,"reason":"worker-launch-failed"})";

// The launcher as the broker sees it: this process's pid, the fixed session 7, and a parent chosen
// by the test. WorkerStartFailuresLeaveNoSocket expects that 7 back from the start of the worker.
class McpBrokerFakePeer final : public PeerFacts {
  public:
    // Taking a Result lets a test inject a failed parent lookup, as the orphan in
    // RegistrationRules does. A plain uint32_t converts to a successful one.
    explicit McpBrokerFakePeer(base::Result<std::uint32_t> parent) : parent_(std::move(parent)) {
        identity_.process_id = static_cast<std::uint32_t>(::getpid());
        identity_.session_id = 7;
    }
    const platform::ProcessIdentity& identity() const override { return identity_; }
    bool runs(const fs::path&) const override { return false; }
    base::Result<std::uint32_t> parent_process_id() const override { return parent_; }

  private:
    platform::ProcessIdentity identity_;
    base::Result<std::uint32_t> parent_;
};

// Both arguments are pasted in as raw text, not built with the JSON library, so a test can repeat
// a key or break a type. With the default head, context members "lang":"en" give
// {"op":"mcp-launch","protocol":1,"context":{"lang":"en"}} and a line feed.
std::string launch_line(const std::string& context_members, const std::string& head = R"("op":"mcp-launch","protocol":1)") {
    return "{" + head + R"(,"context":{)" + context_members + "}}\n";
}

// There is no trailing comma, so a test that appends a member has to start it with one.
const std::string kGoodContext = R"("cwd":"/home/o","ttl_minutes":60,"lang":"en")";

// A process that runs until released, standing in for a worker that never connects.
base::Result<platform::ProtectedProcess> start_sleeper(const std::string& seconds) {
    platform::os::UserLaunch launch;
    launch.program = "/bin/sleep";
    launch.arguments = {seconds};
    launch.uid = ::getuid();
    launch.gid = ::getgid();
    launch.groups = {::getgid()};
    launch.directory = "/";
    CT_ASSIGN_OR_RETURN(auto process, platform::os::start_user_process(launch));
    // Session 7 matches the session of McpBrokerFakePeer.
    return platform::ProtectedProcess(std::move(process), 7, "");
}

class McpBrokerLaunch : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("CORSANTH_ROOT", root_.path().c_str(), 1);
        // The variable has to be set before the reload, and run_dir() asked for after it, so that
        // the directory is made under the temporary root and not under the machine's own.
        base::paths::reload_root_for_tests();
        fs::create_directories(base::paths::run_dir());
        // The pointer is copied here once, so a test has to change the members of trust_ and not
        // put a new object in its place. Without a gate the check answers at once; with one, the
        // flag is read only after the gate opens.
        services_.trusted = [trust = trust_] {
            if (trust->gate.valid())
                trust->gate.wait();
            return trust->trusted.load();
        };
        services_.start_worker = [this](std::uint32_t session, std::span<const std::uint8_t>,
                                        const std::string& channel, std::optional<uid_t>) {
            {
                std::lock_guard lock(mutex_);
                channels_.push_back(channel);
                sessions_.push_back(session);
            }
            return start_worker_(channel);
        };
        // The clean-up is counted and then reported as failed, so no process is started for it.
        // Tests read the count to see whether a launch reached its teardown.
        services_.start_cleanup = [this](std::uint32_t, std::span<const std::uint8_t>, std::optional<uid_t>) {
            ++cleanups_;
            return base::Result<platform::ProtectedProcess>(base::Error::other("no clean-up here"));
        };
        services_.launch_thread = launch_thread_;
        services_.worker_program = "/nonexistent/ct-mcp";
        services_.log = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            log_.emplace_back(line);
        };
        services_.registry = &registry_;
        // Short limits keep the failing launches quick. A test that measures one limit lengthens
        // the others in its way, or shortens its own, before it calls run().
        services_.limits.trust_check = 2s;
        // Starting a process under the sanitizers on a loaded machine can take longer than a
        // second; only the test of the creation limit itself shortens it.
        services_.limits.worker_creation = 3s;
        services_.limits.acceptance = 500ms;
        services_.limits.worker_hello = 300ms;
        services_.limits.worker_exit = 200ms;
        services_.limits.cleanup_run = 100ms;
    }
    void TearDown() override {
        release_trust_check();
        ::unsetenv("CORSANTH_ROOT");
        base::paths::reload_root_for_tests();
    }

    // Runs one launch whose launcher sends `input` (and half-closes when `close_input`),
    // until the broker ends; returns everything the launcher received.
    std::string run(const std::string& input, bool close_input = true,
                    const std::function<void()>& while_running = {}) {
        // Both ends belong to io_, but the test uses the client end with blocking calls, so it
        // needs no running context for its side.
        asio::local::stream_protocol::socket client(io_), server(io_);
        asio::local::connect_pair(client, server);
        // Nobody reads yet, so the whole input has to fit in the socket's buffer. The largest here
        // is 65538 bytes: 65537 spaces and a line feed.
        if (!input.empty())
            asio::write(client, asio::buffer(input));
        // Only the sending side is closed, so the broker sees the end of the stream and its reply
        // can still come back.
        if (close_input)
            client.shutdown(asio::socket_base::shutdown_send);
        // With a single permit, taken here and moved into the launch, a count of 1 at the end
        // shows that the launch gave it back.
        auto semaphore = async::ConnectionSemaphore::create(1);
        auto permit = semaphore->try_acquire();
        // The launch takes owner_ and stop_ as they are now, so a test has to replace them before
        // it calls run().
        McpLaunch launch{std::move(server), std::move(*permit), owner_, stop_,
                         std::make_shared<McpBrokerFakePeer>(std::uint32_t{4242})};
        // The coroutine is queued before the runner starts, so io_.run() finds work and does not
        // return at once.
        auto done = asio::co_spawn(io_, serve_mcp_launch(std::move(launch), services_), asio::use_future);
        // After an earlier run the context has run out of work and counts as stopped, and run()
        // would return at once without restart(). FirstLineTable comes through here once for each
        // case.
        std::thread runner([this] {
            io_.restart();
            io_.run();
        });
        // This runs on the test's thread while the broker runs on the runner, which is how a test
        // raises the stop signal in the middle of a launch.
        if (while_running)
            while_running();
        // The future tells that the coroutine has ended, the join that io_ has nothing left to do.
        // After both, the client socket is used by this thread alone.
        done.get();
        runner.join();
        EXPECT_EQ(semaphore->available(), 1U) << "the permit goes back when the launch ends";
        std::string reply;
        boost::system::error_code error;
        // This reads to the end of the stream, which comes because the server socket was moved
        // into the launch and goes with it. The error is then the expected end of file and is not
        // looked at.
        asio::read(client, asio::dynamic_buffer(reply), error);
        return reply;
    }

    std::vector<std::string> log() {
        // The lines are copied under the lock, because the broker may still be adding some from
        // another thread.
        std::lock_guard lock(mutex_);
        return log_;
    }

    // The trust check waits until released; set before the launch starts.
    void hold_trust_check() { trust_->gate = trust_->opened.get_future().share(); }
    void release_trust_check() {
        // A future that was never set may not be waited on, so valid() comes first. The second
        // test keeps set_value() from being called twice, which would throw: a test may release
        // the check itself, and TearDown calls this again.
        if (trust_->gate.valid() && trust_->gate.wait_for(0s) != std::future_status::ready)
            trust_->opened.set_value();
    }

    // Only names with the worker prefix count, so other files in the run directory do not disturb
    // the answer.
    bool worker_sockets_left() const {
        for (const auto& entry : fs::directory_iterator(base::paths::run_dir()))
            if (entry.path().filename().string().starts_with(kWorkerSocketPrefix))
                return true;
        return false;
    }

    // Being declared first, the directory is destroyed last, after the members that may still use
    // files in it.
    test::TempDir root_{"ct-mcp-broker"};
    asio::io_context io_;
    std::shared_ptr<ShutdownSignal> stop_ = std::make_shared<ShutdownSignal>();
    std::shared_ptr<platform::LaunchThread> launch_thread_ = std::make_shared<platform::LaunchThread>();
    platform::SidBytes owner_ = platform::process_sid(65534, 65534);
    McpWorkerRegistry registry_;
    McpLaunchServices services_;
    // The trust check's stand-in. A launch that stops waiting for the check lets its thread go,
    // which may then end after the test: the check holds this itself and uses nothing else.
    struct TrustStandIn {
        // False by default, so a launch whose first line is accepted ends at the trust check
        // unless the test says otherwise.
        std::atomic<bool> trusted{false};
        // A promise hands out its future once, so hold_trust_check() can be called once in a test.
        std::promise<void> opened;
        std::shared_future<void> gate;  // when set, the check waits for it
    };
    std::shared_ptr<TrustStandIn> trust_ = std::make_shared<TrustStandIn>();
    // The default start fails, and its message is what the broker is expected to log.
    std::function<base::Result<platform::ProtectedProcess>(const std::string&)> start_worker_ = [](const std::string&) {
        return base::Result<platform::ProtectedProcess>(base::Error::other("no worker here"));
    };
    std::atomic<int> cleanups_{0};
    std::mutex mutex_;
    std::vector<std::string> log_;
    std::vector<std::string> channels_;
    std::vector<std::uint32_t> sessions_;
};

// The cases fall into three groups, told apart by the log. A line of the wrong shape is an invalid
// request, a well-formed line with a value out of range is an invalid context, and an accepted
// line gets as far as the trust check.
TEST_F(McpBrokerLaunch, FirstLineTable) {
    struct Case {
        std::string name;
        std::string input;
        std::string log;  // after "corsanth-helper: MCP worker: "
    };
    // In the raw string the escape stays six plain characters. The NUL appears only when the
    // broker's JSON parser decodes it.
    const std::string nul_cwd = R"("cwd":"/a\u0000b","ttl_minutes":1,"lang":"en")";
    // Limits are tested on both sides: a cwd of 32768 passes and 32769 fails, a ttl of 525600
    // passes and 525601 fails, and 65536 bytes still reach the parser while 65537 are refused for
    // their size. The protocol 4294967297 is 2^32 + 1, which would turn into the accepted 1 if it
    // were cut to 32 bits.
    const std::vector<Case> cases = {
        {"extra key", launch_line(kGoodContext, R"("op":"mcp-launch","protocol":1,"x":1)"), "invalid MCP launch request"},
        {"repeated key", launch_line(kGoodContext, R"("op":"mcp-launch","op":"mcp-launch","protocol":1)"),
         "invalid MCP launch request"},
        {"repeated context key", launch_line(kGoodContext + R"(,"lang":"zh")"), "invalid MCP launch request"},
        {"extra context key", launch_line(kGoodContext + R"(,"mode":1)"), "invalid MCP launch request"},
        {"missing key", R"({"op":"mcp-launch","context":{"cwd":"/","ttl_minutes":1,"lang":"en"}})" "\n",
         "invalid MCP launch request"},
        {"mistyped protocol", launch_line(kGoodContext, R"("op":"mcp-launch","protocol":"1")"),
         "invalid MCP launch request"},
        {"protocol over 32 bits", launch_line(kGoodContext, R"("op":"mcp-launch","protocol":4294967297)"),
         "invalid MCP launch request"},
        {"mistyped grant_mode", launch_line(kGoodContext + R"(,"grant_mode":1)"), "invalid MCP launch request"},
        {"array form", R"(["mcp-launch",1,{"cwd":"/","ttl_minutes":1,"lang":"en"}])" "\n",
         "invalid MCP launch request"},
        {"not JSON", "hello\n", "invalid MCP launch request"},
        {"protocol 2", launch_line(kGoodContext, R"("op":"mcp-launch","protocol":2)"), "invalid MCP launch context"},
        {"wrong op", launch_line(kGoodContext, R"("op":"mcp-worker","protocol":1)"), "invalid MCP launch context"},
        {"lang fr", launch_line(R"("cwd":"/","ttl_minutes":1,"lang":"fr")"), "invalid MCP launch context"},
        {"cwd of 32769", launch_line(R"("cwd":")" + std::string(32769, 'a') + R"(","ttl_minutes":1,"lang":"en")"),
         "invalid MCP launch context"},
        {"empty cwd", launch_line(R"("cwd":"","ttl_minutes":1,"lang":"en")"), "invalid MCP launch context"},
        {"cwd with NUL", launch_line(nul_cwd), "invalid MCP launch context"},
        {"ttl 525601", launch_line(R"("cwd":"/","ttl_minutes":525601,"lang":"en")"), "invalid MCP launch context"},
        {"unknown grant_mode", launch_line(kGoodContext + R"(,"grant_mode":"always")"), "invalid MCP launch context"},
        // Accepted launches go on to the trust check, which refuses here.
        {"ttl 525600, grant_mode null", launch_line(R"("cwd":"/","ttl_minutes":525600,"grant_mode":null,"lang":"zh")"),
         "MCP worker is not trusted"},
        {"ttl 525600, no grant_mode", launch_line(R"("cwd":"/","ttl_minutes":525600,"lang":"en")"),
         "MCP worker is not trusted"},
        {"cwd of 32768, per_session", launch_line(R"("cwd":")" + std::string(32768, 'a') +
                                                  R"(","ttl_minutes":0,"grant_mode":"per_session","lang":"en")"),
         "MCP worker is not trusted"},
        {"65536 bytes before the line feed", std::string(65536, ' ') + "\n", "invalid MCP launch request"},
        {"65537 bytes before the line feed", std::string(65537, ' ') + "\n", "worker hello too large"},
        {"end of stream before the line feed", launch_line(kGoodContext).substr(0, 20), "unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // All cases share one fixture, so lines of the case before have to go first.
            std::lock_guard lock(mutex_);
            log_.clear();
        }
        // run() closes the sending side after the input. This is why the line cut to 20 characters
        // ends with an end of file and not with the time limit.
        EXPECT_EQ(run(c.input), std::string(kFailed) + "\n");
        // Comparing the whole vector also proves that a refusal logs exactly one line.
        EXPECT_EQ(log(), std::vector<std::string>{"corsanth-helper: MCP worker: " + c.log});
    }
    EXPECT_TRUE(channels_.empty()) << "no worker is started for a refused launch";
}

TEST_F(McpBrokerLaunch, SilentLauncherTimesOut) {
    services_.limits.launch_line = 300ms;
    const auto begun = std::chrono::steady_clock::now();
    // The stream stays open and empty, so the broker gets neither data nor an end of file, and the
    // time limit is left to end the launch.
    EXPECT_EQ(run("", false), std::string(kFailed) + "\n");
    // Only the lower bound is checked, since a loaded machine may add any delay on top.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, services_.limits.launch_line);
    EXPECT_EQ(log(), std::vector<std::string>{"corsanth-helper: MCP worker: worker hello timed out"});
}

TEST_F(McpBrokerLaunch, StopSignalEndsQuietlyBeforeTheWorker) {
    // Raised before the launch, during the first read, and during the trust check.
    stop_->raise();
    // The line is valid, so without the signal the launch would reach the trust check and answer
    // with the failure line. An empty reply shows that the signal won.
    EXPECT_EQ(run(launch_line(kGoodContext)), "");
    // The old signal has been raised, so the next launch gets a new one. The callbacks below reach
    // stop_ through the fixture and so raise the current one.
    stop_ = std::make_shared<ShutdownSignal>();
    // The limit is far above the 50 ms before the signal; if it ran out first, the reply would be
    // the failure line.
    services_.limits.launch_line = 2s;
    EXPECT_EQ(run("", false, [this] {
                  std::this_thread::sleep_for(50ms);
                  stop_->raise();
              }),
              "");
    stop_ = std::make_shared<ShutdownSignal>();
    // The check would say yes here. If the launch went on after the signal, a worker would be
    // started and channels_ would show it.
    trust_->trusted = true;
    hold_trust_check();
    services_.limits.trust_check = 5s;
    EXPECT_EQ(run(launch_line(kGoodContext), true, [this] {
                  std::this_thread::sleep_for(50ms);
                  stop_->raise();
              }),
              "");
    release_trust_check();
    // The log is not cleared between the three launches, so this covers all of them.
    EXPECT_TRUE(log().empty());
    EXPECT_TRUE(channels_.empty());
}

TEST_F(McpBrokerLaunch, TrustCheckOverItsTimeIsNotTrusted) {
    // The check answers only after the launch has ended: released in TearDown, its thread
    // ends while the fixture is being destroyed.
    trust_->trusted = true;
    hold_trust_check();
    // The held check would answer yes, so the refusal can come only from this limit. It is logged
    // with the same text as a real no.
    services_.limits.trust_check = 100ms;
    EXPECT_EQ(run(launch_line(kGoodContext)), std::string(kFailed) + "\n");
    EXPECT_EQ(log(), std::vector<std::string>{"corsanth-helper: MCP worker: MCP worker is not trusted"});
}

TEST_F(McpBrokerLaunch, WorkerStartFailuresLeaveNoSocket) {
    trust_->trusted = true;
    EXPECT_EQ(run(launch_line(kGoodContext)), std::string(kFailed) + "\n");
    EXPECT_EQ(log(), std::vector<std::string>{"corsanth-helper: MCP worker: no worker here"});
    // An assertion and not an expectation, because the lines below index the vectors.
    ASSERT_EQ(channels_.size(), 1U);
    EXPECT_TRUE(platform::is_worker_channel_name(channels_[0]));
    EXPECT_EQ(channels_[0], platform::is_worker_channel_name(channels_[0]) ? channels_[0] : "");
    EXPECT_EQ(sessions_[0], 7U) << "the launcher's session";
    EXPECT_FALSE(worker_sockets_left());
    EXPECT_EQ(cleanups_, 0) << "no worker, no teardown";
}

class McpBrokerWorker : public McpBrokerLaunch {
  protected:
    void SetUp() override {
        // The skip returns from SetUp, so neither the base SetUp nor the test body runs. TearDown
        // still does, and finds no gate to release.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: workers are started with a uid switch";
        McpBrokerLaunch::SetUp();
        trust_->trusted = true;
    }
};

// The broker gives up after 300 ms, while the start takes at least 500 ms. The reply and the log
// come from the timeout, and the process appears when nobody waits for it any more.
TEST_F(McpBrokerWorker, LateWorkerIsReleased) {
    services_.limits.worker_creation = 300ms;
    std::atomic<std::uint32_t> pid{0};
    start_worker_ = [&pid](const std::string&) {
        std::this_thread::sleep_for(500ms);
        auto started = start_sleeper("30");
        if (started)
            pid = started->pid();
        return started;
    };
    EXPECT_EQ(run(launch_line(kGoodContext)), std::string(kFailed) + "\n");
    EXPECT_EQ(log(), std::vector<std::string>{"corsanth-helper: MCP worker: MCP worker creation timed out"});
    EXPECT_FALSE(worker_sockets_left());
    // The launch thread finishes the start and lets the worker go at once.
    std::this_thread::sleep_for(600ms);
    // A pid of 0 would make the kill() below address the test's own process group and succeed.
    ASSERT_NE(pid.load(), 0U);
    // Signal 0 sends nothing and only asks whether the process exists. A dead process that was not
    // waited for still exists, so the worker has to be reaped as well as ended.
    EXPECT_NE(::kill(static_cast<pid_t>(pid.load()), 0), 0) << "the late worker was released";
}

TEST_F(McpBrokerWorker, WorkerThatNeverConnectsOrDies) {
    struct Case {
        std::string seconds;
        std::string log;
        std::chrono::milliseconds most;
    };
    // A worker that ends is noticed through its pidfd, long before the acceptance limit.
    services_.limits.acceptance = 1500ms;
    // The first worker ends after 0.2 s and the launch has to be over within 1200 ms, below the
    // acceptance limit of 1500 ms, so the exit itself was noticed. The second uses up the 1500 ms,
    // and 4000 ms leaves room for the teardown but not for waiting out its 30 s.
    const Case cases[] = {
        {"0.2", "MCP worker exited before connecting", 1200ms},
        {"30", "MCP worker did not connect", 4000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        {
            std::lock_guard lock(mutex_);
            log_.clear();
        }
        std::uint32_t pid = 0;
        start_worker_ = [&pid, &c](const std::string&) {
            auto started = start_sleeper(c.seconds);
            if (started)
                pid = started->pid();
            return started;
        };
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(run(launch_line(kGoodContext)), std::string(kFailed) + "\n");
        EXPECT_LT(std::chrono::steady_clock::now() - begun, c.most);
        EXPECT_EQ(log(), std::vector<std::string>{"corsanth-helper: MCP worker: " + c.log});
        EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the worker is gone after the teardown";
        EXPECT_FALSE(worker_sockets_left());
    }
    // The count runs over both cases, one clean-up for each.
    EXPECT_EQ(cleanups_, 2) << "every teardown starts the clean-up";
}

TEST_F(McpBrokerWorker, StopWhileAcceptingIsLoggedWithoutReply) {
    std::atomic<bool> worker_started{false};
    start_worker_ = [&worker_started](const std::string&) {
        auto started = start_sleeper("30");
        // Set even when the start failed, so the waiting loop below ends and the log comparison
        // shows the failure.
        worker_started = true;
        return started;
    };
    // Long enough that the signal, and not this limit, ends the launch.
    services_.limits.acceptance = 10s;
    EXPECT_EQ(run(launch_line(kGoodContext), true, [&] {
                  while (!worker_started)
                      std::this_thread::sleep_for(10ms);
                  // The flag is set before the broker has the start's result. The pause lets it go
                  // on to wait for the connection, so that the signal falls into the acceptance.
                  std::this_thread::sleep_for(100ms);
                  stop_->raise();
              }),
              "");
    // Unlike a stop before the worker exists, which logs nothing, a stop from here on leaves a
    // line and needs a clean-up. The launcher gets no reply in either case.
    EXPECT_EQ(log(), std::vector<std::string>{"corsanth-helper: MCP worker: service stopped"});
    EXPECT_EQ(cleanups_, 1);
}

// The worker stub as the worker, run as the owner: the acceptance, the registry entry while
// the relay runs, and an I/O error after Started.
TEST_F(McpBrokerWorker, RelayRegistersTheWorkerAndLogsAnIoError) {
    constexpr uid_t kWorkerUid = 65534;
    // The stub runs under another uid and has to be able to enter the temporary root and read in
    // it.
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root_.path() / "fake-mcp");
    // The stub's directory belongs to the worker's uid so that files can be written there; the
    // test reads "ready" from it below.
    ASSERT_EQ(::chown((root_.path() / "fake-mcp").c_str(), kWorkerUid, kWorkerUid), 0);
    const std::string stub = test::build_bin_dir() + "/ct-fake-mcp";
    services_.worker_program = stub;
    // A real process has to start and connect here, so the fixture's short limits would be too
    // tight.
    services_.limits.acceptance = 15s;
    services_.limits.worker_hello = 5s;
    owner_ = platform::process_sid(kWorkerUid, kWorkerUid);
    std::atomic<std::uint32_t> worker_pid{0};
    // The return type is spelled out because the macro returns an error and the last line a
    // process, from which the compiler could not deduce one type.
    start_worker_ = [&](const std::string& channel) -> base::Result<platform::ProtectedProcess> {
        platform::os::UserLaunch launch;
        launch.program = stub;
        launch.arguments = {"--worker", "--channel", channel};
        launch.uid = kWorkerUid;
        launch.gid = kWorkerUid;
        launch.groups = {kWorkerUid};
        // The worker gets the same temporary root, so it looks for the channel's socket where the
        // broker makes it.
        launch.environment = {"CORSANTH_ROOT=" + root_.path().string()};
        launch.directory = "/";
        CT_ASSIGN_OR_RETURN(auto process, platform::os::start_user_process(launch));
        worker_pid = process.pid();
        return platform::ProtectedProcess(std::move(process), 7, "");
    };

    // The steps of run() are repeated here because this test has to read, write and close the
    // launcher's end while the relay is still running.
    asio::local::stream_protocol::socket client(io_), server(io_);
    asio::local::connect_pair(client, server);
    // "ping" follows in the same write, so the broker may read it together with the launch line.
    // Bytes after the first line feed have to reach the worker and not be dropped.
    asio::write(client, asio::buffer(launch_line(kGoodContext) + "ping\n"));
    auto semaphore = async::ConnectionSemaphore::create(1);
    McpLaunch launch{std::move(server), std::move(*semaphore->try_acquire()), owner_, stop_,
                     std::make_shared<McpBrokerFakePeer>(std::uint32_t{4242})};
    auto done = asio::co_spawn(io_, serve_mcp_launch(std::move(launch), services_), asio::use_future);
    std::thread runner([this] {
        io_.restart();
        io_.run();
    });
    std::string received;
    boost::system::error_code error;
    asio::read_until(client, asio::dynamic_buffer(received), "ping\n", error);
    // The answer comes before the first relayed byte, and the echo shows that both directions
    // work.
    EXPECT_EQ(received, "{\"ok\":true}\nping\n") << error.message() << " " << ::testing::PrintToString(log());
    // While the relay runs, the worker stands for the launcher's parent, and only once.
    EXPECT_EQ(registry_.launcher_parent(worker_pid), 4242U);
    // A different launcher, with parent 77, tries to claim the worker that is already registered.
    const McpBrokerFakePeer other(std::uint32_t{77});
    auto again = register_mcp_worker(registry_, worker_pid, other);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "untrusted_caller");
    // The values are those of kGoodContext, with no grant mode because the launch line had none.
    // The launcher's context thus reached the worker unchanged.
    EXPECT_EQ(base::json::to_std(base::json::write_compact(platform::ready_json(platform::Ready{true, {"/home/o", 60, std::nullopt, "en"}}))) +
                  "\n",
              test::read_file(root_.path() / "fake-mcp/ready"));

    // The launcher goes with bytes unread: the broker's next read fails.
    asio::write(client, asio::buffer(std::string("pong\n")));
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // available() shows that the echo has arrived without reading it. The bytes have to stay
    // unread: on Linux, closing a Unix stream socket with unread data gives the other end a
    // connection reset, while closing an empty one gives a plain end of file.
    while (client.available() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(client.available(), 0U) << "the echo came back";
    client.close();
    done.get();
    runner.join();
    const auto lines = log();
    ASSERT_EQ(lines.size(), 1U) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "corsanth-helper: MCP worker: Connection reset by peer");
    EXPECT_FALSE(registry_.launcher_parent(worker_pid)) << "the entry goes with the launch";
    EXPECT_FALSE(worker_sockets_left());
    EXPECT_EQ(cleanups_, 1);
}

// The registry maps a worker's pid to the parent of its launcher. An entry is made once and stays
// until it is unregistered.
TEST(McpWorkerRegistry, RegistrationRules) {
    McpWorkerRegistry registry;
    const McpBrokerFakePeer launcher(std::uint32_t{900});
    const McpBrokerFakePeer orphan(base::Error::other("Process parent unavailable"));
    ASSERT_TRUE(register_mcp_worker(registry, 1234, launcher));
    EXPECT_EQ(registry.launcher_parent(1234), 900U);

    struct Case {
        std::string name;
        std::uint32_t worker;
        const PeerFacts* peer;
    };
    // Each case breaks one rule, and all are refused with the same message, so the caller does not
    // learn which.
    const Case refused[] = {
        {"second registration of a pid", 1234, &launcher},
        {"worker pid 0", 0, &launcher},
        {"launcher without a parent", 55, &orphan},
    };
    for (const auto& c : refused) {
        auto status = register_mcp_worker(registry, c.worker, *c.peer);
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error().message, "untrusted_caller") << c.name;
    }
    EXPECT_EQ(registry.launcher_parent(1234), 900U) << "a refused registration changes nothing";
    // The failed parent lookup must not leave an entry without a parent.
    EXPECT_FALSE(registry.launcher_parent(55));
    unregister_mcp_worker(registry, 1234);
    EXPECT_FALSE(registry.launcher_parent(1234));
    unregister_mcp_worker(registry, 1234);  // absent: nothing happens
}

TEST(McpWorkerSocket, FirstInstanceRefusesATakenNameAndStaleOnesAreCleared) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the access list names another uid";
    test::TempDir dir("ct-worker-socket");
    const fs::path path = dir.path() / "corsanth-mcp-worker-0123456789abcdef0123456789abcdef";
    auto security = os::PipeSecurity::build(65534);
    ASSERT_TRUE(security);
    auto first = os::create_first_pipe_instance(path, *security);
    ASSERT_TRUE(first) << first.error().message;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Once a file has an access list, the group bits of its mode show the list's mask and not the
    // rights of the group.
    EXPECT_EQ(st.st_mode & 07777, 0660U) << "0600 with the access list's mask";
    EXPECT_FALSE(fs::exists(path.string() + ".lock"));
    auto second = os::create_first_pipe_instance(path, *security);
    ASSERT_FALSE(second);
    // The socket of the first instance is still there and is not replaced.
    EXPECT_EQ(second.error().os_errno, EADDRINUSE);
    os::close_pipe_instance(*first);
    EXPECT_FALSE(fs::exists(path));

    // Leftovers of a helper that is gone; other names stay.
    auto left = os::create_first_pipe_instance(path, *security);
    ASSERT_TRUE(left);
    // Only the descriptor is closed, so the socket file stays behind, as it does when a process
    // ends without cleaning up.
    left->listening.reset();
    // The name has the prefix but the file is a regular one, so matching by name alone would
    // delete it.
    std::ofstream(dir.path() / "corsanth-mcp-worker-notes") << "x";
    os::remove_stale_sockets(dir.path(), kWorkerSocketPrefix);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(dir.path() / "corsanth-mcp-worker-notes")) << "only sockets are removed";
}

}  // namespace
}  // namespace ct::helper
