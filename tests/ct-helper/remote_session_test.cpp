// The remote session over a real socket pair, without a runtime and over a runtime on a real
// approvals database: frames and lines, the relay hand-shake, reply ids, subscriptions, the
// race of a waiting request against its connection, and the runtime chosen per request.
#include "ct-helper/remote/remote_session.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "support/in_memory_remote.hpp"
#include "support/lane_context.hpp"
#include "support/line_client.hpp"
#include "support/process.hpp"
#include "support/real_remote_runtime.hpp"
#include "support/staged_root.hpp"

namespace ct::remote_session_tests {
namespace {

namespace asio = boost::asio;
namespace remote = ct::remote;
using ct::helper::LocalSocket;
using Session = ct::helper::RemoteSession;
using namespace std::chrono_literals;
using ct::base::json::Json;

// Runs a remote session on one end of a socket pair while the test plays the client on the other.
// Bytes sent by the test become lines, a dispatcher answers the requests among them, and replies
// are read back line by line; how the session stopped arrives separately through a future. The
// tests run with the real dispatcher or with an operation that waits on a gate, which lets them
// act while a request is under way. Refusals are also checked in the runtime's audit entries,
// which add up over the sessions of one runtime.
constexpr std::int64_t kNow = 1'800'000'000;
// The line feed counts towards the limit: 1,048,575 bytes and the LF make 1,048,576, the largest
// frame taken.
constexpr std::size_t kLongestLine = 1048575;

// Callers other than the relay carry 4242. The notification test gives ap-1 and ap-2 the same pair
// of numbers, 0 and 4242, and ap-other 4343, so changing the value here would change which
// approvals the session is told of.
remote::RemotePeer session_peer_of(remote::RemoteCaller kind) {
    return remote::RemotePeer{remote::kCallerRuntimeBudgetSeconds, 0, kind == remote::RemoteCaller::relay ? 0u : 4242u,
                              kind};
}

// Expected replies are compared as whole lines, so the order of members matters: they stand
// alphabetically, which puts an id after "error" but before "ok".
const std::string kUnavailable = R"({"error":{"code":"remote_unavailable","message":"remote_unavailable"},"ok":false})";
// The answer to a client time-out report.
const std::string kNoted = R"({"ok":true,"result":{}})";
const std::string kNotJson = R"({"error":{"code":"invalid_json","message":"invalid_json"},"ok":false})";
// Hand-shake answers have a shape of their own: a ready flag in place of ok, and in the refusal an
// error that is plain text and no object.
const std::string kAccepted = R"({"protocol":4,"ready":true})";
const std::string kRefused = R"({"error":"forbidden","protocol":4,"ready":false})";

std::string unavailable_with_id(std::uint64_t id) {
    return R"({"error":{"code":"remote_unavailable","message":"remote_unavailable"},"id":)" + std::to_string(id) +
           R"(,"ok":false})";
}

// A request line of exactly `size` bytes (without its LF).
std::string padded_request(std::size_t size) {
    // The fixed parts take 54 and 2 bytes, so a line of 1,048,575 bytes gets 1,048,519 times the
    // letter x. A size below 56 would wrap the unsigned subtraction. The padding sits in a member
    // of its own, so the request stays valid and is answered like the short ones.
    std::string line = R"({"op":"remote.grant.list","params":{"limit":0},"pad":")";
    const std::string tail = R"("})";
    line.append(size - line.size() - tail.size(), 'x');
    return line + tail;
}

// One session on a context of two threads with a blocking lane of its own; the test holds the
// client's end of the pair.
class SessionOnPair {
  public:
    SessionOnPair(std::shared_ptr<remote::RemoteRuntime> runtime, remote::RemoteCaller caller,
                  remote::RemoteDispatcher dispatch = remote::dispatch_remote_op) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        client_.adopt(fds[0]);
        LocalSocket server(context_.io());
        server.assign(asio::local::stream_protocol(), fds[1]);
        // The empty buffer is the place for bytes received before the session took over; here the
        // session reads everything from the socket.
        session_ = std::make_unique<Session>(std::move(server), std::move(runtime), session_peer_of(caller),
                                                   ct::base::SecretBuffer{}, std::move(dispatch));
        // On a strand, as the helper runs every session.
        asio::co_spawn(asio::make_strand(context_.io()), session_->serve(),
                       [this](std::exception_ptr e, std::optional<std::string> end) {
            // Called once, when the coroutine is over. An exception gives "[threw]", a code is
            // passed on as it is, and no code means a quiet end.
            result_.set_value(e ? "[threw]" : end.value_or("[clean]"));
        });
        ended_ = result_.get_future();
        // Started last, when session_ and ended_ are both in place.
        context_.start();
    }
    // The completion handler holds a pointer to this object, so it must stay where it was built.
    // Deleting the copies leaves it without moves as well.
    SessionOnPair(const SessionOnPair&) = delete;
    SessionOnPair& operator=(const SessionOnPair&) = delete;
    ~SessionOnPair() {
        // Closing the client's end lets a session that still reads or waits come to its end, and
        // outcome() gives it up to ten seconds for that. The context is stopped afterwards, so the
        // handler does not touch result_ once the members are being destroyed.
        close_client();
        (void)outcome();
        context_.stop();
    }

    void send(const std::string& bytes) const { client_.send(bytes); }
    // Ends one direction only: the session sees the end of input, but the test can still read
    // replies and the closing. close_client() gives up both directions.
    void end_input() const { ::shutdown(client_.fd(), SHUT_WR); }

    // The next line without its LF; "[closed]" at the end, "[timeout]" when none came.
    std::string line(std::chrono::milliseconds limit = 10s) { return client_.line(limit); }

    // How the session stopped: its code, "[clean]", "[threw]", or "[running]".
    std::string outcome(std::chrono::milliseconds limit = 10s) {
        // A future can be read once, so the first result is kept for later calls, the destructor's
        // among them. "[running]" is not kept: a test may ask with a limit of zero and wait
        // properly afterwards.
        if (!outcome_) {
            if (ended_.wait_for(limit) != std::future_status::ready)
                return "[running]";
            outcome_ = ended_.get();
        }
        return *outcome_;
    }

    // Read on the test's thread while the session runs on the context's. The tests read the reply
    // first, so the request carrying the wish has been handled by the time they ask.
    bool subscribed() const { return session_->subscribed(); }
    int client() const { return client_.fd(); }
    void close_client() { client_.close(); }
  private:
    // Declared before the session and the promise, and so destroyed after them; the destructor has
    // to stop it explicitly because its threads use both.
    ct::test::LaneContext context_;
    std::unique_ptr<Session> session_;
    std::promise<std::string> result_;
    std::future<std::string> ended_;
    std::optional<std::string> outcome_;
    ct::test::LineClient client_;
};

// The reasons of the runtime's "ipc_rejected" entries, in order.
std::vector<std::string> rejected_reasons(remote::RemoteRuntime& runtime) {
    // An entry without a reason becomes "?" and is not skipped, so it shows up as a difference in
    // the comparison.
    std::vector<std::string> out;
    for (const Json& entry : ct::test::real_audit_entries(runtime, "ipc_rejected"))
        out.push_back(ct::base::json::to_std(entry.value("reason", ct::base::json::String("?"))));
    return out;
}

// An operation that waits until the test opens its gate (or for an hour), then answers
// `{"n":<calls>}`; it notes when it began and when its coroutine ended.
struct WaitingOperation {
    // Atomic because the operation writes these on the context's threads while the test polls them
    // from its own.
    struct Shared {
        std::atomic<int> entered{0};
        std::atomic<int> ended{0};
        std::atomic<bool> open{false};
        std::atomic<remote::RemoteRuntime*> last_runtime{nullptr};
    };
    // Held by shared pointer so that the counters are common to all dispatchers made from one
    // operation. That is why a second session in the same test goes on counting where the first
    // left off.
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    remote::RemoteDispatcher dispatcher() const {
        // The coroutine reaches the captured pointer through the closure, which its frame does not
        // copy. The dispatcher object must therefore outlive the calls it has started.
        return [shared = shared](remote::RemoteRequest, std::shared_ptr<remote::RemoteRuntime> runtime,
                                 remote::RemotePeer) -> asio::awaitable<remote::RemoteAnswer> {
            // The count is raised by a destructor so that it covers both ways out: returning an
            // answer, and being abandoned in the middle of the wait. Tests use it to see that a
            // cancelled request is really gone.
            struct EndNote {
                Shared& shared;
                ~EndNote() { ++shared.ended; }
            } note{*shared};
            shared->last_runtime = runtime.get();
            // The runtime is stored before the counter is raised, so a test that has seen the
            // counter move finds the runtime there. The number is taken on entry and tells which
            // call an answer belongs to, even if others begin meanwhile.
            const int n = ++shared->entered;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            const auto until = std::chrono::steady_clock::now() + 1h;
            // The gate is polled every 2 ms, so a test opens it by setting the flag and needs no
            // access to the timer. The wait on the timer is also where cancellation reaches the
            // operation. The hour is far longer than the limits the tests wait with, so a request
            // that ends with the gate closed was cancelled.
            while (!shared->open && std::chrono::steady_clock::now() < until) {
                timer.expires_after(2ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            Json result = Json::object();
            result["n"] = n;
            co_return remote::RemoteAnswer::success(result);
        };
    }
};

class RemoteSession : public ::testing::Test {
  protected:
    // The installed runtime lives outside the fixture, so it is cleared on both sides of a test;
    // one left behind would be picked up by sessions that began without a runtime.
    void SetUp() override { remote::reset_remote_for_tests(); }
    void TearDown() override { remote::reset_remote_for_tests(); }

    // Runs `body` once without a runtime and once over a fresh runtime on a real database.
    void each_runtime(const std::function<void()>& body) {
        for (const bool with : {false, true}) {
            SCOPED_TRACE(with ? "over a runtime" : "without a runtime");
            with_runtime_ = with;
            // Renewed for both rounds, so the audit entries of the first do not count in the
            // second. It exists even when the session gets none, which lets reasons() show that
            // nothing was recorded.
            real_ = ct::test::make_real_test_runtime(kNow);
            body();
        }
    }
    // The session's own handle: the runtime, or none.
    std::shared_ptr<remote::RemoteRuntime> runtime() const { return with_runtime_ ? real_->runtime : nullptr; }
    // The reasons recorded, or what a session without a runtime records: nothing.
    std::vector<std::string> recorded(std::vector<std::string> with_runtime) const {
        // The tests write down the reasons due with a runtime and pass them through here; without
        // one the same list becomes empty.
        return with_runtime_ ? with_runtime : std::vector<std::string>{};
    }
    std::vector<std::string> reasons() const { return rejected_reasons(*real_->runtime); }
    // The reply to the tables' plain request, a listing of pages of no rows: refused by the
    // operation over a runtime (recorded as "invalid_page"), and as every request without one.
    std::string plain_reply(std::optional<std::uint64_t> id = std::nullopt) const {
        if (!with_runtime_)
            return id ? unavailable_with_id(*id) : kUnavailable;
        // The id goes between error and ok: plain_reply(7) ends in "id":7,"ok":false}, and without
        // an id that member is left out, not written as null.
        return R"({"error":{"code":"invalid_page","message":"invalid_page"},)" +
               (id ? R"("id":)" + std::to_string(*id) + "," : std::string()) + R"("ok":false})";
    }

    bool with_runtime_ = false;
    // Gives the tests that do not go through each_runtime() a runtime of their own.
    std::unique_ptr<ct::test::RealTestRuntime> real_ = ct::test::make_real_test_runtime(kNow);
    WaitingOperation operation_;
};

TEST_F(RemoteSession, FramesAndLines) {
    each_runtime([&] {
        // Two kinds of refusal meet in this table. A bad frame or a line that is not JSON ends the
        // session with its code, while invalid_page comes from the operation: it is audited too,
        // but the session goes on and ends quietly. A broken frame gets no reply line; a complete
        // line that is not JSON gets one before the closing.
        struct Case {
            const char* name;
            std::string bytes;
            bool end_input;                  // the client's input ends after the bytes
            std::vector<std::string> lines;  // every line the client reads, up to the end
            std::string outcome;
            std::vector<std::string> audited;  // reasons, with a runtime
        } cases[] = {
            {"the longest line", padded_request(kLongestLine) + "\n", false, {plain_reply()}, "[clean]",
             {"invalid_page"}},
            {"one byte more", padded_request(kLongestLine + 1) + "\n", false, {}, "payload_too_large",
             {"payload_too_large"}},
            {"end inside a line", R"({"op":"remote.grant.list")", true, {}, "truncated_frame", {"truncated_frame"}},
            {"end right after a line", R"({"op":"remote.grant.list","params":{"limit":0}})" "\n", false, {plain_reply()},
             "[clean]", {"invalid_page"}},
            {"a lone line feed", "\n", false, {kNotJson}, "invalid_json", {"invalid_json"}},
            {"not JSON", "{\"op\":\n", false, {kNotJson}, "invalid_json", {"invalid_json"}},
            {"a member named twice", R"({"op":"remote.grant.list","params":{"limit":0},"params":{}})" "\n", false, {kNotJson},
             "invalid_json", {"invalid_json"}},
            {"carriage return and line feed", R"({"op":"remote.grant.list","params":{"limit":0},"id":3})" "\r\n", false,
             {plain_reply(3)}, "[clean]", {"invalid_page"}},
        };
        // The runtime keeps its entries from case to case, so the expected reasons are gathered
        // over the whole table.
        std::vector<std::string> all;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SessionOnPair session(runtime(), remote::RemoteCaller::cli);
            session.send(c.bytes);
            if (c.end_input)
                session.end_input();
            for (const std::string& expected : c.lines) {
                const std::string got = session.line();
                // Cut to 200 characters so that a wrong reply of a megabyte does not fill the log.
                // The expected replies are shorter than that, so a cut text cannot pass for one of
                // them.
                EXPECT_EQ(got.size() > 200 ? got.substr(0, 200) : got, expected);
            }
            // Ending the input any earlier could cancel the request, because a client that leaves
            // while its request is under way gets no reply.
            if (c.outcome == "[clean]")
                session.end_input();  // after the replies: the session ends quietly
            EXPECT_EQ(session.line(), "[closed]");
            EXPECT_EQ(session.outcome(), c.outcome);
            all.insert(all.end(), c.audited.begin(), c.audited.end());
            EXPECT_EQ(reasons(), recorded(all));
        }
    });
}

TEST_F(RemoteSession, ALineThatNeverEndsIsRefusedOnceItPassesTheLimit) {
    each_runtime([&] {
        SessionOnPair session(runtime(), remote::RemoteCaller::cli);
        const int client = session.client();
        // Far more than the limit; the session stops reading and closes once the limit passes.
        std::thread writer([client] {
            // 64 chunks of 65,536 bytes come to 4,194,304, four times the limit, without a single
            // line feed. The writer has a thread of its own because a send blocks when the socket
            // is full and the session has stopped reading.
            const std::string chunk(65536, 'x');
            for (int i = 0; i < 64; ++i)
                if (::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
                    return;
        });
        // The closing of the session's end makes a send still under way fail, so the join that
        // follows cannot hang on a full socket.
        EXPECT_EQ(session.outcome(), "payload_too_large");
        writer.join();
        EXPECT_EQ(session.line(), "[closed]");
        EXPECT_EQ(reasons(), recorded({"payload_too_large"}));
    });
}

TEST_F(RemoteSession, TheRelayHandshake) {
    each_runtime([&] {
        // Acceptance needs the relay as caller and the integer 4 as protocol; "4" and 4.0 are
        // refused although they look equal, and members beside these two are ignored. A refusal is
        // still answered with a line, then the session closes with "forbidden".
        struct Case {
            const char* name;
            remote::RemoteCaller caller;
            std::string line;
            std::string reply;
            bool goes_on;
        } cases[] = {
            {"protocol 4", remote::RemoteCaller::relay, R"({"op":"relay","protocol":4})", kAccepted, true},
            {"other members too", remote::RemoteCaller::relay, R"({"id":1,"op":"relay","protocol":4,"x":[]})", kAccepted,
             true},
            {"protocol as text", remote::RemoteCaller::relay, R"({"op":"relay","protocol":"4"})", kRefused, false},
            {"protocol 4.0", remote::RemoteCaller::relay, R"({"op":"relay","protocol":4.0})", kRefused, false},
            {"protocol 3", remote::RemoteCaller::relay, R"({"op":"relay","protocol":3})", kRefused, false},
            {"no protocol", remote::RemoteCaller::relay, R"({"op":"relay"})", kRefused, false},
            {"from the command line", remote::RemoteCaller::cli, R"({"op":"relay","protocol":4})", kRefused, false},
            {"from the agent", remote::RemoteCaller::agent, R"({"op":"relay","protocol":4})", kRefused, false},
        };
        std::vector<std::string> all;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SessionOnPair session(runtime(), c.caller);
            session.send(c.line + "\n");
            EXPECT_EQ(session.line(), c.reply);
            if (c.goes_on) {
                // The session goes on, and a second hand-shake is answered again.
                // A status report without its members: refused by the operation once it runs.
                session.send(R"({"op":"remote.relay.status","params":{},"id":2})" "\n" + c.line + "\n");
                // Both lines went out in one write, so the replies must come in the order of the
                // lines: the refused status report first, then the second hand-shake.
                EXPECT_EQ(session.line(),
                          with_runtime_ ? R"({"error":{"code":"invalid_json","message":"invalid_json"},"id":2,"ok":false})"
                                        : unavailable_with_id(2));
                EXPECT_EQ(session.line(), c.reply);
                session.close_client();
                EXPECT_EQ(session.outcome(), "[clean]");
                // This entry comes from the refused status report; the accepted hand-shakes leave
                // none. The code is the same as for a line that is not JSON, yet here the session
                // stays open, because the operation gave it and not the line reader.
                all.push_back("invalid_json");
            } else {
                EXPECT_EQ(session.line(), "[closed]");
                EXPECT_EQ(session.outcome(), "forbidden");
                all.push_back("forbidden");
            }
            EXPECT_EQ(reasons(), recorded(all));
        }

        // A request before any hand-shake is answered like any other.
        SessionOnPair relay(runtime(), remote::RemoteCaller::relay);
        relay.send(R"({"op":"remote.relay.identity","params":{}})" "\n");
        // Read once and kept, because the two rounds expect different things of it. Over a runtime
        // just the beginning of the reply is compared.
        const std::string identity = relay.line();
        if (with_runtime_)
            EXPECT_TRUE(identity.starts_with(R"({"ok":true,"result":{"account_id":"acct-1",)")) << identity;
        else
            EXPECT_EQ(identity, kUnavailable);
    });
}

TEST_F(RemoteSession, ReplyIdsAndLinesThatAreNoRequest) {
    each_runtime([&] {
        // An id that is no unsigned integer does not spoil the request: the operation runs as
        // usual and the reply simply carries no id, so "7", -1 and 7.5 give the same line as no id
        // at all.
        struct Case {
            const char* name;
            std::string line;
            std::string reply;
        } cases[] = {
            {"id 7", R"({"op":"remote.grant.list","params":{"limit":0},"id":7})", plain_reply(7)},
            {"the largest id", R"({"op":"remote.grant.list","params":{"limit":0},"id":18446744073709551615})",
             plain_reply(18446744073709551615u)},
            {"id as text", R"({"op":"remote.grant.list","params":{"limit":0},"id":"7"})", plain_reply()},
            {"a negative id", R"({"op":"remote.grant.list","params":{"limit":0},"id":-1})", plain_reply()},
            {"a fractional id", R"({"op":"remote.grant.list","params":{"limit":0},"id":7.5})", plain_reply()},
            {"no id", R"({"op":"remote.grant.list","params":{"limit":0}})", plain_reply()},
        };
        // One session serves the whole table, which also shows that a request refused by its
        // operation leaves the connection usable.
        SessionOnPair session(runtime(), remote::RemoteCaller::cli);
        std::vector<std::string> all;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            session.send(c.line + "\n");
            EXPECT_EQ(session.line(), c.reply);
            all.push_back("invalid_page");
        }
        // Two requests written back to back are answered in order, each reply whole.
        session.send(R"({"op":"remote.grant.list","params":{"limit":0},"id":1})" "\n" R"({"id":2,"op":"remote.grant.list","params":{"limit":0}})"
                     "\n");
        EXPECT_EQ(session.line(), plain_reply(1));
        EXPECT_EQ(session.line(), plain_reply(2));
        all.insert(all.end(), {"invalid_page", "invalid_page"});
        session.close_client();
        EXPECT_EQ(session.outcome(), "[clean]");
        EXPECT_EQ(reasons(), recorded(all));

        // Lines that are no request follow another rule for the id: it is copied from the line
        // whatever its type, so a text or an array comes back unchanged, and a missing one is
        // written as null.
        const std::string not_a_request = R"({"error":{"code":"invalid_remote_op","message":"invalid_remote_op"},"id":)";
        struct Refusal {
            const char* name;
            std::string line;
            std::string id;  // the reply's id, copied from the line
        } refusals[] = {
            {"an unknown operation with a text id", R"({"op":"remote.nothing","params":{},"id":"x"})", R"("x")"},
            {"an unknown operation without id", R"({"op":"remote.nothing","params":{}})", "null"},
            {"no params", R"({"op":"remote.grant.list","id":[1,{"a":2}]})", R"([1,{"a":2}])"},
            {"an array", R"([{"op":"remote.grant.list","params":{"limit":0}}])", "null"},
            {"a number", "12", "null"},
        };
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(r.name);
            SessionOnPair refused(runtime(), remote::RemoteCaller::cli);
            // A valid request follows in the same write. It must stay unanswered: after the
            // refusal the next thing read is the closing.
            refused.send(r.line + "\n" + R"({"op":"remote.grant.list","params":{"limit":0}})" "\n");
            EXPECT_EQ(refused.line(), not_a_request + r.id + R"(,"ok":false})");
            EXPECT_EQ(refused.line(), "[closed]");
            EXPECT_EQ(refused.outcome(), "invalid_remote_op");
            all.push_back("invalid_remote_op");
        }
        // By now the list holds eight times invalid_page, six from the table and two from the
        // pair, and then five times invalid_remote_op. The refused sessions add one entry each,
        // and the request behind the bad line adds none.
        EXPECT_EQ(reasons(), recorded(all));
    });
}

TEST_F(RemoteSession, OnlyAnMcpClientSubscribesAndNothingUndoesIt) {
    each_runtime([&] {
        SessionOnPair cli(runtime(), remote::RemoteCaller::cli);
        cli.send(R"({"op":"remote.grant.list","params":{"limit":0},"notifications":true})" "\n");
        EXPECT_EQ(cli.line(), plain_reply());
        EXPECT_FALSE(cli.subscribed());

        SessionOnPair mcp(runtime(), remote::RemoteCaller::mcp);
        // This operation is used because it succeeds over a runtime with empty params, so a
        // subscription can be tried without a refusal in the way.
        const std::string noted = runtime() ? kNoted : kUnavailable;
        // The values that are no wish come before the true one: once subscribed, a session stays
        // so, and the check for false would mean nothing.
        for (const char* flag : {R"("true")", "1", "false", "null"}) {
            mcp.send(std::string(R"({"op":"remote.client_timeout_observed","params":{},"notifications":)") + flag + "}\n");
            EXPECT_EQ(mcp.line(), noted);
            EXPECT_FALSE(mcp.subscribed()) << flag;
        }
        mcp.send(R"({"op":"remote.client_timeout_observed","params":{},"notifications":true})" "\n");
        EXPECT_EQ(mcp.line(), noted);
        EXPECT_TRUE(mcp.subscribed());
        // An explicit false is answered normally but does not take the subscription back.
        mcp.send(R"({"op":"remote.client_timeout_observed","params":{},"notifications":false})" "\n");
        EXPECT_EQ(mcp.line(), noted);
        EXPECT_TRUE(mcp.subscribed());
    });
}

TEST_F(RemoteSession, AClientThatLeavesWhileItsRequestWaitsGetsNothingAndTheRequestEnds) {
    SessionOnPair session(real_->runtime, remote::RemoteCaller::cli, operation_.dispatcher());
    session.send(R"({"op":"remote.status","params":{},"id":1})" "\n");
    // Waits until the operation is really running; otherwise the shutdown could reach the session
    // before it has begun the request, and another path would be tested.
    ASSERT_TRUE(ct::test::eventually([&] { return operation_.shared->entered == 1; }));
    EXPECT_EQ(session.outcome(0ms), "[running]");
    ::shutdown(session.client(), SHUT_WR);
    EXPECT_EQ(session.outcome(), "[clean]");
    // The gate was never opened, so the operation ended because it was cancelled. No polling is
    // needed: the outcome arrives after the session is over, and the session does not leave the
    // operation behind.
    EXPECT_EQ(operation_.shared->ended, 1);
    EXPECT_EQ(session.line(), "[closed]");
    EXPECT_TRUE(rejected_reasons(*real_->runtime).empty());
}

TEST_F(RemoteSession, AReadErrorWhileTheRequestWaitsIsRecorded) {
    // The client leaves a reply unread and closes: its peer then reads a reset connection.
    SessionOnPair session(real_->runtime, remote::RemoteCaller::relay, operation_.dispatcher());
    // The hand-shake is sent for its reply, which the test leaves unread. It does not go through
    // the dispatcher, so the counter below moves for the second line.
    session.send(R"({"op":"relay","protocol":4})" "\n" R"({"op":"remote.relay.status","params":{},"id":1})" "\n");
    // Lines are handled in order, so once the operation has begun, the hand-shake's reply is
    // already lying in the client's socket. Closing with unread bytes is what turns a plain end
    // into a reset.
    ASSERT_TRUE(ct::test::eventually([&] { return operation_.shared->entered == 1; }));
    session.close_client();
    // Unlike a client that just ends its input, a failing read gives the session a code and an
    // audit entry. The waiting request is cancelled all the same.
    EXPECT_EQ(session.outcome(), "ipc_unavailable");
    EXPECT_EQ(operation_.shared->ended, 1);
    EXPECT_EQ(rejected_reasons(*real_->runtime), std::vector<std::string>{"ipc_unavailable"});
}

TEST_F(RemoteSession, ALineSentEarlyWaitsForTheReplyBeforeIt) {
    SessionOnPair session(real_->runtime, remote::RemoteCaller::cli, operation_.dispatcher());
    session.send(R"({"op":"remote.status","params":{},"id":1})" "\n");
    ASSERT_TRUE(ct::test::eventually([&] { return operation_.shared->entered == 1; }));
    // The session watches the connection while the first request waits, and here that watch meets
    // bytes where it would otherwise meet the end. They must neither cancel the request nor start
    // the second one early.
    session.send(R"({"op":"remote.status","params":{},"id":2})" "\n");
    // Opened after the second line was sent, and left open, so the later requests are answered
    // without waiting.
    operation_.shared->open = true;
    // n counts the calls as they begin, so 1 with id 1 and 2 with id 2 show that the order was
    // kept.
    EXPECT_EQ(session.line(), R"({"id":1,"ok":true,"result":{"n":1}})");
    EXPECT_EQ(session.line(), R"({"id":2,"ok":true,"result":{"n":2}})");
    EXPECT_EQ(operation_.shared->ended, 2);
    // The early bytes were not lost to the watch: the next line is read whole after them.
    session.send(R"({"op":"remote.status","params":{},"id":3})" "\n");
    EXPECT_EQ(session.line(), R"({"id":3,"ok":true,"result":{"n":3}})");
}

TEST_F(RemoteSession, EachRequestRunsOnTheRuntimeInstalledWhenItsOwnWasReplaced) {
    auto first = ct::test::make_test_runtime(kNow);
    auto second = ct::test::make_test_runtime(kNow);
    ct::test::RemoteInstalled installed({first.runtime, nullptr, nullptr, nullptr});
    // The gate is open from the start, because what matters here is which runtime a request is
    // given and not how long it takes.
    operation_.shared->open = true;
    SessionOnPair session(first.runtime, remote::RemoteCaller::cli, operation_.dispatcher());
    session.send(R"({"op":"remote.status","params":{}})" "\n");
    EXPECT_EQ(session.line(), R"({"ok":true,"result":{"n":1}})");
    EXPECT_EQ(operation_.shared->last_runtime, first.runtime.get());

    // The swap names the runtime to be replaced as well as the new one. The session still holds
    // the first as its own, so the next request shows that the choice is made anew per request and
    // not once per connection.
    ASSERT_TRUE(remote::swap_remote_runtime(first.runtime, second.runtime));
    session.send(R"({"op":"remote.status","params":{}})" "\n");
    EXPECT_EQ(session.line(), R"({"ok":true,"result":{"n":2}})");
    EXPECT_EQ(operation_.shared->last_runtime, second.runtime.get());

    // A session that began without a runtime uses the one installed now.
    SessionOnPair late(nullptr, remote::RemoteCaller::cli, operation_.dispatcher());
    // The count goes on to 3 although this is another session, since both dispatchers share one
    // set of counters.
    late.send(R"({"op":"remote.status","params":{}})" "\n");
    EXPECT_EQ(late.line(), R"({"ok":true,"result":{"n":3}})");
    EXPECT_EQ(operation_.shared->last_runtime, second.runtime.get());
}

TEST_F(RemoteSession, APoisonedRuntimeOfTheSessionGivesWayToTheInstalledOne) {
    auto own = ct::test::make_test_runtime(kNow);
    auto current = ct::test::make_test_runtime(kNow);
    ct::test::RemoteInstalled installed({current.runtime, nullptr, nullptr, nullptr});
    try {
        // The exception leaves the block while the guard is held, and that is what poisons the
        // runtime; releasing the guard in the normal way would not do. The handler is empty
        // because the exception has then done its work.
        auto guard = own.runtime->lock_remote_state();
        ASSERT_TRUE(guard.ok());
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    operation_.shared->open = true;
    // The session is given the poisoned runtime although another is installed. The request must
    // succeed on the installed one, without an error reaching the client.
    SessionOnPair session(own.runtime, remote::RemoteCaller::cli, operation_.dispatcher());
    session.send(R"({"op":"remote.status","params":{}})" "\n");
    EXPECT_EQ(session.line(), R"({"ok":true,"result":{"n":1}})");
    EXPECT_EQ(operation_.shared->last_runtime, current.runtime.get());
}

}  // namespace
}  // namespace ct::remote_session_tests

namespace ct::remote_session_tests {
namespace {

std::string resolved_line(const std::string& id, const std::string& status) {
    // The status is the client's word and not the state in the database: a row "approved" is told
    // as "ok", and "approved_unused" as "approved_retry_required".
    return R"({"op":"remote.approval.resolved","params":{"approval_id":")" + id + R"(","status":")" + status +
           R"("}})";
}

// A request the MCP worker may send whose answer does not depend on the state: the subscription
// rides on it.
const std::string kSubscribing = R"({"op":"remote.client_timeout_observed","id":1,"params":{},"notifications":true})";

std::string noted_with_id(std::uint64_t id) { return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{}})"; }

TEST_F(RemoteSession, ASubscribedMcpSessionIsToldOfResolvedApprovalsWhileItWaits) {
    remote::RemoteRuntime& rt = *real_->runtime;
    // Both rows are resolved before anyone subscribes, and they differ in the number of their
    // requester. The session's peer has 4242, so ap-1 is due to it and ap-other is not; a line for
    // ap-other would break one of the exact comparisons below.
    ct::test::insert_pending_approval(rt, "ap-1", "approved", 0, 4242, kNow - 10, kNow + 600);
    ct::test::insert_pending_approval(rt, "ap-other", "approved", 0, 4343, kNow - 9, kNow + 600);
    SessionOnPair session(real_->runtime, remote::RemoteCaller::mcp);
    // Not subscribed yet: a request and its reply, nothing else.
    session.send(R"({"op":"remote.client_timeout_observed","id":0,"params":{}})" "\n");
    EXPECT_EQ(session.line(), noted_with_id(0));
    session.send(kSubscribing + "\n");
    // The reply to the subscribing request comes before the first notification, so a client can
    // match its answer before lines without an id arrive.
    EXPECT_EQ(session.line(), noted_with_id(1));
    EXPECT_TRUE(session.subscribed());
    // The approval was resolved before the subscription and is still told: subscribing covers what
    // is already there, not just later changes.
    EXPECT_EQ(session.line(), resolved_line("ap-1", "ok"));
    // A line half sent while the session waits is finished, not read again, when a notification
    // comes between its two halves.
    const std::string request = R"({"op":"remote.client_timeout_observed","id":2,"params":{}})";
    // The first ten bytes, {"op":"rem, are no line yet, so the session keeps them and goes on
    // waiting. The notification must not throw them away: the other half alone would not be JSON,
    // and the session would end.
    session.send(request.substr(0, 10));
    // The row is inserted before the waiters are woken, so that the woken session finds it when it
    // looks.
    ct::test::insert_pending_approval(rt, "ap-2", "approved_unused", 0, 4242, kNow - 5, kNow + 600);
    rt.wake_waiters();
    EXPECT_EQ(session.line(), resolved_line("ap-2", "approved_retry_required"));
    session.send(request.substr(10) + "\n");
    EXPECT_EQ(session.line(), noted_with_id(2));
    // Further changes repeat nothing.
    rt.wake_waiters();
    // If the wake-up had repeated ap-1 or ap-2 ahead of this request, that line would be read in
    // place of the reply with id 3.
    session.send(R"({"op":"remote.client_timeout_observed","id":3,"params":{}})" "\n");
    EXPECT_EQ(session.line(), noted_with_id(3));

    // The runtime replaced: the subscribed session ends.
    ASSERT_TRUE(rt.mark_identity_changed().ok());
    // The client has sent nothing and its input is still open, so the session must notice the
    // change by itself while it waits for a line.
    EXPECT_EQ(session.outcome(), "remote_identity_changed");
    EXPECT_EQ(session.line(), "[closed]");
}

TEST_F(RemoteSession, OnlyAnMcpClientIsSubscribed) {
    // A resolved approval that a subscribed peer with the same numbers would be told of, so
    // silence here is due to the kind of caller and not to a lack of news.
    ct::test::insert_pending_approval(*real_->runtime, "ap-1", "approved", 0, 4242, kNow - 10, kNow + 600);
    SessionOnPair session(real_->runtime, remote::RemoteCaller::cli);
    // The first request carries the wish and the second gives the session another chance to
    // notify. Both are refused by their operation, so two plain replies are all that may come.
    session.send(R"({"op":"remote.grant.list","id":1,"params":{"limit":0},"notifications":true})" "\n" R"({"op":"remote.grant.list","id":2,"params":{"limit":0}})" "\n");
    EXPECT_EQ(session.line(), R"({"error":{"code":"invalid_page","message":"invalid_page"},"id":1,"ok":false})");
    EXPECT_EQ(session.line(), R"({"error":{"code":"invalid_page","message":"invalid_page"},"id":2,"ok":false})");
    EXPECT_FALSE(session.subscribed());
    // After the input ends, the next thing read must be the closing; a notification sent after the
    // second reply would turn up in its place.
    session.end_input();
    EXPECT_EQ(session.line(), "[closed]");
    EXPECT_EQ(session.outcome(), "[clean]");
}

}  // namespace
}  // namespace ct::remote_session_tests
