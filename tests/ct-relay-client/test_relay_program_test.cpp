#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ct-async/own_runtime.hpp"
#include "ct-relay-client/link/relay_http.hpp"
#include "support/process.hpp"

namespace ct::relay_client {
namespace {

using namespace std::chrono_literals;

// The program with its standard input on a pipe the test holds.
struct RelayProgram {
    int input[2] = {-1, -1};
    std::unique_ptr<ct::test::ChildProcess> child;

    RelayProgram() {
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        const int read_end = input[0];
        child = std::make_unique<ct::test::ChildProcess>(
            std::vector<std::string>{std::string(CT_BUILD_BIN_DIR) + "/ct-test-relay"}, ct::test::base_environment(),
            [read_end] { return ::dup2(read_end, STDIN_FILENO) == STDIN_FILENO; });
        ::close(input[0]);
    }
    ~RelayProgram() {
        if (input[1] >= 0)
            ::close(input[1]);
    }
    void close_input() {
        ::close(input[1]);
        input[1] = -1;
    }
};

std::string ack_answer(const std::string& base) {
    RelayApi api{base, "dev-1", "acc-1", {}};
    RelayJsonRequest request{"POST", *relay_path_url(base, "v1/messages/ack"), nullptr, std::string("{}"), 8'192};
    ct::base::SystemClock clock;
    auto r = ct::async::detail::run_on_own_runtime(relay_json_request(api, std::move(request), clock));
    return r.ok() ? *r : code_text(r.error());
}

TEST(TestRelay, TheProgramPrintsItsUrlServesItAndEndsWhenItsInputCloses) {
    RelayProgram program;
    const std::string url = program.child->read_line();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    ASSERT_EQ(url.back(), '/');
    EXPECT_EQ(ack_answer(url), R"({"ok":true})");
    program.close_input();
    const auto status = program.child->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ct::test::exited_with(*status, 0));
}

TEST(TestRelay, TheProgramEndsOnSigterm) {
    RelayProgram program;
    const std::string url = program.child->read_line();
    ASSERT_FALSE(url.empty());
    program.child->send(SIGTERM);
    const auto status = program.child->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ct::test::exited_with(*status, 0));
}

}  // namespace
}  // namespace ct::relay_client
