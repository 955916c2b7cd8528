/*
 * Runs the built ct-test-relay binary as a child process and checks it from outside through its
 * standard input, its standard output and HTTP. Each test first reads the URL the program prints,
 * since that is the base for every later call. Commands go in as JSON lines on the pipe, and
 * answers and request records come back mixed on one output stream, so the order of reads matters.
 * One test drives a full client session on a second thread while the main thread pushes an
 * envelope. The tests end by closing the pipe or sending SIGTERM, and expect exit status 0.
 */
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-async/own_runtime.hpp"
#include "ct-relay-client/link/relay_http.hpp"
#include "ct-relay-client/records/link_bodies.hpp"
#include "relay_test_kit.hpp"
#include "session_fixture.hpp"
#include "support/process.hpp"

namespace ct::relay_client {
namespace {

using namespace std::chrono_literals;

// The program with its standard input on a pipe the test holds.
struct RelayProgram {
    // The read end is input[0] and the write end input[1]. A value of -1 in input[1] tells the
    // destructor there is nothing left to close.
    int input[2] = {-1, -1};
    std::unique_ptr<ct::test::ChildProcess> child;

    RelayProgram() {
        // O_CLOEXEC keeps the child from inheriting the write end across exec. If it held a copy,
        // closing the test's end would never give it end of input.
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        const int read_end = input[0];
        // The dup2 copy on standard input does not carry the close-on-exec flag, so it stays open
        // in the program while both original descriptors go away.
        child = std::make_unique<ct::test::ChildProcess>(
            std::vector<std::string>{std::string(CT_BUILD_BIN_DIR) + "/ct-test-relay"}, ct::test::base_environment(),
            [read_end] { return ::dup2(read_end, STDIN_FILENO) == STDIN_FILENO; });
        ::close(input[0]);
    }
    // This body runs before the members are destroyed, so the program's input is closed before
    // `child` is torn down.
    ~RelayProgram() {
        if (input[1] >= 0)
            ::close(input[1]);
    }
    // The newline ends the command. The whole line must go out in one write, and a short write
    // fails the test.
    void write_line(const std::string& line) const {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() {
        ::close(input[1]);
        // Descriptor numbers are reused, so a second close in the destructor could hit an
        // unrelated file.
        input[1] = -1;
    }
};

// Makes one blocking relay call and returns either the response body or the error's code text. A
// refusal is therefore an ordinary string such as "relay_http_401", which a test can compare
// directly.
std::string program_call(const std::string& base, const std::string& method, const std::string& path,
                         std::optional<std::string> body, const std::string& token = "") {
    RelayApi api{base, "dev-1", "acc-1", {}};
    const ct::base::SecretString secret(token);
    // The request holds only a pointer to `secret`, which must outlive the call. An empty token
    // becomes a null pointer instead of an empty credential.
    RelayJsonRequest request{method, *relay_path_url(base, path), token.empty() ? nullptr : &secret, std::move(body),
                             8'192};
    ct::base::SystemClock clock;
    auto r = ct::async::detail::run_on_own_runtime(relay_json_request(api, std::move(request), clock));
    return r.ok() ? *r : code_text(r.error());
}

std::string ack_answer(const std::string& base) { return program_call(base, "POST", "v1/messages/ack", "{}"); }

// The method and target of a request line.
std::string request_of(const std::string& line) {
    // With exceptions off, bad JSON gives a discarded value that is not an object, so the caller
    // sees the offending line in its failed comparison. A line with method "POST" and target
    // "/v1/messages/ack" gives "POST /v1/messages/ack".
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("method") || !parsed.contains("target"))
        return "not a request line: " + line;
    return parsed["method"].get<std::string>() + " " + parsed["target"].get<std::string>();
}

TEST(TestRelay, TheProgramPrintsItsUrlServesItAndEndsWhenItsInputCloses) {
    RelayProgram program;
    const std::string url = program.child->read_line();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check
    // that leaves the port free.
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    ASSERT_EQ(url.back(), '/');
    // Without a session the relay refuses, and prints the request it refused.
    EXPECT_EQ(ack_answer(url), "relay_http_401");
    EXPECT_EQ(request_of(program.child->read_line()), "POST /v1/messages/ack");
    program.close_input();
    const auto status = program.child->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ct::test::exited_with(*status, 0));
}

TEST(TestRelay, TheProgramTakesTestCommandsAndPrintsEveryRequest) {
    RelayProgram program;
    const std::string url = program.child->read_line();
    ASSERT_FALSE(url.empty());
    const test::RelayDeviceKey key;
    // The key is spliced in without quotes, so dk_pub() has to supply a complete JSON value.
    program.write_line(R"({"op":"register_device","device_id":"dev-1","account_id":"acc-1","dk_pub":)" + key.dk_pub() +
                       "}");
    // Waiting for the answer makes sure the device is registered before the challenge below names
    // it.
    EXPECT_EQ(program.child->read_line(), R"({"command":"register_device","ok":true})");
    // The space after "v":1, matters: parsing and dumping the envelope would drop it, so the
    // equality check on the pulled envelopes also shows that the text came through unchanged.
    const std::string envelope =
        R"({"v":1, "type":"approval_request","id":"ap-1","account":"acc-1","from":"dev-2","to":"dev-1",)"
        R"("created_at":1,"exp":4102444800,"enc":"ZW5j","ct":"Y3Q","sig":"c2ln"})";
    program.write_line(R"({"op":"push_envelope","device_id":"dev-1","envelope":)" + envelope + "}");
    EXPECT_EQ(program.child->read_line(), R"({"command":"push_envelope","ok":true})");

    const auto challenge = read_challenge(program_call(url, "POST", "v1/auth/challenge", link_challenge_body("dev-1")));
    ASSERT_TRUE(challenge.ok());
    // Verification needs the challenge just received, signed with the key whose public half was
    // registered. The session token it returns authorises the pull.
    const auto verify = read_verify(program_call(url, "POST", "v1/auth/verify",
                                                 link_verify_body(challenge->challenge, "dev-1", key.sign(challenge->challenge))));
    ASSERT_TRUE(verify.ok());
    const std::string token(verify->session_token.view());
    const auto pulled = read_envelopes(program_call(url, "GET", "v1/approvals?state=waiting", std::nullopt, token));
    ASSERT_TRUE(pulled.ok());
    EXPECT_EQ(pulled->envelopes, std::vector<std::string>{envelope});

    // The calls ran one after another, so their records wait in the output in that same order.
    EXPECT_EQ(request_of(program.child->read_line()), "POST /v1/auth/challenge");
    EXPECT_EQ(request_of(program.child->read_line()), "POST /v1/auth/verify");
    const auto pull = nlohmann::json::parse(program.child->read_line());
    EXPECT_EQ(pull["method"], "GET");
    EXPECT_EQ(pull["target"], "/v1/approvals?state=waiting");
    EXPECT_EQ(pull["body"], "");
    bool authorization = false;
    // Each header is a name and value pair, and the match may be at any position.
    for (const auto& header : pull["headers"])
        authorization |= header[0] == "Authorization" && header[1] == "Device " + token;
    EXPECT_TRUE(authorization);
    program.close_input();
    const auto status = program.child->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ct::test::exited_with(*status, 0));
}

TEST(TestRelay, TheProgramPushesACommandedEnvelopeToTheConnectedDevice) {
    RelayProgram program;
    const std::string url = program.child->read_line();
    ASSERT_FALSE(url.empty());
    test::SessionFixture f(url);
    program.write_line(R"({"op":"register_device","device_id":"device-1","account_id":"account-1","dk_pub":)" +
                       f.key.dk_pub() + "}");
    EXPECT_EQ(program.child->read_line(), R"({"command":"register_device","ok":true})");
    // Lines of the program until one that `stop` accepts; its request lines as "<METHOD> <target>".
    std::vector<std::string> seen;
    // Gives up after 20 lines or at an empty one, so a missing line fails the test instead of
    // looping on. Everything read is kept in `seen` for the order check at the end.
    const auto read_until = [&](const std::function<bool(const std::string&)>& stop) {
        for (int i = 0; i < 20; ++i) {
            const std::string line = program.child->read_line();
            if (line.empty())
                return false;
            seen.push_back(line.find("\"method\"") != std::string::npos ? request_of(line) : line);
            // `stop` gets the raw line, not the shortened form, so it can match on or save the
            // full JSON.
            if (stop(line))
                return true;
        }
        return false;
    };
    ct::async::ShutdownFlag shutdown;
    // The session keeps running until shutdown is set, so it needs its own thread while this one
    // reads output and sends commands.
    auto run = std::async(std::launch::async, [&] { return f.run(no_spool_drain, shutdown.observer()); });
    ASSERT_TRUE(read_until([](const std::string& line) { return line.find("/v1/approvals?state=waiting") != std::string::npos; }));
    // The push must wait for the connection, because this test is about delivery to a connected
    // device, not a later pull.
    ASSERT_TRUE(test::settles([&] { return f.context->status->snapshot().connected; }));

    const std::string envelope = test::test_envelope("m1", "device-1");
    program.write_line(R"({"op":"push_envelope","device_id":"device-1","envelope":)" + envelope + "}");
    std::string ack;
    ASSERT_TRUE(read_until([&](const std::string& line) {
        if (line.find("/v1/messages/ack") == std::string::npos)
            return false;
        // `seen` keeps only the method and target, so the full line is saved here for the body
        // check.
        ack = line;
        return true;
    }));
    EXPECT_EQ(nlohmann::json::parse(ack)["body"], R"({"ids":["m1"],"type":"approval_reply"})");
    // Delivery is compared with the parsed and dumped envelope, so spacing and key order in the
    // source text do not count.
    EXPECT_EQ(f.delivered(), std::vector<std::string>{nlohmann::json::parse(envelope).dump()});
    // Must come before run.get(), which would otherwise wait for a session that has no reason to
    // end.
    shutdown.set();
    EXPECT_EQ(run.get().outcome, "ok");
    // The command's answer and the acknowledgement come from two threads of the program.
    const std::string pushed = R"({"command":"push_envelope","ok":true})";
    // std::erase returns the number removed, so this checks for exactly one answer and leaves only
    // request lines for the order comparison.
    EXPECT_EQ(std::erase(seen, pushed), 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /v1/auth/challenge", "POST /v1/auth/verify", "GET /v1/presence",
                                              "GET /v1/approvals?state=waiting", "POST /v1/messages/ack"}));
    program.close_input();
    const auto status = program.child->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ct::test::exited_with(*status, 0));
}

TEST(TestRelay, TheProgramEndsOnSigterm) {
    RelayProgram program;
    const std::string url = program.child->read_line();
    ASSERT_FALSE(url.empty());
    // The input pipe is still open here, so the exit can only be due to the signal. Having read
    // the URL shows the program was already up.
    program.child->send(SIGTERM);
    const auto status = program.child->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ct::test::exited_with(*status, 0));
}

}  // namespace
}  // namespace ct::relay_client
