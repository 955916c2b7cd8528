// The agent link over a real socket pair: the helper's end on the asynchronous runtime, the
// agent's end written and read by the test with plain blocking calls.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/agent_dialogs.hpp"
#include "ct-platform/agent_enclave.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-async/async_semaphore.hpp"
#include "ct-platform/hello_parts.hpp"
#include "agent_end.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using test_agent::AgentEnd;
using test_agent::Runtime;

// Plays the agent by hand against the link: a test starts a coroutine on the runtime's threads,
// reads its request line at the other end of the socket, writes a chosen reply and takes the
// result from a future. connect() registers one end of the pair, and requests find it by the user
// in kUser. Reading one request before starting the next fixes its number, since two runtime
// threads could swap them. The tests go from raw lines and payloads to confirmation,
// authentication and hardware keys; the last ones exercise the lock and the semaphore without a
// link.
class AgentLink : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::set_language("en");
        // The request kinds that carry a `hello` member take it from these parts, so they are set
        // before a connection exists. Both paths lie in the scratch directory, where forgive()
        // also finds its count.
        registry_.set_hello_parts(std::make_shared<HelloParts>(scratch_.path() / "hello", scratch_.path() / "vault.enc"));
    }

    // This agent end never reports on the PIN, so every request that may ask for it keeps
    // its reserved tries; the count is cleared where a test sends more than one.
    void forgive() { std::filesystem::remove(scratch_.path() / "hello" / "failures"); }

    // The next request line with its `hello` member (which must be there) left out.
    static std::string without_hello(AgentEnd& agent) {
        // A line that does not parse becomes a text no expected request equals, so the caller's
        // comparison fails and shows it instead of an empty result being dereferenced.
        auto doc = ct::base::json::parse(agent.read_line());
        if (!doc)
            return "(not JSON)";
        // Only the presence of `hello` is checked. What remains is written compactly with its keys
        // in alphabetical order, so callers can compare whole strings.
        Json request = doc->release();
        EXPECT_TRUE(request.contains("hello"));
        request.erase("hello");
        return ct::base::json::to_std(ct::base::json::write_compact(request));
    }

    // A connected pair: the helper's socket registered under "S-1-22-1-65534".
    // With `small_buffers` a request line of some ten kilobytes no longer fits the socket
    // while the agent reads nothing.
    std::unique_ptr<AgentEnd> connect(const std::string& trust = "signed", const std::string& session_type = "",
                                      bool small_buffers = false) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        if (small_buffers) {
            // Both directions of the limit matter here: the helper's send buffer and the agent's
            // receive buffer are cut down, so a 60,000-byte line stops partway until the agent
            // reads.
            const int size = 4096;
            EXPECT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
            EXPECT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
        }
        AgentSocket socket(runtime_.context());
        // The socket object takes over fds[0] and moves into the registration, so the test must
        // not close that descriptor. fds[1] belongs to the returned AgentEnd, whose destructor
        // closes it; a test that drops the pointer early ends the stream.
        socket.assign(asio::local::stream_protocol(), fds[0]);
        register_agent_connection(registry_, kUser, std::move(socket), trust, session_type);
        return std::make_unique<AgentEnd>(fds[1]);
    }

    // Returns at once with a future, so the test's thread is free to read the request and answer
    // it. The body is taken by value: a caller can pass a named object and use it again.
    std::future<ct::base::Result<AgentReply>> request(Json body, std::chrono::milliseconds timeout = 10s) {
        return runtime_.spawn(agent_request(registry_, kUser, JsonBox(std::move(body)), timeout));
    }

    // The smallest request body, with no `id`: the link adds the number when it sends, as
    // {"id":1,"op":"confirm"} for the first request of a connection.
    static Json op(const char* name) {
        Json j = Json::object();
        j["op"] = name;
        return j;
    }

    // The text a failed request ended with, or a bracketed word for the other two outcomes. The 15
    // s exceed the 10 s default of request(), so a request that runs out of time shows its own
    // text and not "(no answer)". get() empties the future, so each one can be asked once.
    static std::string error_of(std::future<ct::base::Result<AgentReply>>& f) {
        if (f.wait_for(15s) != std::future_status::ready)
            return "(no answer)";
        auto r = f.get();
        return r ? "(success)" : r.error().message;
    }

    // Waits for the registry to see the connection closed.
    bool closes() {
        // Polls up to 500 times at 10 ms, about 5 s in all. The link notices the end on a runtime
        // thread, so a single look straight after the agent's close could still find the old
        // connection.
        for (int i = 0; i < 500 && registry_.has_agent_for(kUser); ++i)
            std::this_thread::sleep_for(10ms);
        return !registry_.has_agent_for(kUser);
    }

    // Registration and lookup must use the same string, or the request would find no agent.
    static constexpr const char* kUser = "S-1-22-1-65534";
    // Declared before the runtime and therefore destroyed after it: the runtime's threads are
    // joined while this object still exists.
    ct::test::TempDir scratch_{"ct-agent-link"};
    Runtime runtime_;
    AgentRegistry registry_;
};

// Replies are matched by `id` alone, and a reply with `len` is followed by that many raw bytes.
TEST_F(AgentLink, RepliesFindTheirRequestsByNumberWithTheirPayload) {
    auto agent = connect();
    EXPECT_EQ(registry_.agent_trust_status(), "signed");
    auto first = request(op("confirm"));
    // Read before the reply is written, so request 1 is surely pending when the first lines
    // arrive; dropped lines must not end it.
    const Json sent = agent->read_request();
    EXPECT_EQ(ct::base::json::to_std(ct::base::json::write_compact(sent)), "{\"id\":1,\"op\":\"confirm\"}");
    // Blank lines, unknown ids and ids that are not unsigned integers are dropped.
    agent->write(" \t\r\n\n{\"id\":99,\"ok\":true}\n{\"id\":\"1\"}\n{\"ok\":true}\n{\"id\":1,\"len\":4,\"ok\":true}\nAB\nD");
    auto reply = test_agent::outcome(first);
    // The four payload bytes are A, B, LF and D. The LF inside them counts as data: had the reader
    // gone back to splitting lines, the payload would have ended after "AB".
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply->reply)["id"], 1);
    ASSERT_TRUE(reply->payload);
    EXPECT_EQ(reply->payload->view(), "AB\nD");

    // The connection goes on; ids grow by one.
    auto second = request(op("x"));
    EXPECT_EQ(agent->read_request()["id"], 2);
    // No `len` and no `ok` here: the reply still counts as a success and its payload stays empty.
    // It also shows that the reader stood exactly behind the four payload bytes of the first
    // reply.
    agent->write("{\"id\":2,\"confirmed\":true}\n");
    reply = test_agent::outcome(second);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->payload);
    EXPECT_EQ((*reply->reply)["confirmed"], true);
}

// The limit for a reply counts the line without its LF, unlike the one for requests, which
// includes it.
TEST_F(AgentLink, ReplyLineLimitIsInclusive) {
    auto agent = connect();
    auto pending = request(op("x"));
    agent->read_request();
    const std::string head = "{\"id\":1,\"pad\":\"";
    const std::string tail = "\"}";
    // The head has 15 bytes and the tail 2, so the padding is 65,519 and the line comes to 65,536
    // bytes before the LF.
    agent->write(head + std::string(65536 - head.size() - tail.size(), 'a') + tail + "\n");
    auto reply = test_agent::outcome(pending);
    ASSERT_TRUE(reply) << reply.error().message;

    auto too_long = request(op("x"));
    agent->read_request();
    // 65,537 bytes with no LF at all: the link has to give up on the length alone, since waiting
    // for the end of the line would never finish.
    agent->write(std::string(65537, ' '));
    EXPECT_EQ(error_of(too_long), "agent reply line too large");
    EXPECT_TRUE(closes());
}

// Each row gives the bytes the agent writes, whether it then hangs up, and the text both pending
// requests must end with. A fault in the framing leaves no known start for the next line, so the
// connection cannot go on.
TEST_F(AgentLink, FaultsOfTheStreamCloseTheConnectionAndFailEveryPendingRequest) {
    struct Case {
        const char* name;
        std::string bytes;
        bool close_after;
        const char* error;
    } cases[] = {
        {"failure with payload", "{\"error\":\"x\",\"id\":1,\"len\":4,\"ok\":false}\n", false, "x"},
        {"failure without text", "{\"id\":1,\"len\":4}\n", false, "enclave request failed"},
        {"len 0", "{\"id\":1,\"len\":0,\"ok\":true}\n", false, "invalid enclave payload length"},
        {"len 8193", "{\"id\":1,\"len\":8193,\"ok\":true}\n", false, "invalid enclave payload length"},
        {"len 1.0", "{\"id\":1,\"len\":1.0,\"ok\":true}\n", false, "invalid enclave payload length"},
        {"cut payload", "{\"id\":1,\"len\":8192,\"ok\":true}\nabc", true, "truncated enclave payload"},
        {"not JSON", "{\"id\":1,\n", false, "invalid agent reply JSON"},
        {"end of stream", "{\"id\":1", true, "agent disconnected"},
    };
    // Every round opens a connection of its own, whose numbers begin at 1 again; that is why all
    // rows can name id 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto agent = connect();
        auto first = request(op("x"));
        agent->read_request();
        auto second = request(op("y"));  // another pending request gets the same text
        agent->read_request();
        // The rows marked close_after stop in the middle of a payload or a line. Without the close
        // the link would go on waiting for the rest, and the text about the cut would not come.
        agent->write(c.bytes);
        if (c.close_after)
            agent->close();
        EXPECT_EQ(error_of(first), c.error);
        EXPECT_EQ(error_of(second), c.error);
        EXPECT_TRUE(closes());
        // The trust given at registration goes with the connection, so the registry is back to
        // "none" before the next round registers.
        EXPECT_EQ(registry_.agent_trust_status(), "none");
    }
}

TEST_F(AgentLink, RepliesComeWholeHoweverTheBytesArrive) {
    // A reply and its payload a byte at a time.
    {
        auto agent = connect();
        auto pending = request(op("x"));
        agent->read_request();
        // Each byte is a send of its own, so the link must keep a partial line, and then a partial
        // payload, across many reads. The payload of three bytes again holds an LF.
        for (const char c : std::string("{\"id\":1,\"len\":3,\"ok\":true}\nA\nB"))
            agent->write(std::string(1, c));
        auto reply = test_agent::outcome(pending);
        ASSERT_TRUE(reply) << reply.error().message;
        ASSERT_TRUE(reply->payload);
        EXPECT_EQ(reply->payload->view(), "A\nB");
    }
    // 64 replies in one write, each to its own request.
    {
        auto agent = connect();
        std::vector<std::future<ct::base::Result<AgentReply>>> pending;
        std::string replies;
        // Reading each request before the next is started ties number i to pending[i - 1]; started
        // all at once, the two runtime threads could number them in another order. `n` repeats the
        // number, so a reply given to the wrong request shows.
        for (int i = 1; i <= 64; ++i) {
            pending.push_back(request(op("x")));
            agent->read_request();
            replies += "{\"id\":" + std::to_string(i) + ",\"n\":" + std::to_string(i) + "}\n";
        }
        // All lines leave in one string, so a single read by the link can bring several replies,
        // and what follows the first LF must be kept for the next line.
        agent->write(replies);
        for (int i = 1; i <= 64; ++i) {
            auto reply = test_agent::outcome(pending[static_cast<std::size_t>(i - 1)]);
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ((*reply->reply)["n"], i);
        }
    }
    // Invalid UTF-8 in a reply line ends the connection like any line that is not JSON.
    {
        auto agent = connect();
        auto pending = request(op("x"));
        agent->read_request();
        // \xff can stand nowhere in UTF-8. The line is otherwise well formed, so the strict parse
        // of the text is what refuses it.
        agent->write("{\"id\":1,\"x\":\"\xff\"}\n");
        EXPECT_EQ(error_of(pending), "invalid agent reply JSON");
        EXPECT_TRUE(closes());
    }
}

// One user has one connection: a second registration for kUser ends the first, and its pending
// requests fail with a text of their own instead of waiting for their time-outs.
TEST_F(AgentLink, ANewRegistrationReplacesTheOldConnection) {
    auto old_agent = connect("signed");
    auto pending = request(op("x"));
    old_agent->read_request();
    auto new_agent = connect("unsigned");
    EXPECT_EQ(error_of(pending), "replaced by a new agent connection");
    // The status has to follow the newer connection; the end of the old one must not clear what
    // the new one has just set.
    EXPECT_EQ(registry_.agent_trust_status(), "unsigned");
    EXPECT_EQ(old_agent->read_line(), "");  // the old agent sees its end

    auto next = request(op("y"));
    EXPECT_EQ(new_agent->read_request()["id"], 1);  // numbers belong to the connection
    new_agent->write("{\"id\":1}\n");
    EXPECT_TRUE(test_agent::outcome(next));
}

TEST_F(AgentLink, TimeOutsAndOversizedRequests) {
    auto agent = connect();
    // The number is spent although the request fails: it was already written, and giving it out
    // again could match a late reply to a later request.
    auto slow = request(op("x"), 300ms);
    EXPECT_EQ(agent->read_request()["id"], 1);
    EXPECT_EQ(error_of(slow), "agent request timed out");
    // The three payload bytes have no LF behind them. The link must skip them although nobody
    // waits for them; otherwise the next line would begin with "xyz" and fail as JSON, closing the
    // connection.
    agent->write("{\"id\":1,\"len\":3,\"ok\":true}\nxyz");  // late: dropped, connection kept

    // A request line of exactly 65,536 bytes with its LF is written; one byte more is not.
    const std::string head = "{\"id\":2,\"op\":\"x\",\"pad\":\"";
    const std::string tail = "\"}\n";
    Json fits = op("x");
    // The head has 24 bytes and the tail 3 with the LF, so the padding is 65,509. The head is
    // written with id 2 because request 1 took the first number; an id of two digits would shift
    // the sum.
    fits["pad"] = std::string(65536 - head.size() - tail.size(), 'p');
    auto written = request(fits);
    const std::string line = agent->read_line();
    // read_line() leaves the LF out, so it returns 65,535 bytes and the one added here is that LF.
    EXPECT_EQ(line.size() + 1, 65536u);
    agent->write("{\"id\":2}\n");
    EXPECT_TRUE(test_agent::outcome(written));

    Json too_big = op("x");
    too_big["pad"] = std::string(65536 - head.size() - tail.size() + 1, 'p');
    auto refused = request(too_big);
    EXPECT_EQ(error_of(refused), "agent request line too large");
    EXPECT_FALSE(agent->readable(200ms));  // nothing was written
    auto after = request(op("x"));
    EXPECT_EQ(agent->read_request()["id"], 4);  // the refused request used its number
    agent->write("{\"id\":4}\n");
    EXPECT_TRUE(test_agent::outcome(after));
}

// Once part of a line is in the socket, whatever follows would be read as its continuation. The
// link therefore closes the connection and does not merely fail the one request.
TEST_F(AgentLink, AWriteCutShortByItsTimeOutPoisonsTheConnection) {
    auto agent = connect("signed", "", true);
    auto waiting = request(op("x"));
    EXPECT_EQ(agent->read_request()["id"], 1);
    // The agent reads nothing more: the line cannot be written whole before the time-out.
    Json big = op("x");
    big["pad"] = std::string(60000, 'p');
    // The two requests end with different texts: this one reports its own time-out of 1 s, the
    // other, with 10 s to go, learns that the write broke off.
    auto stuck = request(big, 1s);
    EXPECT_EQ(error_of(stuck), "agent request timed out");
    EXPECT_EQ(error_of(waiting), "agent write cancelled or failed");
    EXPECT_TRUE(closes());
}

TEST_F(AgentLink, AReplyWrittenBeforeTheRequestWasReadIsThatRequestsResult) {
    auto agent = connect("signed", "", true);
    Json big = op("x");
    big["pad"] = std::string(60000, 'p');
    // Small buffers hold the line back: 60,000 bytes of padding do not fit, so the write stays
    // unfinished until the agent reads.
    auto pending = request(big);
    // The first bytes are there, the rest cannot be (the buffers are too small): the helper
    // is still writing the line when the agent answers it.
    ASSERT_TRUE(agent->readable(10s));
    // The answer arrives while its request is still being written. The request must already be
    // registered under its number then, or the reply would be dropped as unknown and the request
    // would time out.
    agent->write("{\"id\":1,\"ok\":true}\n");
    // Draining the line lets the helper finish its write. It must arrive whole although the result
    // is known by now: breaking it off would spoil the stream for the next request.
    EXPECT_EQ(agent->read_request()["id"], 1);
    auto reply = test_agent::outcome(pending);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply->reply)["ok"], true);
    // The connection stays usable.
    EXPECT_TRUE(registry_.has_agent_for(kUser));
    auto next = request(op("y"));
    EXPECT_EQ(agent->read_request()["id"], 2);
    agent->write("{\"id\":2}\n");
    EXPECT_TRUE(test_agent::outcome(next));
}

TEST_F(AgentLink, TrustAndSessionTypeAreThoseOfTheOpenConnection) {
    EXPECT_EQ(registry_.agent_trust_status(), "none");
    EXPECT_FALSE(registry_.agent_session_type());
    // Trust and session type are plain strings given at registration and reported back while the
    // connection is open. The second connect() replaces this one without closing it first.
    auto marker_admitted = connect("unsigned", "x11");
    EXPECT_EQ(registry_.agent_trust_status(), "unsigned");
    EXPECT_EQ(registry_.agent_session_type(), "x11");
    auto signed_agent = connect("signed", "wayland");
    EXPECT_EQ(registry_.agent_trust_status(), "signed");
    EXPECT_EQ(registry_.agent_session_type(), "wayland");
    signed_agent->close();
    EXPECT_TRUE(closes());
    EXPECT_EQ(registry_.agent_trust_status(), "none");
    EXPECT_FALSE(registry_.agent_session_type());
    // An empty session type is reported as no value, the same as having no connection, while the
    // trust status still shows that an agent is there.
    auto unknown_type = connect("signed", "");
    EXPECT_EQ(registry_.agent_trust_status(), "signed");
    EXPECT_FALSE(registry_.agent_session_type());
}

// The call holds its thread until the reply has come. On a runtime thread that would take away one
// of the threads that must move the request, and with enough such calls nothing could progress.
TEST_F(AgentLink, BlockingRequestsRefuseOnARuntimeThreadAndRunFromOthers) {
    auto agent = connect();
    const asio::any_io_executor executor = runtime_.context().get_executor();
    // Builds a fresh request coroutine at each call and turns the result into a string, so the
    // same code can run on a runtime thread and on a foreign one.
    auto blocking = [&] {
        auto reply = run_agent_request_blocking(executor, agent_request(registry_, kUser, JsonBox(op("x")), 10s));
        return reply ? std::string("(success)") : reply.error().message;
    };
    std::promise<std::string> on_runtime;
    // post() makes the call run on one of the context's own threads. The references it captures
    // stay valid because the test waits for the promise before it goes on.
    asio::post(runtime_.context(), [&] { on_runtime.set_value(blocking()); });
    EXPECT_EQ(test_agent::outcome(on_runtime.get_future()), "blocking agent request on a runtime thread");
    EXPECT_FALSE(agent->readable(200ms));  // nothing was sent

    auto elsewhere = std::async(std::launch::async, blocking);
    // Number 1 shows that the refused call never reached the connection: it was turned away before
    // it took a number.
    EXPECT_EQ(agent->read_request()["id"], 1);
    agent->write("{\"id\":1}\n");
    EXPECT_EQ(test_agent::outcome(elsewhere), "(success)");
}

TEST_F(AgentLink, NoAgentMeansTheNotRunningMessageAfterFiveSeconds) {
    EXPECT_EQ(registry_.agent_trust_status(), "none");
    auto pending = request(op("x"));
    // Still waiting after 4 s: a missing agent is given some time to connect before the request
    // fails. error_of() then allows 15 s more.
    EXPECT_EQ(pending.wait_for(4s), std::future_status::timeout);
    EXPECT_EQ(error_of(pending), "The per-user agent is not running; UI and hardware authentication are unavailable");
    // The message is looked up in the language set at that moment. The setting is shared by the
    // whole process, so it is put back to English afterwards.
    i18n::set_language("zh");
    EXPECT_EQ(agent_not_running_text(), "用户会话代理未运行，无法进行界面或硬件认证");
    i18n::set_language("en");
}

TEST_F(AgentLink, HelloIsReadUpToItsLineFeedOnly) {
    struct Case {
        const char* name;
        std::string bytes;
        bool close_after;
        std::string expected;  // compact JSON, or "error: …"
    } cases[] = {
        {"hello", "{\"op\":\"agent-hello\",\"protocol\":1}\nrest", false, "{\"op\":\"agent-hello\",\"protocol\":1}"},
        {"65,536 bytes", "\"" + std::string(65534, 'a') + "\"\n", false, "\"" + std::string(65534, 'a') + "\""},
        {"65,537 bytes", std::string(65537, ' '), false, "error: agent hello too large"},
        {"end of stream", "{\"op\"", true, "error: unexpected end of file"},
        {"not JSON", "{\n", false, "error: "},
    };
    // The second row is a JSON string of 65,534 letters and two quotes, 65,536 bytes before its
    // LF; the third exceeds that by one and has no LF.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        AgentEnd agent(fds[1]);
        AgentSocket socket(runtime_.context());
        socket.assign(asio::local::stream_protocol(), fds[0]);
        // The socket is handed over by reference and stays with the test, so it must live until
        // the future is ready. Starting the reader before the write also means that the long rows
        // are being drained while they are sent.
        auto hello = runtime_.spawn(read_agent_hello(socket));
        agent.write(c.bytes);
        if (c.close_after)
            agent.close();
        ASSERT_EQ(hello.wait_for(10s), std::future_status::ready);
        auto got = hello.get();
        const std::string text = got ? ct::base::json::to_std(ct::base::json::write_compact(**got))
                                     : "error: " + got.error().message;
        // For malformed JSON the row names just the prefix, so the parser's own wording can change
        // without breaking the test.
        if (c.expected == "error: ")
            EXPECT_TRUE(text.starts_with("error: ")) << text;
        else
            EXPECT_EQ(text, c.expected);
        if (std::string(c.name) == "hello") {
            char rest[8] = {};
            // Taken from the descriptor itself, past any buffer: the link later starts on the same
            // socket and would lose bytes the hello reader had taken in advance. MSG_DONTWAIT
            // makes missing bytes an error at once. The array is zeroed and larger than the four
            // bytes, so it ends as a string.
            EXPECT_EQ(::recv(fds[0], rest, sizeof rest, MSG_DONTWAIT), 4);  // left for the link
            EXPECT_EQ(std::string(rest), "rest");
        }
    }
}

TEST_F(AgentLink, EnclaveExchangeGivesThePayloadOrTheAgentsText) {
    auto agent = connect();
    auto create = runtime_.spawn(
        agent_enclave_exchange(registry_, kUser, build_enclave_request(EnclaveOperation::create, "Unlock", std::nullopt)));
    // `metadata` is sent as null when a key is created, since there is no stored key to name yet.
    EXPECT_EQ(without_hello(*agent),
              "{\"cancel\":\"Cancel\",\"id\":1,\"metadata\":null,\"op\":\"enclave\",\"operation\":\"create\","
              "\"reason\":\"Unlock\"}");
    // The payload is 32 key bytes and one more, 33 in all. It is not valid metadata, which this
    // layer does not mind: it hands the bytes on, and the checks come with the key provider.
    agent->write("{\"id\":1,\"len\":33,\"ok\":true}\n" + std::string(32, 'k') + "{");
    auto got = test_agent::outcome(create);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->view(), std::string(32, 'k') + "{");

    struct Case {
        std::string reply;
        const char* error;
    } cases[] = {
        {"{\"error\":\"\",\"id\":N,\"ok\":false}\n", ""},
        {"{\"id\":N,\"ok\":true}\n", "enclave reply carried no payload"},
        {"{\"error\":5,\"id\":N,\"ok\":false}\n", "enclave reply carried no payload"},
    };
    // The first exchange used number 1. In each reply N is the place for the number, which grows
    // by one per row because the connection stays open throughout.
    int id = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        auto exchange = runtime_.spawn(
            agent_enclave_exchange(registry_, kUser, build_enclave_request(EnclaveOperation::create, "r", std::nullopt)));
        agent->read_request();
        std::string reply = c.reply;
        const std::size_t at = reply.find('N');
        reply = std::string(reply, 0, at).append(std::to_string(id++)).append(reply, at + 1);
        agent->write(reply);
        auto r = test_agent::outcome(exchange);
        ASSERT_FALSE(r);
        // An empty error text is kept as it is. An `error` that is not a string counts as none, so
        // that reply ends like a success without payload.
        EXPECT_EQ(r.error().message, c.error);
    }
}

TEST_F(AgentLink, ConfirmationIsYesOnlyForConfirmedTrueAndAnUnshownDialogIsNoRefusal) {
    auto agent = connect();
    auto first = runtime_.spawn(agent_confirm(registry_, kUser, "Delete it?\nPurpose: x", "Delete"));
    // The line break of the message travels as the two characters \n within the JSON string; a raw
    // LF would end the request line early.
    EXPECT_EQ(without_hello(*agent), "{\"id\":1,\"message\":\"Delete it?\\nPurpose: x\",\"ok_label\":\"Delete\",\"op\":\"confirm\"}");
    agent->write("{\"confirmed\":true,\"id\":1}\n");
    EXPECT_TRUE(test_agent::confirmed_yes(test_agent::outcome(first)));

    // The owner's no is an answer; a dialog that was never shown or never answered is an
    // error with its code, never the owner's no.
    struct Case {
        const char* reply;
        const char* error;  // nullptr: the owner's no
        const char* code;
    } cases[] = {
        {"{\"confirmed\":false,\"id\":N}\n", nullptr, nullptr},
        {"{\"confirmed\":\"true\",\"id\":N}\n", nullptr, nullptr},
        {"{\"confirmed\":1,\"id\":N}\n", nullptr, nullptr},
        {"{\"id\":N}\n", nullptr, nullptr},
        {"{\"error\":\"owner dialog unavailable\",\"id\":N,\"ok\":false}\n",
         "The owner's Corsanth dialog could not be shown (the corsanth-helper log says why)", "owner_dialog_unavailable"},
        {"{\"error\":\"Corsanth Hello timed out\",\"id\":N,\"ok\":false}\n", "Corsanth Hello timed out",
         "owner_timed_out"},
        {"{\"error\":\"invalid confirmation text\",\"id\":N,\"ok\":false}\n", "invalid confirmation text", nullptr},
        {"{\"confirmed\":true,\"id\":N,\"len\":1,\"ok\":true}\nx", "unexpected agent reply payload", nullptr},
    };
    int id = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        forgive();
        auto answer = runtime_.spawn(agent_confirm(registry_, kUser, "m", "OK"));
        agent->read_request();
        std::string reply = c.reply;
        // Replaces the first capital N, so a row's text must not have one before the number's
        // place. Here `{"id":N}` becomes `{"id":2}` if it were the first row.
        const std::size_t at = reply.find('N');
        reply = std::string(reply, 0, at).append(std::to_string(id++)).append(reply, at + 1);
        agent->write(reply);
        const auto got = test_agent::outcome(answer);
        if (!c.error) {
            // ok() tells that the owner's answer came, and the value tells which. Testing the
            // value alone would mix up a no with a dialog that never appeared.
            ASSERT_TRUE(got.ok()) << got.error().message;
            EXPECT_FALSE(*got);
            continue;
        }
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message, c.error);
        // Rows without a code expect none at all, so an error that gains a code by accident fails
        // here too.
        EXPECT_EQ(got.error().code, c.code ? std::optional<std::string>(c.code) : std::nullopt);
    }
}

// An approval is the exact word "approved" without a payload. "Approved" with a capital is
// malformed, not a denial, and the right word with a payload attached is refused as well.
TEST_F(AgentLink, AuthenticationMapsTheAgentsOutcome) {
    auto agent = connect();
    auto approved = runtime_.spawn(agent_authenticate(registry_, kUser, "Allow work/api-key"));
    EXPECT_EQ(without_hello(*agent), "{\"cancel\":\"Cancel\",\"id\":1,\"op\":\"authenticate\",\"reason\":\"Allow work/api-key\"}");
    agent->write("{\"id\":1,\"outcome\":\"approved\"}\n");
    EXPECT_TRUE(test_agent::outcome(approved).ok());

    struct Case {
        const char* reply;
        const char* error;
    } cases[] = {
        {"{\"id\":N,\"outcome\":\"denied\"}\n", "Corsanth Hello authentication failed (denied, canceled, or timed out)"},
        {"{\"error\":\"busy\",\"id\":N,\"ok\":false}\n", "busy"},
        {"{\"error\":\"owner dialog unavailable\",\"id\":N,\"ok\":false}\n",
         "The owner's Corsanth dialog could not be shown (the corsanth-helper log says why)"},
        {"{\"error\":\"Corsanth Hello timed out\",\"id\":N,\"ok\":false}\n", "Corsanth Hello timed out"},
        {"{\"id\":N,\"outcome\":\"Approved\"}\n", "malformed agent reply"},
        {"{\"id\":N,\"len\":1,\"ok\":true,\"outcome\":\"approved\"}\nx", "unexpected agent reply payload"},
    };
    int id = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        forgive();
        auto answer = runtime_.spawn(agent_authenticate(registry_, kUser, "r"));
        agent->read_request();
        std::string reply = c.reply;
        reply.replace(reply.find('N'), 1, std::to_string(id++));
        agent->write(reply);
        const auto outcome = test_agent::outcome(answer);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().message, c.error);
    }

    // The agent gone: both fail with the link's text.
    agent->close();
    ASSERT_TRUE(closes());
    auto no_agent = runtime_.spawn(agent_authenticate(registry_, kUser, "r"));
    auto no_confirm = runtime_.spawn(agent_confirm(registry_, kUser, "m", "OK"));
    const auto failed = test_agent::outcome(no_agent);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, agent_not_running_text());
    const auto unconfirmed = test_agent::outcome(no_confirm);
    ASSERT_FALSE(unconfirmed.ok());
    EXPECT_EQ(unconfirmed.error().message, agent_not_running_text());
}

// Metadata of a Windows Hello vault key that the vault's checks accept.
vault::EnclaveMetadata hello_metadata(char peer_fill) {
    // The key blob is this JSON text in base64. The peer key is 32 bytes of peer_fill, so 'p' and
    // 'q' give two sets of metadata that differ in the peer key and nothing else.
    const std::string hello = "{\"key_name\":\"corsanth.vault.0123456789abcdef0123456789abcdef\","
                              "\"public_key\":\"BA==\",\"tpm_backed\":false}";
    return vault::EnclaveMetadata{2, ct::base::base64_encode(std::vector<std::uint8_t>(hello.begin(), hello.end())),
                                  ct::base::base64_encode(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(peer_fill)))};
}

// Builds the JSON that follows the key bytes in a payload. The fields are joined without escaping,
// which base64 allows because it has no quotes or backslashes.
std::string link_metadata_text(const vault::EnclaveMetadata& m) {
    return "{\"version\":" + std::to_string(m.version) + ",\"key_blob\":\"" + m.key_blob +
           "\",\"peer_public_key\":\"" + m.peer_public_key + "\"}";
}

TEST_F(AgentLink, HardwareKeyProviderChecksWhatTheAgentReturns) {
    auto agent = connect();
    // The provider wants shared ownership, but the registry is a member of the fixture. The empty
    // deleter keeps the last shared_ptr from destroying it a second time.
    AgentHardwareKey provider(std::shared_ptr<AgentRegistry>(&registry_, [](AgentRegistry*) {}), kUser,
                              runtime_.context().get_executor());
    const vault::EnclaveMetadata stored = hello_metadata('p');
    // Plays the agent for one exchange and returns the request for further checks. The number
    // comes from the request itself, and `len` is the payload's size, so callers give just the
    // payload.
    auto answer = [&](const std::string& payload) {
        const Json request = agent->read_request();
        agent->write("{\"id\":" + std::to_string(request["id"].get<std::uint64_t>()) + ",\"len\":" +
                     std::to_string(payload.size()) + ",\"ok\":true}\n" + payload);
        return request;
    };

    // The provider's calls block until the reply is there, so they run on a thread of their own
    // while this one answers. Called directly, the test would wait for a reply it has not written.
    auto created = std::async(std::launch::async, [&] { return provider.create("Set up"); });
    const Json create_request = answer(std::string(32, 'k') + link_metadata_text(stored));
    EXPECT_EQ(create_request["operation"], "create");
    auto key = test_agent::outcome(created);
    ASSERT_TRUE(key) << key.error().message;
    // The first 32 payload bytes become the key and the rest is parsed as metadata, which must
    // come back equal to what was sent.
    EXPECT_EQ(key->key.view(), std::string(32, 'k'));
    EXPECT_EQ(key->metadata, stored);

    auto derived = std::async(std::launch::async, [&] { return provider.derive(stored, "Unlock"); });
    // For derive the agent has to return the metadata it was asked about, after the 32 derived
    // bytes; the provider compares both before it gives out the bytes.
    const Json derive_request = answer(std::string(32, 'd') + link_metadata_text(stored));
    EXPECT_EQ(derive_request["metadata"]["peer_public_key"], stored.peer_public_key);
    auto bytes = test_agent::outcome(derived);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(bytes->view(), std::string(32, 'd'));

    struct Case {
        std::string payload;
        const char* error;
    } cases[] = {
        {std::string(32, 'd'), "Invalid hardware key response length"},
        {std::string(32, 'd') + link_metadata_text(hello_metadata('q')), "Hardware key response does not match"},
    };
    for (const Case& c : cases) {
        forgive();
        auto refused = std::async(std::launch::async, [&] { return provider.derive(stored, "Unlock"); });
        answer(c.payload);
        auto r = test_agent::outcome(refused);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }

    // Metadata the vault would refuse is never sent.
    vault::EnclaveMetadata broken = stored;
    broken.version = 9;
    // Called on the test's own thread: the refusal comes before anything is sent, so no agent has
    // to answer. Version 9 is the sole difference from the metadata accepted above.
    auto r = provider.derive(broken, "Unlock");
    ASSERT_FALSE(r);
    EXPECT_FALSE(agent->readable(200ms));
}

TEST(AsyncLock, HandsThePermitOnInOrderAndCancelledWaitersTakeNothing) {
    Runtime runtime;
    async::AsyncLock lock;
    // The test itself holds the permit, so every task started below has to queue until the
    // unlock() further down.
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    std::mutex order_mutex;
    std::vector<int> order;
    // The coroutine reaches its captures through this closure, so the closure must exist until the
    // tasks have ended; both futures are read before the test returns.
    auto waiter = [&](int n) -> asio::awaitable<bool> {
        co_await lock.lock();
        {
            std::lock_guard guard(order_mutex);
            order.push_back(n);
        }
        lock.unlock();
        co_return true;
    };
    // One strand starts both in turn, so the first is in the queue before the second asks,
    // however slowly the runtime's threads come round.
    const auto in_turn = asio::make_strand(runtime.context());
    auto first = asio::co_spawn(in_turn, waiter(1), asio::use_future);
    auto second = asio::co_spawn(in_turn, waiter(2), asio::use_future);
    // A waiter given up on (here by a time-out) leaves the queue without the permit.
    auto impatient = [&]() -> asio::awaitable<bool> {
        asio::steady_timer soon(co_await asio::this_coro::executor, 50ms);
        // The first of the two to finish wins and the other is cancelled; index 0 is the lock.
        // Since the permit stays taken until this task has ended, the 50 ms timer wins.
        auto which = co_await (lock.lock() || soon.async_wait(asio::use_awaitable));
        co_return which.index() == 0;
    };
    auto abandoned = runtime.spawn(impatient());
    EXPECT_FALSE(test_agent::outcome(abandoned));
    // Starts the chain: the permit goes to the first waiter, whose own unlock() passes it to the
    // second. Had the abandoned waiter kept its place, the permit could go to nobody and both
    // would hang.
    lock.unlock();
    EXPECT_TRUE(test_agent::outcome(first));
    EXPECT_TRUE(test_agent::outcome(second));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(lock.try_lock());  // free again: nothing kept the permit
    lock.unlock();
}

// Many tasks on a runtime of several threads take turns for one permit. A permit handed to a
// waiter that is still on its way to sleep must wake it all the same: every task ends, and no
// two were ever inside at once.
TEST(AsyncLock, EveryWaiterWakesUnderContention) {
    async::AsyncLock lock;  // outlives the runtime, whose end destroys any task left waiting
    Runtime runtime;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    constexpr int kTasks = 6;
    constexpr int kRounds = 3000;
    auto worker = [&]() -> asio::awaitable<int> {
        int rounds = 0;
        // Six tasks of 3,000 rounds make 18,000 passages, so the permit is handed over at many
        // different moments of a waiter's going to sleep.
        for (; rounds < kRounds; ++rounds) {
            co_await lock.lock();
            // Takes charge of the permit acquired on the line above and gives it back at the end
            // of the round; without that the next round would wait for itself.
            async::AsyncLockGuard held(lock);
            // fetch_add() returns the count before the addition: 0 when alone, 1 when another task
            // is inside. The flag stays set once raised, so the check after the loop sees an
            // overlap from any round.
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            inside.fetch_sub(1);
        }
        co_return rounds;
    };
    std::vector<std::future<int>> done;
    for (int i = 0; i < kTasks; ++i)
        done.push_back(runtime.spawn(worker()));
    for (auto& task : done)
        EXPECT_EQ(test_agent::outcome(task, 60s), kRounds);  // a lost wake-up: a task that never ends
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(AsyncSemaphore, CountsPermitsAndClosingFailsEveryWaiter) {
    Runtime runtime;
    async::AsyncSemaphore permits(2);
    EXPECT_TRUE(permits.try_acquire());
    EXPECT_TRUE(permits.try_acquire());
    EXPECT_FALSE(permits.try_acquire());
    auto take = [&]() -> asio::awaitable<bool> { co_return co_await permits.acquire(); };
    // The wait of 50 ms lets the task queue up before the release. Should it come later, it finds
    // the permit in the free count, and the checks below hold all the same.
    auto waiting = runtime.spawn(take());
    std::this_thread::sleep_for(50ms);
    permits.release();  // goes to the waiter, not to the free count
    EXPECT_TRUE(test_agent::outcome(waiting));
    EXPECT_FALSE(permits.try_acquire());

    auto refused = runtime.spawn(take());
    std::this_thread::sleep_for(50ms);
    // Closing wakes the queued task with false and turns away the one that asks afterwards. A
    // permit released after that is not given out either, so nobody can start work on a closed
    // semaphore.
    permits.close();
    EXPECT_FALSE(test_agent::outcome(refused));
    EXPECT_FALSE(test_agent::outcome(runtime.spawn(take())));
    permits.release();
    EXPECT_FALSE(permits.try_acquire());
    EXPECT_TRUE(permits.closed());
}

}  // namespace
}  // namespace ct::platform
