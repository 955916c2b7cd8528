#include "ct-relay-client/helper/helper_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capturing_reporter.hpp"
#include "relay_test_kit.hpp"
#include "ct-async/own_runtime.hpp"
#include "ct-base/unique_fd.hpp"
#include "support/listening_socket.hpp"
#include "support/process.hpp"
#include "support/stand_in_helper.hpp"
#include "support/staged_root.hpp"

namespace ct::relay_client {
namespace {

using namespace std::chrono_literals;
using ct::test::StandInHelper;
using test::fill_backlog;
using test::outcome;

// Blocks until the coroutine has finished and hands back its result, so a plain test body can use
// the client's awaitable operations. Blocking is also what lets a test start an operation on a
// temporary client: the temporary lives to the end of the full expression, and by then the
// coroutine is done.
template <class T>
T run(boost::asio::awaitable<T> task) {
    return ct::async::detail::run_on_own_runtime(std::move(task));
}


// Limits short enough for tests, with margins wide enough for a loaded machine.
HelperClientSettings short_limits() {
    HelperClientSettings s;
    s.connect_limit = 1s;
    // A reply held for the poll wait of 1200 ms arrives 600 ms after a call that has just this
    // slack has given up. That gap separates long polls from other calls, so keep the poll wait
    // well above the slack.
    s.deadline_slack = 600ms;
    s.poll_wait = 1200ms;
    return s;
}

struct Fixture {
    // Shared with the clients made below, so a test can read after a call what was reported during
    // it.
    std::shared_ptr<test::CapturingReporter> reporter = std::make_shared<test::CapturingReporter>();

    HelperClient client_of(const StandInHelper& helper, HelperClientSettings settings = short_limits()) const {
        return HelperClient(helper.path(), helper.connector(), reporter, settings);
    }
};

// One call of each operation, as a function of the client.
struct Call {
    // Labels a failure, and its ending carries meaning: a name that ends in _poll marks the call
    // as a long poll.
    const char* name;
    std::function<std::string(const HelperClient&)> run;
};

std::vector<Call> every_call() {
    return {
        {"control_poll", [](const HelperClient& c) { return outcome(run(c.control_poll())); }},
        {"outbound_poll", [](const HelperClient& c) { return outcome(run(c.outbound_poll())); }},
        {"control_complete",
         [](const HelperClient& c) {
             const ct::records::RelayControlCompleteParams params{
                 "j1", ct::records::RelayControlResult{ct::records::RelayControlError::replay}};
             return outcome(run(c.control_complete(params)));
         }},
        {"control_sign",
         [](const HelperClient& c) {
             const ct::records::RelayControlSignParams params{"j1", "cGF5"};
             return outcome(run(c.control_sign(params)));
         }},
        {"config_presence", [](const HelperClient& c) { return outcome(run(c.config_presence())); }},
        {"relay_identity", [](const HelperClient& c) { return outcome(run(c.relay_identity())); }},
        {"sign_identity",
         [](const HelperClient& c) {
             const SignIdentityParams params{"cGF5"};
             return outcome(run(c.sign_identity(params)));
         }},
        {"outbound_ack",
         [](const HelperClient& c) {
             const RelayOutboundAckParams params{{R"({"id":"m1"})"}, ct::records::OutboundStage::spooled};
             return outcome(run(c.outbound_ack(params)));
         }},
        {"inbound",
         [](const HelperClient& c) {
             const RelayInboundParams params{R"({"id":"m1"})"};
             return outcome(run(c.inbound(params)));
         }},
        {"status",
         [](const HelperClient& c) {
             const RelayStatusParams params{true, std::nullopt, 5};
             return outcome(run(c.status(params)));
         }},
    };
}

// A result that decodes for each operation.
std::string result_for(const std::string& op) {
    if (op == "remote.relay.control.poll")
        return R"({"request":null})";
    if (op == "remote.relay.outbound.poll")
        return R"({"envelopes":[]})";
    if (op == "remote.relay.control.complete")
        return R"({"ok":true})";
    if (op == "remote.relay.control.sign" || op == "remote.sign_identity")
        return R"({"sig_b64":"c2ln"})";
    if (op == "remote.relay.config_presence")
        return R"({"exists":false})";
    if (op == "remote.relay.identity")
        return R"({"dk_pub":{},"device_id":"d1","account_id":"acc"})";
    // The matching call acknowledges at the spooled stage, where the client accepts no count but
    // 0; a 1 here would turn its outcome into helper_protocol_error.
    if (op == "remote.relay.outbound.ack")
        return R"({"retired_count":0})";
    if (op == "remote.relay.inbound")
        return R"({"ack":true})";
    // The status call ends up here, as its result may be an empty object. An operation added
    // without a branch of its own gets the same reply, which fails if its result has required
    // fields.
    return "{}";
}

TEST(RelayHelperClient, OnlyTheLongPollsMayBeHeldPastTheSlack) {
    Fixture f;
    // Every request is held for the full poll wait before it is answered.
    StandInHelper helper([](const StandInHelper::Request& request) {
        // The pause belongs to the first piece, so not one byte of the reply is sent before it has
        // passed.
        auto answer = StandInHelper::result(result_for(request.op));
        answer.pieces.front().pause = std::chrono::duration_cast<std::chrono::milliseconds>(short_limits().poll_wait);
        return answer;
    });
    const HelperClient client = f.client_of(helper);
    for (const auto& call : every_call()) {
        SCOPED_TRACE(call.name);
        const bool long_poll = std::string(call.name).ends_with("_poll");
        // At 1200 ms the reply is too late for a deadline of 600 ms, so the other calls end as
        // unavailable. The two polls must still be waiting at that point and read the reply as
        // usual.
        EXPECT_EQ(call.run(client), long_poll ? "ok" : "helper_unavailable");
    }
    // Running out of time after a connect that worked is an outcome for the caller, not an event.
    EXPECT_TRUE(f.reporter->events().empty());
}

TEST(RelayHelperClient, EachCallIsOneLineOnItsOwnConnection) {
    Fixture f;
    StandInHelper helper([](const StandInHelper::Request& request) { return StandInHelper::result(result_for(request.op)); });
    const HelperClient client = f.client_of(helper);
    const auto calls = every_call();
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        EXPECT_EQ(call.run(client), "ok");
    }
    const auto received = helper.received();
    ASSERT_EQ(received.size(), calls.size());
    // The wait of 30000 ms in the request is not the client's poll_wait, which is 1200 ms here.
    // The line feed stands in a literal of its own because a raw string would keep the backslash
    // and the n as two characters.
    EXPECT_EQ(received[0], R"({"op":"remote.relay.control.poll","params":{"max_wait_ms":30000}})" "\n");
    EXPECT_EQ(received[4], R"({"op":"remote.relay.config_presence","params":{}})" "\n");
    EXPECT_EQ(received[5], R"({"op":"remote.relay.identity","params":{}})" "\n");
    for (const auto& line : received) {
        // No hello line: the request is the connection's first and only line.
        EXPECT_TRUE(line.starts_with(R"({"op":"remote.)")) << line;
        // The first line feed must also be the last byte, which rules out both an unfinished line
        // and a second one.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
    EXPECT_TRUE(f.reporter->events().empty());
}

TEST(RelayHelperClient, RepliesOutsideTheRules) {
    struct Case {
        const char* name;
        StandInHelper::Answer answer;
        std::string outcome;
    };
    std::vector<Case> cases;
    cases.push_back({"closed before any byte", StandInHelper::close(), "helper_protocol_error"});
    // The connection closes after the listed pieces. That makes this a protocol error at once,
    // where an open but quiet connection would run into the deadline.
    cases.push_back({"closed mid-line", StandInHelper::Answer{{{R"({"ok":tr)"}}, false}, "helper_protocol_error"});
    // The JSON is whole, yet a line counts only once its line feed has come; the end of the stream
    // does not stand in for it.
    cases.push_back({"line without its line feed", StandInHelper::Answer{{{R"({"ok":true,"result":{}})"}}, false},
                     "helper_protocol_error"});
    // Nothing is sent and nothing is closed, so the call lasts for the full slack of 600 ms.
    cases.push_back({"silent", StandInHelper::silence(), "helper_unavailable"});
    // The line is split inside the word true, with 50 ms between the halves, so the client has to
    // collect bytes up to the line feed and cannot parse each read by itself.
    cases.push_back({"in pieces", StandInHelper::Answer{{{R"({"ok":tr)"}, {"ue,\"result\":{}}\n", 50ms}}, false}, "ok"});
    cases.push_back({"bytes after the line discarded", StandInHelper::reply(R"({"ok":true,"result":{}})" "\nmore\n"), "ok"});
    // A well-formed refusal has an outcome of its own, so a caller can tell a helper that said no
    // from one that broke the protocol.
    cases.push_back({"refused", StandInHelper::reply(R"({"ok":false,"error":{"code":"forbidden","message":"no"}})"),
                     "helper_rejected_request"});
    // The reply line itself is valid and says ok; the error comes from the type of its result.
    cases.push_back({"result not an object", StandInHelper::result("[]"), "helper_protocol_error"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Capturing the case by reference works because the helper is destroyed at the end of each
        // turn, before the case it refers to.
        StandInHelper helper([&c](const StandInHelper::Request&) { return c.answer; });
        const RelayStatusParams params{false, "relay_unreachable", 1};
        EXPECT_EQ(outcome(run(f.client_of(helper).status(params))), c.outcome);
        EXPECT_TRUE(f.reporter->events().empty());
    }
}

TEST(RelayHelperClient, RequestAndReplyLimits) {
    Fixture f;
    StandInHelper helper([](const StandInHelper::Request& request) {
        // The request's envelope text says how long a reply line to give (LF included).
        const std::size_t length = request.line.size() < 100 ? std::stoul(request.line.substr(request.line.find("\"n") + 2))
                                                              : 0;
        if (length == 0)
            return StandInHelper::result(R"({"ack":true})");
        const std::string head = R"({"ok":true,"result":{"ack":true,"pad":")";
        const std::string tail = "\"}}";
        return StandInHelper::reply(head + std::string(length - 1 - head.size() - tail.size(), 'p') + tail);
    });
    // Lines of a megabyte each way under the sanitizers on a loaded machine take longer than the
    // short limits allow; this test is about sizes, so its calls get a roomy deadline.
    HelperClientSettings roomy = short_limits();
    roomy.deadline_slack = 20s;
    const HelperClient client = f.client_of(helper, roomy);

    // A request of exactly 1,048,575 bytes goes out; one byte more is refused unwritten.
    const std::string head = R"({"op":"remote.relay.inbound","params":{"envelope":")";
    const std::string tail = "\"}}";
    // An envelope is JSON text that goes into the request as it stands, so the quotes are part of
    // it. Head and tail already count those two quotes: 51 + 1,048,521 + 3 bytes make exactly
    // 1,048,575.
    const std::string exact_envelope = "\"" + std::string(kHelperRequestLimit - head.size() - tail.size(), 'e') + "\"";
    // Checked before anything is sent, since a change in how requests are written would shift the
    // boundary and make the two calls below test the wrong sizes.
    ASSERT_EQ(write_wire_request(wire_request(RelayInboundParams{exact_envelope})).size(), kHelperRequestLimit);
    EXPECT_EQ(outcome(run(client.inbound(RelayInboundParams{exact_envelope}))), "ok");
    const std::string over = "\"" + std::string(kHelperRequestLimit - head.size() - tail.size() + 1, 'e') + "\"";
    EXPECT_EQ(outcome(run(client.inbound(RelayInboundParams{over}))), "helper_protocol_error");

    // A reply line of exactly 1,048,576 bytes with its line feed is read; one byte more is not.
    EXPECT_EQ(outcome(run(client.inbound(RelayInboundParams{"\"n" + std::to_string(kHelperReplyLineLimit) + "\""}))), "ok");
    EXPECT_EQ(outcome(run(client.inbound(RelayInboundParams{"\"n" + std::to_string(kHelperReplyLineLimit + 1) + "\""}))),
              "helper_protocol_error");

    const auto received = helper.received();
    // The refused request counts as well, because its connection was opened before the size
    // stopped it.
    ASSERT_EQ(received.size(), 4u);
    // The request limit leaves out the line feed while the reply limit includes it, so both
    // directions allow 1,048,576 bytes on the wire.
    EXPECT_EQ(received[0].size(), kHelperRequestLimit + 1);
    EXPECT_EQ(received[0].back(), '\n');
    EXPECT_EQ(received[1], "");  // connected, nothing written
}

TEST(RelayHelperClient, OutboundAckCountIsChecked) {
    struct Case {
        ct::records::OutboundStage stage;
        // Signed here for easy printing; the client returns an unsigned 64-bit count, hence the
        // cast at the comparison.
        int retired;
        std::string outcome;
    } cases[] = {
        {ct::records::OutboundStage::inspect, 4, "helper_protocol_error"},
        {ct::records::OutboundStage::inspect, 0, "ok"},
        {ct::records::OutboundStage::inspect, 1, "ok"},
        {ct::records::OutboundStage::inspect, 3, "ok"},
        {ct::records::OutboundStage::accepted, 1, "helper_protocol_error"},
        {ct::records::OutboundStage::spooled, 1, "helper_protocol_error"},
        {ct::records::OutboundStage::accepted, 0, "ok"},
        {ct::records::OutboundStage::spooled, 0, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(ct::records::enum_text(c.stage)) + " " + std::to_string(c.retired));
        Fixture f;
        StandInHelper helper([&c](const StandInHelper::Request&) {
            return StandInHelper::result(R"({"retired_count":)" + std::to_string(c.retired) + "}");
        });
        // Three envelopes set the upper bound for the inspect stage: counts of 0, 1 and 3 pass and
        // 4 is refused. At the accepted and spooled stages even a count of 1 is refused. The
        // envelopes hold an object, an array and a number, so the client does not insist on
        // objects.
        const RelayOutboundAckParams params{{"{}", "[]", "1"}, c.stage};
        const auto retired = run(f.client_of(helper).outbound_ack(params));
        EXPECT_EQ(outcome(retired), c.outcome);
        // A failed result holds no count to read, so the value is compared just for the accepted
        // cases.
        if (retired.ok()) {
            EXPECT_EQ(*retired, static_cast<std::uint64_t>(c.retired));
        }
    }
}

// A listening socket whose backlog is full, so that a connect to it waits.
struct BusySocket {
    // Must stay declared before the listener, whose initializer reads this member; the
    // constructor's argument has been moved from by then.
    std::filesystem::path path;
    ct::base::UniqueFd listener;
    std::vector<ct::base::UniqueFd> queued;

    explicit BusySocket(std::filesystem::path at) : path(std::move(at)), listener(ct::test::listen_at(path)) {
        // Listening again on the same socket cuts its backlog to the minimum, so that few
        // connections fill it. The queued descriptors have to stay open to keep it full. If this
        // call fails the vector stays empty, which the tests assert against first.
        if (::listen(listener.get(), 0) == 0)
            queued = fill_backlog(path);
    }
};

TEST(RelayHelperClient, ConnectFailuresAreUntrustedAndReportedOnce) {
    ct::test::TempDir dir("ct-relay-hc");
    const BusySocket full(dir.path() / "busy");
    ASSERT_FALSE(full.queued.empty());
    const auto& busy = full.path;

    struct Case {
        const char* name;
        std::filesystem::path socket;
        HelperClientSettings settings;
        std::string outcome;
        std::vector<test::CapturingReporter::Event> events;
    };
    // Two pairs of limits put the connect limit and the call's deadline in opposite orders, 300 ms
    // against 3 s, so each case shows which one ended the wait. A connect that hits its own limit
    // is reported; a deadline that comes first is not.
    HelperClientSettings connect_first = short_limits();
    connect_first.connect_limit = 300ms;
    connect_first.deadline_slack = 3s;
    HelperClientSettings deadline_first = short_limits();
    deadline_first.connect_limit = 3s;
    deadline_first.deadline_slack = 300ms;
    // A socket left behind by a helper that has gone: bound, nobody listening.
    const auto stale = dir.path() / "stale";
    // Bound without a listen call, so the path exists but the kernel refuses the connection with
    // error 111 on Linux. A path that does not exist gives error 2 instead.
    ct::base::UniqueFd stale_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un stale_addr{};
    stale_addr.sun_family = AF_UNIX;
    std::strcpy(stale_addr.sun_path, stale.c_str());
    ASSERT_EQ(::bind(stale_socket.get(), reinterpret_cast<const sockaddr*>(&stale_addr), sizeof stale_addr), 0);
    const Case cases[] = {
        {"missing socket", dir.path() / "none", short_limits(), "helper_untrusted",
         {{1004, "native_connection_failed;kind=NotFound;os=Some(2)"}}},
        {"stale socket", stale, short_limits(), "helper_untrusted",
         {{1004, "native_connection_failed;kind=ConnectionRefused;os=Some(111)"}}},
        {"full backlog", busy, connect_first, "helper_untrusted", {{1004, "native_connection_failed;kind=TimedOut;os=None"}}},
        // The call's deadline is seen while the connect is still within its limit.
        {"full backlog, deadline first", busy, deadline_first, "helper_unavailable", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reporter for each case, so comparing the whole list proves exactly one event, or
        // none.
        auto reporter = std::make_shared<test::CapturingReporter>();
        const HelperClient client(c.socket, reporter, c.settings);
        EXPECT_EQ(outcome(run(client.config_presence())), c.outcome);
        EXPECT_EQ(reporter->events(), c.events);
    }

    // A server that is not the installed helper is refused by the check, and hears nothing.
    StandInHelper impostor([](const StandInHelper::Request&) { return StandInHelper::result("{}"); });
    auto reporter = std::make_shared<test::CapturingReporter>();
    const HelperClient checked(impostor.path(), reporter, short_limits());
    EXPECT_EQ(outcome(run(checked.relay_identity())), "helper_untrusted");
    EXPECT_EQ(reporter->events(), (std::vector<test::CapturingReporter::Event>{
                                      {1004, "helper_server_binary_untrusted;kind=PermissionDenied;os=None"}}));
    // Holds both when no connection was recorded and when one was opened and closed without a
    // byte.
    for (const auto& received : impostor.received())
        EXPECT_EQ(received, "");
}

// Takes the client by reference, so the client has to outlive the coroutine. The parameters live
// in the coroutine's own frame and stay valid while the call is suspended.
boost::asio::awaitable<std::string> status_or_drop(const HelperClient& client, std::chrono::milliseconds after) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
    const RelayStatusParams params{true, std::nullopt, 1};
    using namespace boost::asio::experimental::awaitable_operators;
    // Both sides run at once; the first to finish cancels the other, and the await returns when
    // both have ended. Index 0 is the call and index 1 the timer. A call that fails still wins the
    // race, because its error is a value and not an exception.
    auto raced = co_await (client.status(params) || timer.async_wait(boost::asio::use_awaitable));
    co_return raced.index() == 0 ? outcome(std::get<0>(raced)) : std::string("dropped");
}

TEST(RelayHelperClient, DroppedCallClosesItsConnectionAndReportsNothing) {
    Fixture f;
    StandInHelper helper([](const StandInHelper::Request&) { return StandInHelper::silence(); });
    // 100 ms lies well inside the slack of 600 ms, so the timer wins before the call can end as
    // unavailable.
    EXPECT_EQ(run(status_or_drop(f.client_of(helper), 100ms)), "dropped");
    // The helper notices the closed connection on its own time, possibly after the call has
    // returned, so the count is polled.
    EXPECT_TRUE(ct::test::eventually([&] { return helper.closed_by_client() == 1; }));
    EXPECT_TRUE(f.reporter->events().empty());
}

boost::asio::awaitable<std::string> presence_or_drop(const HelperClient& client, std::chrono::milliseconds after) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (client.config_presence() || timer.async_wait(boost::asio::use_awaitable));
    co_return raced.index() == 0 ? outcome(std::get<0>(raced)) : std::string("dropped");
}

TEST(RelayHelperClient, ACallDroppedWhileConnectingReportsNothing) {
    // The caller gives up (as a shutdown does) while the connect still waits on a full backlog.
    ct::test::TempDir dir("ct-relay-hc");
    const BusySocket busy(dir.path() / "busy");
    ASSERT_FALSE(busy.queued.empty());
    HelperClientSettings patient = short_limits();
    // Both limits are far beyond the 100 ms of the race. With a shorter connect limit the connect
    // could time out first, and that is an event.
    patient.connect_limit = 5s;
    patient.deadline_slack = 5s;
    auto reporter = std::make_shared<test::CapturingReporter>();
    const HelperClient client(busy.path, reporter, patient);
    EXPECT_EQ(run(presence_or_drop(client, 100ms)), "dropped");
    EXPECT_TRUE(reporter->events().empty());
}

}  // namespace
}  // namespace ct::relay_client
