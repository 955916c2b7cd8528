// The HTTPS client against a local TLS stub reached under real host names.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ct-net/ca_bundle.hpp"
#include "ct-net/https_client.hpp"
#include "ct-net/test_seam.hpp"
#include "support/https_stub.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using ct::net::BufferedResponse;
using ct::net::FetchError;
using ct::net::FetchFailure;
using ct::net::FetchOutcome;
using ct::net::HeaderField;
using ct::net::HttpsClient;
using ct::net::HttpsClientSettings;
using ct::net::HttpsRequest;
using ct::test::HttpsStub;
using ct::test::StubAnswer;
using ct::test::StubFraming;
using ct::test::TestCa;

// The two counts come from separate sources: the .crt files of the installed Debian package and
// the PEM markers in the text compiled into the client. A missing folder makes directory_iterator
// throw, which gtest reports as a failure of this test.
TEST(HttpsTrust, TheBuiltInRootsAreDebiansMozillaSet) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla"))
        if (entry.path().extension() == ".crt")
            ++files;
    const std::string_view bundle = ct::net::embedded_ca_bundle();
    std::size_t certificates = 0;
    // Each search starts one character past the last match, so the same marker is not found again.
    // When no further marker exists, find gives npos and the loop ends; an empty bundle gives a
    // count of 0.
    for (auto at = bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = bundle.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++certificates;
    // Guards the equality below: with an empty folder and an empty bundle, 0 == 0 would pass and
    // prove nothing.
    EXPECT_GT(files, 100u);
    EXPECT_EQ(certificates, files);
}

#ifdef CT_TEST_HOOKS
// Everything below reaches the stub through the test-only connect-to and trust settings.

constexpr std::size_t kMiB = 1024 * 1024;

// A client that reaches `stub` for idp.test and trusts the test authority only.
HttpsClientSettings stub_settings(const HttpsStub& stub) {
    // Limits and timeouts stay at the client's defaults. The settings are returned by value, so a
    // test may shorten time_limit or replace connect_to on its own copy without touching other
    // tests.
    HttpsClientSettings settings;
    settings.trust_anchors_pem = ct::test::shared_test_ca().certificate_pem();
    settings.connect_to = {stub.connect_to("idp.test")};
    return settings;
}

// Drives a coroutine to its end from plain test code and returns its result. The caller's thread
// is one of the `threads` that run the context, so threads = 1 starts none and threads = 2 starts
// one more. An exception that leaves the coroutine is stored in the future and thrown again by
// get().
template <typename T>
T run(asio::awaitable<T> task, int threads = 1) {
    asio::io_context io(threads);
    // The coroutine is spawned before any thread calls run(), because run() returns at once on a
    // context that has no work.
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i)
        extra.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : extra)
        t.join();
    // The future is read only after the loop has finished. Waiting on it earlier would hang with
    // one thread, as that thread is the one that has to run the coroutine.
    return result.get();
}

FetchOutcome fetch(const HttpsClientSettings& settings, const HttpsRequest& request) {
    // The coroutine reaches settings and request through the lambda object, not through copies of
    // its own. That object is a temporary which lives to the end of the full expression, and run()
    // returns before then. Storing the awaitable and running it in a later statement would leave
    // it with a dead lambda.
    return run([&]() -> asio::awaitable<FetchOutcome> {
        const HttpsClient client(settings);
        co_return co_await client.fetch(request);
    }());
}

// The headers are passed on as a span, so they still belong to the caller. That holds here because
// fetch blocks until the outcome is in.
FetchOutcome get(const HttpsClientSettings& settings, std::string_view url,
                 std::span<const HeaderField> headers = {}) {
    HttpsRequest request;
    request.url = url;
    request.headers = headers;
    return fetch(settings, request);
}

// Takes the outcome by value so that the response can be moved out of it. An error is recorded as
// a non-fatal failure and an empty response is returned, so the test goes on and its own checks on
// status or body fail as well.
BufferedResponse response_of(FetchOutcome outcome) {
    if (const auto* error = std::get_if<FetchError>(&outcome))
        ADD_FAILURE() << "fetch failed: " << error->description;
    auto* response = std::get_if<BufferedResponse>(&outcome);
    return response != nullptr ? std::move(*response) : BufferedResponse{};
}

// The error is copied out, so the outcome passed in may be a temporary. A request that succeeded
// gives nullopt, which is why callers assert on the result before they read its kind.
std::optional<FetchError> error_of(const FetchOutcome& outcome) {
    if (const auto* error = std::get_if<FetchError>(&outcome))
        return *error;
    return std::nullopt;
}

// Keeps the order of arrival and any repeated name, so a comparison with a list checks order,
// duplicates and unexpected extras in one step.
std::vector<std::string> header_names(const ct::test::StubRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers)
        names.push_back(name);
    return names;
}

// The iterator holds a descriptor of its own on the folder while it counts, and that one is listed
// too. Each count includes it, so only the difference between two counts has a meaning.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// This process's open sockets connected to `port` on the loopback: the client's side of a
// connection to a stub (the stub's own side has the port as its local one).
std::size_t sockets_connected_to(std::uint16_t port) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        // getpeername fails for files, pipes, listening sockets and other descriptors without a
        // peer, the iterator's own included. They are passed over and are no error.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
            continue;
        // Stays 0 for a family that has no port, such as a Unix socket, and so never equals the
        // port of a listening stub. The ports in the address structures are in network byte order,
        // hence ntohs before the comparison.
        std::uint16_t peer_port = 0;
        if (peer.ss_family == AF_INET)
            peer_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
        else if (peer.ss_family == AF_INET6)
            peer_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
        if (peer_port == port)
            ++count;
    }
    return count;
}

// The settings leave the body limit alone, so the cases pin the default: 1048576 bytes fit and
// 1048577 do not. The same edge is tried with a length given up front, with chunks, and with a
// body that ends when the connection closes, where the client can learn the size only by counting.
TEST(HttpsClient, BodyLimitCountsTheBytesThatArriveWhateverTheFraming) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    struct Case {
        const char* path;
        std::size_t size;
        StubFraming framing;
        std::vector<std::pair<std::string, std::string>> headers;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"/exact", kMiB, StubFraming::length, {}, true},
        {"/over", kMiB + 1, StubFraming::length, {}, false},
        {"/exact-chunked", kMiB, StubFraming::chunked, {}, true},
        {"/over-chunked", kMiB + 1, StubFraming::chunked, {}, false},
        {"/over-unframed", kMiB + 1, StubFraming::close, {}, false},
    };
    for (const Case& c : cases) {
        StubAnswer answer;
        answer.body = std::string(c.size, 'x');
        answer.framing = c.framing;
        // Pieces of 64 KiB divide 1 MiB evenly into 16, so the one byte too many in an "over" case
        // falls past the last full piece. The limit has to hold across pieces and not just within
        // one.
        answer.piece_size = 64 * 1024;
        stub.route(c.path, answer);
        const std::string url = std::string("https://idp.test") + c.path;
        const FetchOutcome outcome = get(stub_settings(stub), url);
        if (c.fits) {
            const auto response = response_of(outcome);
            EXPECT_EQ(response.status, 200) << c.path;
            EXPECT_EQ(response.body.size(), c.size) << c.path;
        } else {
            const auto error = error_of(outcome);
            // Has to be an ASSERT, since the next line dereferences the optional. It ends the
            // whole test, so the cases after a failing one are not run.
            ASSERT_TRUE(error) << c.path;
            EXPECT_EQ(error->kind, FetchFailure::too_large) << c.path;
        }
    }
}

// Both answers must come back as a BufferedResponse and not as a FetchError: 302 and 400 are
// results for the caller to judge. The redirect points to a path on the same reachable stub, so a
// client that followed it would show up in hits("/elsewhere").
TEST(HttpsClient, AnyStatusIsAResponseAndRedirectsAreNotFollowed) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    StubAnswer redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", "https://idp.test/elsewhere"}, {"X-Second", "two"}};
    stub.route("/moved", redirect);
    StubAnswer bad;
    bad.status = 400;
    bad.headers = {{"Content-Type", "application/json"}};
    bad.body = R"({"error":"invalid_request"})";
    stub.route("/bad", bad);

    const auto moved = response_of(get(stub_settings(stub), "https://idp.test/moved"));
    EXPECT_EQ(moved.status, 302);
    // Ends the test before the index reads below could run past the end. The stub's two headers
    // have to come first and in their given order; further ones may follow.
    ASSERT_GE(moved.headers.size(), 2u);
    EXPECT_EQ(moved.headers[0].name, "Location");
    EXPECT_EQ(moved.headers[0].value, "https://idp.test/elsewhere");
    EXPECT_EQ(moved.headers[1].name, "X-Second");
    EXPECT_EQ(stub.hits("/elsewhere"), 0u);

    const auto rejected = response_of(get(stub_settings(stub), "https://idp.test/bad"));
    EXPECT_EQ(rejected.status, 400);
    EXPECT_EQ(rejected.body.view(), R"({"error":"invalid_request"})");
}

// Sends one request whose header list has the awkward cases in it: a repeated name and an empty
// value. libcurl adds Accept by itself and takes a bare "Name:" as an order to leave that header
// out, so the exact list the stub saw shows that neither habit gets through.
TEST(HttpsClient, HeadersGoOutInTheCallersOrderWithNothingOfCurlsOwn) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    stub.route("/get", StubAnswer{});
    const std::vector<HeaderField> headers = {{"User-Agent", "corsanth/0.1"},
                                              {"Accept", "application/json"},
                                              {"Accept-Encoding", "identity"},
                                              {"Accept", "application/vnd.github+json"},
                                              {"X-Empty", ""}};
    response_of(get(stub_settings(stub), "https://idp.test/get?q=1", headers));
    // One entry is required before index 0 is read, and exactly one shows that the call sent a
    // single request.
    ASSERT_EQ(stub.requests().size(), 1u);
    const auto seen = stub.requests()[0];
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/get?q=1");
    EXPECT_EQ(header_names(seen), (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding",
                                                             "Accept", "X-Empty"}));
    // Host holds the name from the URL without a port, although the connection went to the stub's
    // own port. The positions below count from Host as 0, so 2 and 4 are the two Accept headers,
    // each with its own value, and 5 is X-Empty.
    EXPECT_EQ(seen.headers[0].second, "idp.test");
    EXPECT_EQ(seen.headers[2].second, "application/json");
    EXPECT_EQ(seen.headers[4].second, "application/vnd.github+json");
    EXPECT_EQ(seen.headers[5].second, "");
}

// The request's Content-Length as the stub received it; nothing when there was none.
std::optional<std::string> content_length_of(const ct::test::StubRequest& request) {
    // The name is compared with its case, so a header sent as "content-length" would count as
    // absent. If the header were repeated, the last value would win.
    std::optional<std::string> found;
    for (const auto& [name, value] : request.headers)
        if (name == "Content-Length")
            found = value;
    return found;
}

// The server echoes the method and the number of body bytes it read, so each case is checked from
// both ends: the request as the stub recorded it and the answer as the client returned it. A PATCH
// with "patch body" is answered with "PATCH 10".
TEST(HttpsClient, EveryMethodGoesOutAsGivenWithOrWithoutABody) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    stub.route("/m", ct::test::echo_method_and_length());
    struct Case {
        const char* method;
        std::optional<std::string> body;
        std::optional<std::string> content_length;  // as the server sees it
        std::vector<HeaderField> headers;
    };
    const std::string large(100 * 1024, 'b');  // large enough for curl's own Expect
    const std::vector<Case> cases = {
        {"GET", std::nullopt, std::nullopt, {}},
        {"GET", "get body", "8", {}},
        {"HEAD", std::nullopt, std::nullopt, {}},
        {"HEAD", "head body", std::nullopt, {}},  // content without a meaning: left out
        // A method whose content has a meaning always carries a body, an empty one included.
        {"POST", std::nullopt, "0", {}},
        {"POST", "", "0", {{"Content-Type", "application/x-www-form-urlencoded"}}},
        {"POST", large, std::to_string(large.size()), {}},
        {"PUT", std::nullopt, "0", {}},
        {"PUT", "put body", "8", {}},
        {"PATCH", std::nullopt, "0", {}},
        {"PATCH", "patch body", "10", {}},
        {"DELETE", std::nullopt, std::nullopt, {}},
        {"DELETE", "delete body", "11", {}},
        {"OPTIONS", std::nullopt, std::nullopt, {}},
        {"OPTIONS", "options body", "12", {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string label = std::string(c.method) + (c.body ? " with a body of " + std::to_string(c.body->size()) : " without a body");
        HttpsRequest request;
        request.method = c.method;
        request.url = "https://idp.test/m";
        request.headers = c.headers;
        std::span<const std::uint8_t> body_bytes;
        // A case without a body leaves request.body unset, which is not the same as setting an
        // empty span. POST is tried both ways, and each has to arrive with Content-Length 0.
        if (c.body) {
            body_bytes = {reinterpret_cast<const std::uint8_t*>(c.body->data()), c.body->size()};
            request.body = body_bytes;
        }
        const auto response = response_of(fetch(stub_settings(stub), request));
        // HEAD differs at both ends. A body given with it must not reach the server, so "head
        // body" is expected there as an empty string, and the answer to HEAD carries no content,
        // so the echo is expected to be empty too.
        const bool head = std::string_view(c.method) == "HEAD";
        const std::string sent = head ? "" : c.body.value_or("");
        const std::string echoed = std::string(c.method) + " " + std::to_string(sent.size());
        EXPECT_EQ(response.status, 200) << label;
        EXPECT_EQ(response.body.view(), head ? "" : echoed) << label;

        // The list grows by exactly one entry per case, which rules out a silent second try and
        // makes index i the request of this case.
        ASSERT_EQ(stub.requests().size(), i + 1);
        const auto seen = stub.requests()[i];
        EXPECT_EQ(seen.method, c.method) << label;
        EXPECT_EQ(seen.body, sent) << label;
        EXPECT_EQ(content_length_of(seen), c.content_length) << label;
        std::size_t content_types = 0;
        for (const auto& [name, value] : seen.headers) {
            // An Expect header would ask the server for a go-ahead before the body is sent, and
            // Transfer-Encoding would replace the Content-Length that the table checks. The
            // 102400-byte POST is the case most likely to bring out the first.
            EXPECT_NE(name, "Expect") << label;
            EXPECT_NE(name, "Transfer-Encoding") << label;
            if (name == "Accept")
                ADD_FAILURE() << label << " carries curl's own Accept";
            if (name == "Content-Type")
                ++content_types;
        }
        // The only header that a case supplies is Content-Type, so an empty list means that none
        // may arrive. This catches the form type which libcurl adds to a POST by default, as well
        // as a second copy beside the caller's.
        EXPECT_EQ(content_types, c.headers.empty() ? 0u : 1u) << label;
    }
}

// A failure's kind depends on how far the exchange got. A stall before the head is timed_out; a
// stall or a close once the head has arrived is read_failed; a refused connection is no_response.
// The same time limit ends both stalls, and only the arrival of the head tells them apart.
TEST(HttpsClient, FailuresAreKindsWithoutTheUrl) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    StubAnswer stall;
    stall.stall_before_head = true;
    stub.route("/secret/stall-head", stall);
    StubAnswer stall_body;
    stall_body.body = std::string(1000, 'x');
    stall_body.stall_after = 10;
    stub.route("/secret/stall-body", stall_body);
    StubAnswer drop;
    drop.body = std::string(1000, 'x');
    drop.close_after = 500;
    stub.route("/secret/drop", drop);

    // A port with no listener: bind one, note it, close it.
    std::uint16_t dead_port = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        // Port 0 lets the system choose a free port. The acceptor is closed at the end of this
        // block, before any case connects, so the connection to that port is refused.
        dead_port = acceptor.local_endpoint().port();
    }

    struct Case {
        const char* path;
        FetchFailure kind;
        bool dead = false;
    };
    const std::vector<Case> cases = {
        {"/secret/stall-head", FetchFailure::timed_out},
        {"/secret/stall-body", FetchFailure::read_failed},
        {"/secret/drop", FetchFailure::read_failed},
        {"/secret/anything", FetchFailure::no_response, true},
    };
    for (const Case& c : cases) {
        HttpsClientSettings settings = stub_settings(stub);
        // Applies to this copy of the settings only. The stalled answers never finish by
        // themselves, so each such case lasts about this long instead of the default limit.
        settings.time_limit = 300ms;
        if (c.dead)
            settings.connect_to = {ct::net::ConnectTo{"idp.test", 443, dead_port}};
        // The path, the query and the host each hold a word that the checks below search for:
        // "secret", "token" and "idp.test". A description that quoted any part of the URL would
        // contain one of them.
        const std::string url = std::string("https://idp.test") + c.path + "?token=abc";
        const auto started = std::chrono::steady_clock::now();
        const auto error = error_of(get(settings, url));
        ASSERT_TRUE(error) << c.path;
        EXPECT_EQ(error->kind, c.kind) << c.path << ": " << error->description;
        EXPECT_FALSE(error->description.empty());
        EXPECT_EQ(error->description.find("secret"), std::string::npos) << error->description;
        EXPECT_EQ(error->description.find("token"), std::string::npos) << error->description;
        EXPECT_EQ(error->description.find("idp.test"), std::string::npos) << error->description;
        // Well above the 300 ms limit, to leave room for a slow machine, and well below the
        // default of 15 s, so a stall that ignored time_limit would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.path;
    }
}

// A line break inside a value would let a caller's data begin a header of its own, so CR and LF
// are refused alone as well as together. NUL, a space or colon in a name, and an empty name are
// refused with the same fixed description, which does not repeat the offending text.
TEST(HttpsClient, HeadersThatCouldSplitTheRequestAreRefusedBeforeConnecting) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    stub.route("/x", StubAnswer{});
    const std::vector<std::vector<HeaderField>> cases = {
        {{"X-Value", "a\r\nInjected: yes"}},
        {{"X-Value", "a\nInjected: yes"}},
        {{"X-Value", "a\rb"}},
        {{"X-Value", std::string_view("a\0b", 3)}},
        {{"Bad Name", "v"}},
        {{"Bad:Name", "v"}},
        {{"", "v"}},
    };
    // The stub is reachable and has a route for this path, so a request that got through would
    // succeed and the ASSERT would stop the test.
    for (const auto& headers : cases) {
        const auto error = error_of(get(stub_settings(stub), "https://idp.test/x", headers));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, FetchFailure::no_response);
        EXPECT_EQ(error->description, "invalid header value");
    }
    // The method goes into the request line, so it could carry a line break just as a header
    // could. Here only the presence of an error is checked, not its kind or text.
    HttpsRequest bad_method;
    bad_method.method = "GET /x HTTP/1.1\r\n";
    bad_method.url = "https://idp.test/x";
    EXPECT_TRUE(error_of(fetch(stub_settings(stub), bad_method)));
    // Checked after all the refused requests, the bad method included: none of them got as far as
    // opening a connection.
    EXPECT_EQ(stub.connections(), 0u);
}

TEST(HttpsClient, ConcurrentRequestsEachOpenTheirOwnConnection) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    StubAnswer answer;
    answer.body = "ok";
    stub.route("/c", answer);
    // One client serves all 20 coroutines at once from four threads. It is declared before the
    // context, so it outlives every coroutine that holds a reference to it.
    const HttpsClient client(stub_settings(stub));
    asio::io_context io(4);
    // Atomic because the coroutines may finish on different threads at the same moment. A fetch
    // that fails reports nothing itself; it only leaves the count below 20.
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i)
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                HttpsRequest request;
                request.url = "https://idp.test/c";
                const FetchOutcome outcome = co_await client.fetch(request);
                if (const auto* response = std::get_if<BufferedResponse>(&outcome);
                    response != nullptr && response->body.view() == "ok")
                    ++done;
            },
            asio::detached);
    std::vector<std::thread> threads;
    // All the coroutines are spawned before the first thread runs, so no run() finds an empty
    // context and returns early. Each returns once the last coroutine has ended, which makes the
    // joins the wait for all 20.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(done, 20);
    // Twenty requests made twenty handshakes, so none of them shared or took over a connection of
    // another.
    EXPECT_EQ(stub.handshakes(), 20u);
}

TEST(HttpsClient, CancellingTheAwaitingOperationEndsTheTransferAtOnce) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    StubAnswer stall;
    stall.stall_before_head = true;
    stub.route("/stall", stall);
    const HttpsClient client(stub_settings(stub));  // the 15 s limit: only cancelling ends it
    // Counted once the stub and the client exist, so whatever they hold open is in both counts and
    // only the transfer can make a difference.
    const std::size_t descriptors_before = open_descriptors();

    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run([&]() -> asio::awaitable<std::variant<FetchOutcome, std::monostate>> {
        HttpsRequest request;
        request.url = "https://idp.test/stall";
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        auto fetching = client.fetch(request);
        auto waiting = timer.async_wait(asio::use_awaitable);
        // The || operator runs both operations, cancels the one that has not finished and resumes
        // only when both have ended. Index 0 is the fetch and index 1 is the timer. So when run()
        // returns with index 1, the fetch has already answered its cancellation and is not still
        // running in the background.
        auto first = co_await (std::move(fetching) || std::move(waiting));
        if (first.index() == 0)
            co_return std::get<0>(std::move(first));
        co_return std::monostate{};
    }());
    EXPECT_EQ(outcome.index(), 1u) << "the stall answered";
    // The timer fires at 300 ms and the client's own limit is 15 s, so an end within 2 s can come
    // only from the cancellation.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(stub.hits("/stall"), 1u);
    // The stub sees the connection end, and nothing of the transfer stays open here.
    for (int i = 0; i < 100 && stub.closed_connections() < 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stub.closed_connections(), 1u);
    EXPECT_EQ(sockets_connected_to(stub.port()), 0u);
    // Other parts of the process may close descriptors meanwhile; none may be left over.
    EXPECT_LE(open_descriptors(), descriptors_before);
}

// Reads a streamed body whole, waiting `pause` after each piece.
struct StreamRead {
    // Stays 0 when the request fails before the head. Together with `error` this tells the two
    // failures apart: 0 and an error means no head came, 200 and an error means that the body
    // broke off.
    std::uint16_t status = 0;
    std::string body;
    std::size_t pieces = 0;
    std::size_t peak_queued = 0;
    std::optional<FetchError> error;  // before the head or in the body
};

// The parameters are references and the coroutine makes no copies, so the settings and the request
// must outlive the awaitable. Temporaries are fine inside run(read_stream(...)), which blocks
// within the same expression; a caller that stores the awaitable first, as the cancelling test
// does, needs named objects.
asio::awaitable<StreamRead> read_stream(const HttpsClientSettings& settings, const HttpsRequest& request,
                                        std::chrono::milliseconds pause) {
    StreamRead out;
    const HttpsClient client(settings);
    auto opened = co_await client.stream(request);
    if (auto* error = std::get_if<FetchError>(&opened)) {
        out.error = *error;
        co_return out;
    }
    auto& stream = std::get<ct::net::ResponseStream>(opened);
    out.status = stream.status();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto piece = co_await stream.next();
        // An error in the body leaves the status and the pieces read so far in `out`, and the loop
        // falls through to record the queue's peak as well.
        if (auto* error = std::get_if<FetchError>(&piece)) {
            out.error = *error;
            break;
        }
        const auto& bytes = std::get<ct::base::SecretBuffer>(piece);
        // An empty piece is the mark for the end of the body. It is not counted, so `pieces` holds
        // only those that carried data.
        if (bytes.size() == 0)
            break;
        out.body += bytes.view();
        ++out.pieces;
        // The wait comes between taking a piece and asking for the next, so the consumer falls
        // behind the server and the queue has a chance to fill. With 0 ms the timer is never
        // awaited.
        if (pause > 0ms) {
            timer.expires_after(pause);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    out.peak_queued = stream.peak_queued();
    co_return out;
}

HttpsRequest stream_request(std::string_view url, std::string_view method = "GET") {
    HttpsRequest request;
    request.method = method;
    request.url = url;
    return request;
}

// Starts the process's transfer threads, which its first streamed transfer starts and which are
// kept for its life with their descriptors: a count of descriptors before and after a transfer
// then sees only the transfer's own.
void start_transfer_threads(HttpsStub& stub) {
    // Reads one short answer to its end. This leaves a route and a finished connection on the
    // stub, so callers compare its counters with a value taken afterwards and not with 0.
    stub.route("/started", StubAnswer{});
    const StreamRead read = run(read_stream(stub_settings(stub), stream_request("https://idp.test/started"), 0ms));
    // An ASSERT returns from this helper only, and the calling test goes on with the failure
    // recorded. The description is read only when the assertion fails, so an empty error is never
    // dereferenced.
    ASSERT_FALSE(read.error) << read.error->description;
}

TEST(HttpsStreaming, ASlowConsumerGetsTheWholeBodyInOrderThroughABoundedQueue) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    StubAnswer big;
    // Letters advance by 7 and shift by one more every 4096 bytes, so pieces that were lost,
    // doubled or swapped are likely to change the text. Byte 0 is 'a' and byte 1 is 'h'; byte 4096
    // gives 28673 % 26 = 21, which is 'v', where the plain step of 7 would have given 'u'.
    for (std::size_t i = 0; i < 4 * kMiB; ++i)
        big.body.push_back(static_cast<char>('a' + (i * 7 + i / 4096) % 26));
    big.piece_size = 256 * 1024;
    stub.route("/big", big);
    const HttpsRequest request = stream_request("https://idp.test/big");
    const StreamRead read = run(read_stream(stub_settings(stub), request, 10ms), 2);
    ASSERT_FALSE(read.error) << read.error->description;
    EXPECT_EQ(read.status, 200);
    // Compares with == inside EXPECT_TRUE, so a failure prints a size and not 4 MiB of text twice.
    EXPECT_TRUE(read.body == big.body) << "the body differs, " << read.body.size() << " bytes";
    // More pieces than the queue holds at once: it must have been emptied and filled again during
    // the transfer, which makes the peak of 4 below a real bound and not just the length of the
    // body.
    EXPECT_GT(read.pieces, 4u);
    EXPECT_EQ(read.peak_queued, 4u);  // the queue filled, and went no further
}

TEST(HttpsStreaming, CancellingTheConsumerEndsTheTransfer) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    StubAnswer big;
    big.body = std::string(4 * kMiB, 'x');
    big.piece_size = 64 * 1024;
    stub.route("/big", big);
    StubAnswer trickle;  // one piece, then nothing: the consumer waits inside next()
    trickle.body = std::string(1000, 'y');
    trickle.stall_after = 10;
    stub.route("/trickle", trickle);
    start_transfer_threads(stub);
    const std::size_t descriptors_before = open_descriptors();

    // The two paths are cancelled at different points. With /big data keeps coming and the
    // consumer is mostly in its own pause, while with /trickle it is suspended inside next(). The
    // transfer has to end in both.
    for (const char* path : {"/big", "/trickle"}) {
        const std::size_t closed_before = stub.closed_connections();
        const std::string url = std::string("https://idp.test") + path;
        const HttpsRequest request = stream_request(url);
        const auto started = std::chrono::steady_clock::now();
        // Named, like the request above, because read_stream keeps references to both while it is
        // raced against the timer.
        const HttpsClientSettings settings = stub_settings(stub);
        const auto first = run([&]() -> asio::awaitable<std::variant<StreamRead, std::monostate>> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
            auto reading = read_stream(settings, request, 10ms);
            auto waiting = timer.async_wait(asio::use_awaitable);
            // When the timer wins, the reading coroutine is cancelled and ends before this
            // resumes. The client and the stream are its local variables, so they are destroyed
            // with it, and that must close the connection.
            auto winner = co_await (std::move(reading) || std::move(waiting));
            if (winner.index() == 0)
                co_return std::get<0>(std::move(winner));
            co_return std::monostate{};
        }());
        EXPECT_EQ(first.index(), 1u) << path << ": the read ended on its own";
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << path;
        for (int i = 0; i < 100 && stub.closed_connections() == closed_before; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(stub.closed_connections(), closed_before + 1) << path << ": the stub saw no close within 1 s";
    }
    // The counts can be compared for equality because start_transfer_threads ran before the first
    // one; otherwise the descriptors kept by those threads would look like a leak.
    EXPECT_EQ(open_descriptors(), descriptors_before);
}

TEST(HttpsStreaming, FailuresBeforeAndAfterTheHeadAreKinds) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    StubAnswer stall_head;
    stall_head.stall_before_head = true;
    stub.route("/stall-head", stall_head);
    StubAnswer stall_body;
    stall_body.body = std::string(1000, 'x');
    stall_body.stall_after = 10;
    stub.route("/stall-body", stall_body);
    StubAnswer drop;
    drop.body = std::string(1000, 'x');
    drop.close_after = 500;
    stub.route("/drop", drop);
    const std::vector<std::pair<const char*, FetchFailure>> cases = {
        {"/stall-head", FetchFailure::timed_out},
        {"/stall-body", FetchFailure::read_failed},
        {"/drop", FetchFailure::read_failed},
    };
    for (const auto& [path, kind] : cases) {
        HttpsClientSettings settings = stub_settings(stub);
        settings.time_limit = 300ms;
        const std::string url = std::string("https://idp.test") + path;
        const HttpsRequest request = stream_request(url);
        const StreamRead read = run(read_stream(settings, request, 0ms));
        ASSERT_TRUE(read.error) << path;
        EXPECT_EQ(read.error->kind, kind) << path << ": " << read.error->description;
        // Only the stalled head leaves the status at 0. In the other two cases the head had been
        // handed over with its 200 before the body failed.
        EXPECT_EQ(read.status, kind == FetchFailure::timed_out ? 0 : 200) << path;
    }
}

TEST(HttpsStreaming, MethodsGoOutAsGivenAndHeadReadsNoBody) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    StubAnswer answer;
    answer.body = "answer";
    stub.route("/m", answer);
    // POST appears once without a body and once with an empty one, and both must arrive with
    // Content-Length 0. HEAD is sent to the same route as the others, so its empty result comes
    // from the method and not from the answer.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"PUT", "put body"}, {"PATCH", "patch body"}, {"DELETE", std::nullopt}, {"HEAD", std::nullopt},
        {"POST", std::nullopt}, {"POST", ""}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [method, body] = cases[i];
        HttpsRequest request = stream_request("https://idp.test/m", method);
        std::span<const std::uint8_t> body_bytes;
        if (body) {
            body_bytes = {reinterpret_cast<const std::uint8_t*>(body->data()), body->size()};
            request.body = body_bytes;
        }
        const StreamRead read = run(read_stream(stub_settings(stub), request, 0ms));
        ASSERT_FALSE(read.error) << method << ": " << read.error->description;
        EXPECT_EQ(read.status, 200) << method;
        EXPECT_EQ(read.body, std::string(method) == "HEAD" ? "" : "answer") << method;
        // Exactly one new request per case, which also makes index i valid for the reads that
        // follow.
        ASSERT_EQ(stub.requests().size(), i + 1);
        EXPECT_EQ(stub.requests()[i].method, method);
        EXPECT_EQ(stub.requests()[i].body, body.value_or(""));
        if (std::string_view(method) == "POST") {
            EXPECT_EQ(content_length_of(stub.requests()[i]), "0");
        }
    }
}

// A body handed over with its owner goes out whole without being copied, and the transfer
// lets its owner go once it has ended; the caller's own request need not stay.
TEST(HttpsStreaming, ABodyGivenWithItsOwnerIsHeldUntilTheTransferEnds) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    stub.route("/m", ct::test::echo_method_and_length());
    std::string text;
    for (std::size_t i = 0; i < 2 * kMiB; ++i)
        text.push_back(static_cast<char>('a' + i % 23));
    // A copy for the comparison at the end, taken now because `text` is moved into the shared
    // owner inside the coroutine.
    const std::string expected = text;
    std::weak_ptr<const std::string> watched;
    const auto exchange = [&]() -> asio::awaitable<std::pair<std::string, bool>> {
        // Declared outside the block below so that it outlives the client, the request and the
        // local owner, which all end with that block. The reads afterwards show that a stream
        // needs none of them.
        std::optional<ct::net::ResponseStream> stream;
        {
            auto owner = std::make_shared<const std::string>(std::move(text));
            // A weak pointer watches the string without keeping it alive, so it expires exactly
            // when the last real owner lets go.
            watched = owner;
            HttpsRequest request = stream_request("https://idp.test/m", "POST");
            // The span is taken before the owner is moved on the next statement, since after the
            // move `owner` is null. Moving a shared_ptr leaves the string where it is, so the span
            // stays valid for as long as request.body_owner or a copy of it lives.
            request.body = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(owner->data()),
                                                         owner->size());
            request.body_owner = std::move(owner);
            const HttpsClient client(stub_settings(stub));
            auto opened = co_await client.stream(request);
            if (auto* error = std::get_if<FetchError>(&opened))
                co_return std::pair{error->description, false};
            stream.emplace(std::move(std::get<ct::net::ResponseStream>(opened)));
        }
        std::string body;
        for (;;) {
            auto piece = co_await stream->next();
            if (auto* error = std::get_if<FetchError>(&piece))
                co_return std::pair{error->description, false};
            const auto& bytes = std::get<ct::base::SecretBuffer>(piece);
            if (bytes.empty())
                break;
            body += bytes.view();
        }
        // The body has ended, so the transfer has: its hold on the owner is gone with it.
        co_return std::pair{body, watched.expired()};
    };
    const auto [body, released] = run(exchange());
    // The server counted 2 MiB, so the expected answer is "POST 2097152".
    EXPECT_EQ(body, "POST " + std::to_string(expected.size()));
    // The check ran inside the coroutine while `stream` still existed. So it was the end of the
    // body that released the owner, and not the destruction of the stream.
    EXPECT_TRUE(released);
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_TRUE(stub.requests()[0].body == expected) << stub.requests()[0].body.size() << " bytes arrived";
}

// An answer that has ended when its head is handed over comes with its whole body: every read
// is answered without a wait. One still arriving is read piece by piece.
TEST(HttpsStreaming, AnAnswerThatEndsWithItsHeadComesWhole) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    StubAnswer small;
    small.body = "a small answer";
    small.with_head = true;
    stub.route("/small", small);
    StubAnswer held;  // a first piece, then nothing
    held.body = std::string(1000, 'h');
    held.stall_after = 10;
    stub.route("/held", held);
    struct Case {
        const char* path;
        const char* method;
        bool whole;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/small", "GET", true, "a small answer"},
        {"/small", "HEAD", true, ""},
        {"/held", "GET", false, ""},
    };
    for (const Case& c : cases) {
        const std::string url = std::string("https://idp.test") + c.path;
        const HttpsRequest request = stream_request(url, c.method);
        const HttpsClientSettings settings = stub_settings(stub);
        struct Seen {
            std::optional<std::string> error;
            bool whole = false;
            // Has opposite meanings in the two kinds of case: an answer that came whole must never
            // set it, and one that is still arriving must.
            bool waited = false;  // a try_next that had nothing
            std::string body;
            bool ended_twice = false;
        };
        const Seen seen = run([&]() -> asio::awaitable<Seen> {
            Seen out;
            const HttpsClient client(settings);
            auto opened = co_await client.stream(request);
            if (auto* error = std::get_if<FetchError>(&opened)) {
                out.error = error->description;
                co_return out;
            }
            auto& stream = std::get<ct::net::ResponseStream>(opened);
            out.whole = stream.complete();
            // The unfinished answer is probed once and then left, as the rest of its body never
            // comes and a wait for it would last until the time limit.
            if (!out.whole) {
                out.waited = !stream.try_next().has_value();
                co_return out;
            }
            for (;;) {
                std::optional<ct::net::ChunkOutcome> piece = stream.try_next();
                // No value means that nothing is ready yet, while an empty buffer means that the
                // body has ended. Taking one for the other would either cut a body short or loop
                // past its end.
                if (!piece) {
                    out.waited = true;
                    break;
                }
                const auto& bytes = std::get<ct::base::SecretBuffer>(*piece);
                if (bytes.empty())
                    break;
                out.body += bytes.view();
            }
            // Reads on after the end, once without waiting and once with: both have to give the
            // empty piece again, so a consumer that asks once too often neither hangs nor gets an
            // error.
            const auto again = stream.try_next();
            const auto read = co_await stream.next();
            out.ended_twice = again && std::get<ct::base::SecretBuffer>(*again).empty() &&
                              std::get<ct::base::SecretBuffer>(read).empty();
            co_return out;
        }());
        ASSERT_FALSE(seen.error) << c.path << " " << c.method << ": " << *seen.error;
        EXPECT_EQ(seen.whole, c.whole) << c.path << " " << c.method;
        if (c.whole) {
            EXPECT_FALSE(seen.waited) << c.path << " " << c.method;
            EXPECT_EQ(seen.body, c.body) << c.path << " " << c.method;
            EXPECT_TRUE(seen.ended_twice) << c.path << " " << c.method;
        } else {
            EXPECT_TRUE(seen.waited) << c.path;
        }
    }
}

// A context that shuts down while it is owed a stream's head or its next piece counts as busy
// until then, and its shutdown ends the transfer: nothing is posted to it afterwards (the
// sanitizers see that) and the connection closes.
TEST(HttpsStreaming, AContextThatShutsDownWhileAStreamIsOwedEndsTheTransfer) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    StubAnswer stall_head;
    stall_head.stall_before_head = true;
    stub.route("/stall-head", stall_head);
    StubAnswer trickle;
    trickle.body = std::string(1000, 'y');
    trickle.stall_after = 10;
    stub.route("/trickle", trickle);
    start_transfer_threads(stub);
    const std::size_t descriptors_before = open_descriptors();
    for (const char* path : {"/stall-head", "/trickle"}) {
        const std::size_t closed_before = stub.closed_connections();
        const std::string url = std::string("https://idp.test") + path;
        const HttpsRequest request = stream_request(url);
        const HttpsClientSettings settings = stub_settings(stub);
        // Both flags live outside the block that holds the context, because the coroutine writes
        // to them by reference and its frame is destroyed only with the context.
        bool headed = false;
        bool resumed = false;
        {
            asio::io_context io;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    const HttpsClient client(settings);
                    auto opened = co_await client.stream(request);
                    auto* stream = std::get_if<ct::net::ResponseStream>(&opened);
                    // A failed head counts as resumed as well, so any answer to the waiting
                    // coroutine, good or bad, fails the check below.
                    if (stream == nullptr) {
                        resumed = true;
                        co_return;
                    }
                    headed = true;
                    (void)co_await stream->next();  // the first piece
                    (void)co_await stream->next();  // never comes
                    resumed = true;
                },
                asio::detached);
            // Returns after 300 ms or as soon as the context has no work left, and only the second
            // leaves it stopped. The coroutine is waiting on a transfer that runs elsewhere, so
            // the context stays unstopped only if that wait is counted as work.
            io.run_for(300ms);
            EXPECT_FALSE(io.stopped()) << path << ": the context ran out of work while it was owed";
        }
        EXPECT_FALSE(resumed) << path;
        // Shows that each path was caught at the intended point: /trickle while waiting for a
        // piece, /stall-head while still waiting for the head.
        EXPECT_EQ(headed, std::string_view(path) == "/trickle");
        for (int i = 0; i < 100 && stub.closed_connections() == closed_before; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(stub.closed_connections(), closed_before + 1) << path << ": the stub saw no close within 1 s";
    }
    // Descriptors may be closed a little after the context is gone, so this too polls for up to
    // about 1 s before the exact comparison.
    for (int i = 0; i < 100 && open_descriptors() != descriptors_before; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(open_descriptors(), descriptors_before);
}

// A forked child has none of its parent's threads: it streams on threads of its own.
TEST(HttpsStreaming, AForkedChildStreamsOnThreadsOfItsOwn) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    StubAnswer answer;
    for (std::size_t i = 0; i < 256 * 1024; ++i)
        answer.body.push_back(static_cast<char>('a' + i % 26));
    answer.piece_size = 16 * 1024;
    stub.route("/body", answer);
    const HttpsRequest request = stream_request("https://idp.test/body");
    const HttpsClientSettings settings = stub_settings(stub);
    // This read has to come first. It makes sure that the parent's transfer threads exist when the
    // process forks; without it the child would inherit no trace of them and the test would pass
    // without trying anything.
    const StreamRead before = run(read_stream(settings, request, 0ms));  // the parent's threads run
    ASSERT_FALSE(before.error) << before.error->description;
    // The stub stays in the parent and keeps serving there, so the child only connects to it. The
    // child sends back either the body or a text starting with "failed: ", and its exit code says
    // which.
    const ct::test::ChildResult child = ct::test::run_in_child([&](int out) {
        ::alarm(30);  // a transfer left without a thread would wait for ever
        const StreamRead read = run(read_stream(settings, request, 0ms));
        ct::test::write_all(out, read.error ? "failed: " + read.error->description : read.body);
        return read.error ? 1 : 0;
    });
    EXPECT_EQ(child.exit_code, 0) << child.output.substr(0, 200);
    EXPECT_TRUE(child.output == answer.body) << child.output.size() << " bytes";
}

// The client with the built-in roots, sent to the stub: only the trust anchors differ from a
// client that reaches it, so a refusal comes from verification.
bool builtin_roots_refuse(const HttpsStub& stub) {
    // No trust anchors are set, which leaves the client with its built-in roots.
    HttpsClientSettings settings;
    settings.connect_to = {stub.connect_to("idp.test")};
    const auto error = error_of(get(settings, "https://idp.test/t"));
    // Only no_response counts as a refusal. A request that succeeds gives false, and so does one
    // that fails in another way, such as a timeout, so a stub that hangs is not mistaken for a
    // rejected certificate.
    return error && error->kind == FetchFailure::no_response;
}

TEST(HttpsTrust, OnlyTheConfiguredAnchorsAreTrusted) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    stub.route("/t", StubAnswer{});
    // Comes first to show that the stub answers on this route. The refusals after it can then not
    // be blamed on a stub that is down.
    EXPECT_EQ(response_of(get(stub_settings(stub), "https://idp.test/t")).status, 200);
    EXPECT_TRUE(builtin_roots_refuse(stub));

    // OpenSSL's own variables must not add the test authority.
    const auto folder = std::filesystem::temp_directory_path() / ("ct-trust-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // OpenSSL finds certificates in SSL_CERT_DIR by a file name made from a hash of the subject,
    // so the file must have that name to be found there. The same file also serves as
    // SSL_CERT_FILE.
    const auto ca_file = folder / ct::test::shared_test_ca().hashed_file_name();
    std::ofstream(ca_file) << ct::test::shared_test_ca().certificate_pem();
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
    // The result is kept and checked later, so the variables are unset and the folder is removed
    // before a failure can be reported.
    const bool refused = builtin_roots_refuse(stub);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(refused);
    EXPECT_EQ(stub.handshakes(), 1u);  // only the trusting client finished a handshake
}

// Roots handed over parsed are trusted as their text is, and only they.
TEST(HttpsTrust, ParsedRootsAreTheOnlyAnchors) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    stub.route("/t", StubAnswer{});
    HttpsClientSettings settings;
    settings.connect_to = {stub.connect_to("idp.test")};
    // Sets the parsed store only and leaves the PEM text unset, so the success below rests on
    // `trust` alone.
    settings.trust = ct::base::crypto::TrustStore::from_pem(ct::test::shared_test_ca().certificate_pem());
    ASSERT_TRUE(settings.trust);
    EXPECT_EQ(response_of(get(settings, "https://idp.test/t")).status, 200);
    // Same settings, other roots: the built-in store takes the place of the test authority and is
    // not added to it, so the stub that was just accepted is now refused.
    settings.trust = ct::net::embedded_trust_store();
    ASSERT_TRUE(settings.trust);
    const auto error = error_of(get(settings, "https://idp.test/t"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, FetchFailure::no_response);
    // Text without a certificate gives no store at all, instead of an empty one that would refuse
    // every server later on.
    EXPECT_FALSE(ct::base::crypto::TrustStore::from_pem("no certificate here"));
}

// Transfers of one share resume its TLS sessions, yet each opens and closes a connection of
// its own; transfers of another share, or of none, never resume them.
TEST(HttpsSharing, OneSharesTransfersResumeItsSessionsOnFreshConnections) {
    HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
    stub.route("/t", StubAnswer{});
    HttpsClientSettings settings = stub_settings(stub);
    // The other settings are copied from this one after the store is parsed, so all three trust
    // the same roots and differ in their share alone.
    settings.trust = ct::base::crypto::TrustStore::from_pem(ct::test::shared_test_ca().certificate_pem());
    HttpsClientSettings first = settings;
    first.share = ct::net::TransferShare::make();
    HttpsClientSettings second = settings;
    second.share = ct::net::TransferShare::make();
    ASSERT_TRUE(first.share && second.share);
    struct Step {
        const HttpsClientSettings& with;
        // The stub's total after this step, not the number for this step. The rows read 0, 1, 1,
        // 1, 2, so a step resumes a session exactly when its number is one higher than the row
        // before.
        std::size_t resumed;
        std::string_view why;
    };
    const Step steps[] = {
        {first, 0, "nothing to resume yet"},
        {first, 1, "the share's session is resumed"},
        {second, 1, "another share has sessions of its own"},
        {settings, 1, "a client without a share resumes nothing"},
        {second, 2, "the other share resumes its own"},
    };
    std::size_t sent = 0;
    for (const Step& step : steps) {
        ASSERT_EQ(response_of(get(step.with, "https://idp.test/t")).status, 200) << step.why;
        ++sent;
        // One new connection per request, even for a resumed one: what a share carries over is the
        // TLS session and never the open connection.
        EXPECT_EQ(stub.connections(), sent) << step.why;
        EXPECT_EQ(stub.resumed_handshakes(), step.resumed) << step.why;
    }
    EXPECT_TRUE(ct::test::eventually([&] { return stub.closed_connections() == sent; }));
}

// The client's key exchange does not follow the host's OpenSSL configuration: under one that
// lists P-384 first, which a plain OpenSSL client then offers first, the client still sends its
// key share for X25519 and lists P-256 next, in the one ClientHello that serves TLS 1.3 and 1.2.
// The configuration is read once per process, so the check runs in a child of this program
// started with it.
constexpr const char* kGroupsChildVariable = "CT_TEST_KEY_EXCHANGE_CHILD";

TEST(HttpsKeyExchange, TheClientOffersX25519ThenP256WhateverTheSystemLists) {
    // The test plays two parts. With the variable set it is the child and makes the actual check;
    // without it, it writes the configuration, starts itself again and judges the child by its
    // exit code.
    if (std::getenv(kGroupsChildVariable) != nullptr) {
        HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
        stub.route("/t", StubAnswer{});
        {
            // The configuration took: a plain OpenSSL client of this process offers P-384 first.
            asio::io_context io;
            asio::ssl::context plain(asio::ssl::context::tls_client);
            asio::ssl::stream<asio::ip::tcp::socket> stream(io, plain);
            stream.next_layer().connect({asio::ip::address_v4::loopback(), stub.port()});
            boost::system::error_code ignored;
            // The result does not matter, since the stub has the ClientHello by then and nothing
            // else of this connection is used.
            stream.handshake(asio::ssl::stream_base::client, ignored);
        }
        ASSERT_EQ(response_of(get(stub_settings(stub), "https://idp.test/t")).status, 200);
        const auto hellos = stub.client_hellos();
        // One hello comes from the plain connection and one from the client, in that order, so
        // index 0 below is the control and index 1 is the client under test.
        ASSERT_EQ(hellos.size(), 2u) << "a third hello means the server asked the client for another key share";
        ASSERT_FALSE(hellos[0].groups.empty());
        EXPECT_EQ(hellos[0].groups[0], "P-384");
        ASSERT_GE(hellos[1].groups.size(), 2u);
        EXPECT_EQ(hellos[1].groups[0], "X25519");
        EXPECT_EQ(hellos[1].groups[1], "P-256");
        // The list of groups says what the client supports, and the key shares say what it sends a
        // key for at once. P-256 must be in the first list only.
        EXPECT_EQ(hellos[1].key_shares, std::vector<std::string>{"X25519"});
        return;
    }
    const auto folder = std::filesystem::temp_directory_path() / ("ct-groups-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto config = folder / "openssl.cnf";
    // OpenSSL follows the names from section to section: openssl_conf to init, ssl_conf to ssl,
    // system_default to groups. X25519 stands last in that list, so a client that offers it first
    // cannot have taken its order from here.
    std::ofstream(config) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = groups\n"
                             "[groups]\nGroups = P-384:P-521:P-256:X25519\n";
    ct::test::Environment env = ct::test::base_environment();
    env["OPENSSL_CONF"] = config.string();
    env[kGroupsChildVariable] = "1";
    // Starts the program that is running now, limited to this one test. The filter repeats the
    // test's name and must be changed along with it: a filter that matches nothing runs no test,
    // and gtest exits with 0 for that.
    const ct::test::ProgramResult child = ct::test::run_program(
        {"/proc/self/exe", "--gtest_filter=HttpsKeyExchange.TheClientOffersX25519ThenP256WhateverTheSystemLists"}, env);
    std::filesystem::remove_all(folder);
    EXPECT_EQ(child.exit_code(), 0) << child.out.substr(0, 4000);
}

TEST(HttpsTrust, TheSystemCertificateFolderIsNotConsulted) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    const auto folder = std::filesystem::temp_directory_path() / ("ct-certs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The test authority is put there in both forms that OpenSSL-based programs look for in this
    // folder: a file under its hashed name and the single bundle ca-certificates.crt.
    std::ofstream(folder / ct::test::shared_test_ca().hashed_file_name()) << ct::test::shared_test_ca().certificate_pem();
    std::ofstream(folder / "ca-certificates.crt") << ct::test::shared_test_ca().certificate_pem();

    // The child starts its own stub: no thread of this process may hold a lock across fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child takes a mount namespace of its own and makes every mount in it private before it
    // binds the folder over /etc/ssl/certs, so the host's view does not change. It leaves through
    // _exit, which skips the exit handlers and buffered output inherited from the parent. The
    // alarm ends it if a request hangs.
    if (child == 0) {
        ::alarm(30);
        // 2: the namespace could not be made; 0: refused as it must be; 1: trusted.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(2);
        // The lambda's scope shuts the stub down before the process exits, and only the verdict
        // leaves it.
        const bool refused = [] {
            HttpsStub stub(ct::test::shared_test_ca(), {"idp.test"});
            stub.route("/t", StubAnswer{});
            return builtin_roots_refuse(stub);
        }();
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    // Waited for before the folder is removed, as the child has it mounted while it runs.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::filesystem::remove_all(folder);
    // False when the child was killed by a signal, the alarm among them, so a hang is reported as
    // a failure and not read as an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the client trusted the test CA placed in /etc/ssl/certs";
}

TEST(HttpTestSeam, ConnectToEntriesOnlyRedirectToLoopback) {
    const auto good = ct::net::parse_connect_to_list("idp.test:443:127.0.0.1:40001,api.github.com:443:127.0.0.1:40002");
    ASSERT_TRUE(good) << good.error().message;
    ASSERT_EQ(good->size(), 2u);
    EXPECT_EQ((*good)[0].host, "idp.test");
    EXPECT_EQ((*good)[0].port, 443);
    EXPECT_EQ((*good)[0].target_port, 40001);
    EXPECT_EQ((*good)[1].host, "api.github.com");
    EXPECT_EQ((*good)[1].target_port, 40002);

    for (const char* bad : {"idp.test:443:10.0.0.1:40001", "idp.test:443:localhost:40001",
                            "idp.test:443:127.0.0.2:40001", "idp.test:443:127.0.0.1:40001,idp.test:443:[::1]:1",
                            "idp.test:443:127.0.0.1:", "idp.test:443:127.0.0.1:0", "idp.test:443:127.0.0.1:70000",
                            ":443:127.0.0.1:40001", "idp.test::127.0.0.1:40001", "idp.test:443:127.0.0.1:40001x",
                            "idp.test:443", "idp.test:443:127.0.0.1:4000:1"})
        EXPECT_FALSE(ct::net::parse_connect_to_list(bad)) << bad;
}

TEST(HttpTestSeam, WithoutTheVariablesTheBuiltInRootsStay) {
    // Static because the reader below captures nothing and can reach only such a variable. The
    // pointers it returns belong to the map's strings, so the map is changed only between calls to
    // the seam.
    static std::map<std::string, std::string> env;
    const ct::net::EnvReader reader = [](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    HttpsClientSettings plain;
    // Unset variables are no error: the call succeeds and leaves both settings as they were.
    ASSERT_TRUE(ct::net::apply_test_http_seam(plain, reader));
    EXPECT_FALSE(plain.trust_anchors_pem);
    EXPECT_TRUE(plain.connect_to.empty());

    const auto ca_file = std::filesystem::temp_directory_path() / ("ct-seam-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(ca_file) << ct::test::shared_test_ca().certificate_pem();
    env = {{"CORSANTH_TEST_HTTP_CA", ca_file.string()},
           {"CORSANTH_TEST_HTTP_CONNECT_TO", "idp.test:443:127.0.0.1:40001"}};
    HttpsClientSettings seamed;
    ASSERT_TRUE(ct::net::apply_test_http_seam(seamed, reader));
    EXPECT_EQ(seamed.trust_anchors_pem, ct::test::shared_test_ca().certificate_pem());
    ASSERT_EQ(seamed.connect_to.size(), 1u);
    EXPECT_EQ(seamed.connect_to[0].target_port, 40001);

    // The CA file still exists at this point, so the refusal can come only from the address, which
    // is not loopback.
    env["CORSANTH_TEST_HTTP_CONNECT_TO"] = "idp.test:443:192.0.2.1:40001";
    HttpsClientSettings refused;
    EXPECT_FALSE(ct::net::apply_test_http_seam(refused, reader));
    std::filesystem::remove(ca_file);
    // The file has just been deleted and the connect-to entry is gone from the map, so the missing
    // file is the only cause left. It must be an error and not a quiet return to the built-in
    // roots.
    env = {{"CORSANTH_TEST_HTTP_CA", ca_file.string()}};
    EXPECT_FALSE(ct::net::apply_test_http_seam(refused, reader));
}

#endif  // CT_TEST_HOOKS

}  // namespace
