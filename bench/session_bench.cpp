// Requests over a local session of the helper at 100, 1,000 and 10,000 credentials, beside a
// bare Unix-socket round trip measured in the same run. The session is the helper's own
// (framing, handshake, grants, the operation dispatcher, the blocking lane, the audit log),
// run in this process over a socket pair and unlocked by the software key of the tests, on a
// real vault in a temporary folder. The vault does not change between the measured requests.
// The list of every credential (the helper's side of an MCP credential_list) is measured at
// 1,000, 10,000 and 100,000. Goals: a get at 1,000 credentials with a p50 within 2 ms (about
// 80 times the bare round trip), and at 10,000 within twice the figure at 1,000. Each benchmark reports its p50 in
// microseconds and, for the session's, that p50 as a multiple of the bare round trip's.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-helper/local_session.hpp"
#include "ct-vault/unlock.hpp"
#include "ct-vault/vault_handle.hpp"
#include "support/software_key_ops.hpp"  // tests/: the key provider of the tests
#include "fixture_per_size.hpp"
#include "line_reading.hpp"
#include "median_time.hpp"
#include "vault_document.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sends all of `bytes`, then reads up to and including the next LF; the line without it.
std::string exchange(int fd, const std::string& bytes, std::string& pending) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
    return ct::bench::read_line(fd, pending);
}

// The median of the measured round trips, in microseconds.
double p50_us(std::vector<Clock::duration>& times) { return ct::bench::median_time<std::micro>(times); }

// The bare round trip's p50 of this run, which the session figures are compared with.
double bare_p50_us = 0;

// The vault of one size, initialised as the owner initialises one and filled once; removed
// at exit.
class SessionVault {
  public:
    explicit SessionVault(std::size_t credentials) {
        std::string pattern = (fs::temp_directory_path() / "ct-session-bench.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ct::vault::Vault vault = ct::vault::build_data_dir_paths(path_);
        ct::test::SoftwareKeyOps provider;
        if (!ct::vault::initialize_vault(vault, provider, "a long benchmark passphrase", "bench").ok())
            throw std::runtime_error("cannot initialise the vault");
        auto data = ct::vault::load_vault(vault);
        if (!data.ok())
            throw std::runtime_error("cannot load the new vault");
        ct::vault::VaultData filled = ct::bench::make_vault_document(credentials);
        data->types = std::move(filled.types);
        data->credentials = std::move(filled.credentials);
        if (!ct::vault::save_vault(vault, *data).ok())
            throw std::runtime_error("cannot fill the vault");
    }
    ~SessionVault() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// One ready session on a runtime of two I/O threads and a blocking lane of its own, as in
// the helper; the benchmark holds the client's end of the pair.
class Session {
  public:
    explicit Session(const fs::path& dir) : work_(io_.get_executor()) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        client_ = fds[0];
        ct::helper::LocalSocket server(io_);
        server.assign(asio::local::stream_protocol(), fds[1]);
        ct::helper::LocalSessionInputs in;
        in.vault = std::make_shared<ct::vault::Vault>(ct::vault::build_data_dir_paths(dir));
        in.agent_trust = "none";
        in.key = std::make_shared<ct::test::SoftwareKeyOps>();
        auto body = ct::helper::run_local_session(std::move(server), std::move(in));
        asio::co_spawn(io_, std::move(body), [this](std::exception_ptr, ct::base::Status) { ended_.set_value(); });
        lane_.emplace();
        ct::async::install_blocking_lane(&*lane_);
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
        const std::string ready = request(R"({"op":"auth","purpose":"bench","cwd":"/","ppid":1,"session":"s1","client":"bench"})");
        if (ready != R"({"protocol":4,"ready":true})")
            throw std::runtime_error("the handshake failed: " + ready);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        ::close(client_);
        (void)ended_.get_future().wait_for(std::chrono::seconds(10));
        work_.reset();
        io_.stop();
        for (auto& thread : threads_)
            thread.join();
        ct::async::install_blocking_lane(nullptr);
        lane_.reset();
    }

    std::string request(const std::string& line) { return exchange(client_, line + "\n", pending_); }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::optional<ct::async::BlockingLane> lane_;
    std::vector<std::thread> threads_;
    std::promise<void> ended_;
    int client_ = -1;
    std::string pending_;
};

// Runs `line` over the session once per iteration; every answer must succeed.
void measure(benchmark::State& state, Session& session, const std::string& line) {
    std::vector<Clock::duration> times;
    std::string reply;
    for (auto _ : state) {
        const auto start = Clock::now();
        reply = session.request(line);
        times.push_back(Clock::now() - start);
        if (reply.find(R"("ok":true)") == std::string::npos) {
            state.SkipWithError(("the request failed: " + reply.substr(0, 200)).c_str());
            break;
        }
    }
    const double p50 = p50_us(times);
    state.counters["p50_us"] = p50;
    if (bare_p50_us > 0)
        state.counters["x_bare"] = p50 / bare_p50_us;
}

// A line of a get's size out and back over a Unix socket pair, echoed by a thread.
void BM_SessionBareRoundTrip(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return state.SkipWithError("socketpair failed");
    std::thread echo([fd = fds[1]] {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
        ::close(fd);
    });
    const std::string line = R"({"id":1,"op":"get","params":{"type":"type-7","name":"bench-key-1","purpose":"bench"}})";
    std::string pending;
    std::vector<Clock::duration> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(exchange(fds[0], line + "\n", pending));
        times.push_back(Clock::now() - start);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    bare_p50_us = p50_us(times);
    state.counters["p50_us"] = bare_p50_us;
}

// A get of a static credential the session may use: the session stores one of its own
// first (a session may use what it stored), then reads it while nothing changes.
void BM_SessionGet(benchmark::State& state) {
    static int stored = 0;
    SessionVault& vault = ct::bench::fixture_for<SessionVault>(state);
    Session session(vault.path());
    const std::string name = "bench-key-" + std::to_string(++stored);
    const std::string set = R"({"id":1,"op":"set","params":{"type":"type-7","name":")" + name +
                            R"(","value":"sk-live-)" + ct::bench::random_token(40) + R"(","purpose":"bench"}})";
    if (const std::string reply = session.request(set); reply.find(R"("ok":true)") == std::string::npos)
        return state.SkipWithError(("the set failed: " + reply.substr(0, 200)).c_str());
    measure(state, session,
            R"({"id":2,"op":"get","params":{"type":"type-7","name":")" + name + R"(","purpose":"bench"}})");
}

void BM_SessionListTypes(benchmark::State& state) {
    SessionVault& vault = ct::bench::fixture_for<SessionVault>(state);
    Session session(vault.path());
    measure(state, session, R"({"id":1,"op":"listTypes"})");
}

// Every credential's summary: the helper's side of an MCP credential_list.
void BM_SessionList(benchmark::State& state) {
    SessionVault& vault = ct::bench::fixture_for<SessionVault>(state);
    Session session(vault.path());
    measure(state, session, R"({"id":1,"op":"list","params":{"purpose":"bench","type":null}})");
    state.SetComplexityN(state.range(0));
}

// Registered first: the session figures of the run are compared with its figure.
BENCHMARK(BM_SessionBareRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionGet)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionListTypes)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionList)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

}  // namespace
