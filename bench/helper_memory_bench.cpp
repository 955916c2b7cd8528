// The helper's memory on a staged install with remote approval set up in software: its
// /proc/PID/status (VmRSS, RssAnon, RssFile, Threads) once it has started again over that
// identity and sat idle, right after 3,000 requests of four owner sessions over a vault of
// 10,000 credentials, and once more after a few idle seconds (the blocking lane gives back what
// the requests freed once it has had nothing to do for a second). Each repetition starts the
// helper anew, as a reboot would, and waits for remote approval to run (the owner's agent hears
// the helper's identity) before the idle figure. Goals: idle ≤ 16 MiB, after the requests
// ≤ 32 MiB. Beside them, once per install, the idle figures of the same helper before any
// remote identity existed.
// One request in twenty lists all 10,000 credentials and one in twenty stores a new one; the
// rest are single-credential reads and type lists. Needs root (staged installs are root-owned)
// and the test tools of a build with the tests; skips elsewhere.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "line_reading.hpp"
#include "staged_install.hpp"
#include "support/owner_connection.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kRequests = 3000;
constexpr std::size_t kCredentials = 10000;
constexpr std::size_t kSessions = 4;
constexpr double kIdleGoalMib = 16;
constexpr double kLoadedGoalMib = 32;

// The figures of /proc/PID/status this benchmark reports, in MiB (threads as they are).
struct HelperStatus {
    double rss = 0;
    double anon = 0;
    double file = 0;
    double threads = 0;
};

// With CT_BENCH_SMAPS_DIR set, each reading also keeps the helper's /proc/PID/smaps there
// (smaps.<point>), for the breakdown by mapping of what it holds.
void keep_smaps(pid_t pid, const std::string& point) {
    const char* dir = std::getenv("CT_BENCH_SMAPS_DIR");
    if (dir == nullptr || *dir == '\0')
        return;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream(std::string(dir) + "/smaps." + point) << in.rdbuf();
}

HelperStatus helper_status(pid_t pid, const std::string& point) {
    HelperStatus out;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const auto kib = [](const std::string& line, std::size_t at) { return std::stod(line.substr(at)) / 1024; };
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            out.rss = kib(line, 6);
        else if (line.rfind("RssAnon:", 0) == 0)
            out.anon = kib(line, 8);
        else if (line.rfind("RssFile:", 0) == 0)
            out.file = kib(line, 8);
        else if (line.rfind("Threads:", 0) == 0)
            out.threads = std::stod(line.substr(8));
    }
    if (out.rss == 0)
        throw std::runtime_error("cannot read the helper's status");
    keep_smaps(pid, point);
    return out;
}

// The install: the scripted agent and a test vault of 10,000 credentials (type "work",
// key-0 …), remote approval started in software.
class MemoryInstall : public ct::bench::StagedInstall {
  public:
    explicit MemoryInstall(std::size_t) {
        env_["CORSANTH_LANG"] = "en";
        // The test command line speaks the control request that starts remote approval.
        require(start({"--marker", "--fake-agent", "--test-cli"}), "start the helper");
        script("test-vault\n");
        require(init_vault() && launch_agent(), "start the owner's agent");
        std::this_thread::sleep_for(2s);
        before_remote = helper_status(helper_->pid(), "no_remote_idle");
        const ct::test::ProgramResult filled = ct::test::run_program(
            {ct::test::build_bin_dir() + "/ct-test-vault", "fill", install_.data_dir().string(), "work",
             std::to_string(kCredentials)},
            env_, 300s);
        require(filled.exit_code() == 0, "fill the vault");
        std::string answer;
        const auto refused = start_software_remote(answer, "acct-bench", "bench");
        require(!refused, "start remote approval");
        require(ct::test::eventually([&] { return announced() == 1; }, 20s), "hear the helper's identity");
    }

    // The helper started anew over the remote identity on disk, with remote approval running.
    void restart() {
        const std::size_t before = announced();
        stop();
        require(start_helper(), "start the helper again");
        require(launch_agent(), "launch the owner's agent");
        require(ct::test::eventually([&] { return announced() > before; }, 20s), "start remote approval again");
    }

    pid_t pid() const { return helper_->pid(); }

    // A ready owner session, its reply lines read with a buffer of its own.
    struct Session {
        std::unique_ptr<ct::test::OwnerConnection> connection;
        std::string pending;

        std::string exchange(const std::string& line) {
            const std::string bytes = line + "\n";
            if (::send(connection->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
                throw std::runtime_error("the helper took no request");
            return ct::bench::read_line(connection->fd(), pending);
        }
    };

    Session open_session() {
        Session session{std::make_unique<ct::test::OwnerConnection>(install_.helper_socket(), env_), {}};
        require(session.connection->connected(), "connect a session");
        const std::string ready = session.exchange(
            R"({"op":"auth","purpose":"measure memory","cwd":"/","ppid":1,"session":"s1","client":"bench"})");
        require(ready == R"({"protocol":4,"ready":true})", "open a session");
        return session;
    }

    HelperStatus before_remote;

  private:
    // How many times the helper has told the owner's agent its remote identity.
    std::size_t announced() const {
        std::size_t count = 0;
        for (const json& line : ct::test::json_lines(fake_agent("requests")))
            if (line.is_object() && line.value("op", "") == "remote_identity")
                ++count;
        return count;
    }
};

std::string request(int id, const std::string& op, json params) {
    params["purpose"] = "measure memory";
    return json{{"id", id}, {"op", op}, {"params", std::move(params)}}.dump();
}

// The `round`th run's 3,000 requests over the sessions; false (with the reply) on a failed one.
bool run_requests(std::vector<MemoryInstall::Session>& sessions, std::int64_t round, std::string& failed) {
    for (int i = 0; i < kRequests; ++i) {
        MemoryInstall::Session& session = sessions[static_cast<std::size_t>(i) % sessions.size()];
        const std::string name = "key-" + std::to_string((i * 7919) % static_cast<int>(kCredentials));
        const int slot = i % 20;
        std::string line;
        if (slot == 0)
            line = request(i, "list", {{"type", "work"}});
        else if (slot == 10)
            line = request(i, "set",
                           {{"type", "work"},
                            {"name", "new-" + std::to_string(round) + "-" + std::to_string(i)},
                            {"value", "v"}});
        else if (slot % 3 == 0)
            line = request(i, "listTypes", json::object());
        else
            line = request(i, slot % 3 == 1 ? "exists" : "info", {{"type", "work"}, {"name", name}});
        const std::string reply = session.exchange(line);
        if (reply.find("\"ok\":true") == std::string::npos) {
            failed = reply.substr(0, 300);
            return false;
        }
    }
    return true;
}

void report(benchmark::State& state, const std::string& prefix, const HelperStatus& status) {
    state.counters[prefix + "_rss_MiB"] = status.rss;
    state.counters[prefix + "_anon_MiB"] = status.anon;
    state.counters[prefix + "_file_MiB"] = status.file;
    state.counters[prefix + "_threads"] = status.threads;
}

void BM_HelperMemory(benchmark::State& state) {
    MemoryInstall* install = ct::bench::installed<MemoryInstall>(state);
    if (!install)
        return;
    static std::int64_t round = 0;
    for (auto _ : state) {
        HelperStatus idle;
        HelperStatus loaded;
        HelperStatus settled;
        try {
            install->restart();
            std::this_thread::sleep_for(3s);
            idle = helper_status(install->pid(), "idle");
            std::vector<MemoryInstall::Session> sessions;
            for (std::size_t i = 0; i < kSessions; ++i)
                sessions.push_back(install->open_session());
            std::string failed;
            if (!run_requests(sessions, ++round, failed)) {
                state.SkipWithError(("a request failed: " + failed).c_str());
                break;
            }
            loaded = helper_status(install->pid(), "loaded");
            std::this_thread::sleep_for(3s);
            settled = helper_status(install->pid(), "settled");
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        report(state, "idle", idle);
        report(state, "loaded", loaded);
        report(state, "settled", settled);
    }
    report(state, "no_remote_idle", install->before_remote);
    state.counters["idle_goal_MiB"] = kIdleGoalMib;
    state.counters["loaded_goal_MiB"] = kLoadedGoalMib;
    state.counters["idle_ratio_to_goal"] = state.counters["idle_rss_MiB"] / kIdleGoalMib;
    state.counters["loaded_ratio_to_goal"] = state.counters["loaded_rss_MiB"] / kLoadedGoalMib;
}

// One run is a whole helper's life (its start, 3,000 requests, its idle seconds): repetitions
// give the medians.
BENCHMARK(BM_HelperMemory)->Arg(kCredentials)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
