// Whole programs on a staged install: the owner's MCP client's credential_list through the
// real ct-mcp (launcher, worker and helper, each a process of its own) at 1,000, 10,000 and
// 100,000 credentials, and a whole `corsanth get` (the program's start, its unlock through
// the helper and the owner's agent, the read and the printed value) at 1 and 10,000. Goal:
// credential_list at 10,000 within 20 ms, growing at most 12 times per 10 times more
// credentials; the get is reported, not a goal (the command line decrypts the vault itself).
// A whole `corsanth run -- true` is reported as well: what starting a child through the
// session proxy costs before the child runs.
// Needs root (staged installs are root-owned) and the test tools of a build with the tests;
// the benchmarks skip elsewhere. Each reports its p50 in milliseconds. Beside them, in this
// process, the worker's own share of a list: its one pass over the helper's line and the
// tool result whose indented text is written from it, and the answer's line written for the
// client.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ct-base/crypto.hpp"
#include "ct-base/json.hpp"
#include "ct-mcp/mcp/tool_outcome.hpp"
#include "ct-mcp/mcp/transport.hpp"
#include "ct-mcp/reply_text.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-vault/document_writer.hpp"
#include "ct-vault/unlock.hpp"
#include "ct-vault/vault_handle.hpp"
#include "ct-vault/write_lock.hpp"
#include "fixture_per_size.hpp"
#include "line_reading.hpp"
#include "median_time.hpp"
#include "cli_with_helper.hpp"  // tests/ct-cli: runs of the installed command line
#include "staged_install.hpp"
#include "vault_document.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ct::bench::StagedInstall;

// A signed install with the scripted agent, a test vault of `credentials` (type "bench", key-0
// …) and one MCP client's ct-mcp started as the owner, initialised.
class McpInstall : public StagedInstall {
  public:
    explicit McpInstall(std::size_t credentials) {
        env_["CORSANTH_LANG"] = "en";
        serve_signed_mcp();
        require(true, "serve the MCP socket");
        const ct::test::ProgramResult filled =
            ct::test::run_program({ct::test::build_bin_dir() + "/ct-test-vault", "fill", install_.data_dir().string(),
                                   "bench", std::to_string(credentials)},
                                  env_, 300s);
        require(filled.exit_code() == 0, "fill the vault");
        // The benchmark reads the answers from a pipe of its own: lines of megabytes arrive
        // in many pieces, and only the bytes not yet searched are searched for their end.
        int in[2];
        int out[2];
        require(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0, "make the pipes");
        input_ = in[1];
        output_ = out[0];
        const std::string owner = std::to_string(owner_);
        mcp_ = std::make_unique<ct::test::ChildProcess>(
            std::vector<std::string>{ct::test::build_bin_dir() + "/ct-test-loginuid", owner, "--", "/usr/bin/setpriv",
                                     "--reuid=" + owner, "--regid=" + owner, "--clear-groups", "/usr/bin/env",
                                     "--chdir=/", "HOME=/", "CORSANTH_ROOT=" + install_.path().string(),
                                     "CORSANTH_LANG=en", install_.program("ct-mcp").string()},
            ct::test::Environment{},
            [read = in[0], write = out[1]] { return ::dup2(read, 0) == 0 && ::dup2(write, 1) == 1; });
        ::close(in[0]);
        ::close(out[1]);
        const std::string ready = call(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"2.0.0"}}})");
        require(ready.find(R"("result")") != std::string::npos, "initialise the MCP session");
        send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }
    ~McpInstall() override {
        if (input_ >= 0)
            ::close(input_);
        if (mcp_)
            (void)mcp_->wait_for(10s);
        if (output_ >= 0)
            ::close(output_);
    }

    // One request line; the answer line.
    std::string call(const std::string& line) {
        send(line);
        return ct::bench::read_line(output_, pending_);
    }

  private:
    void send(std::string line) {
        line.push_back('\n');
        for (std::size_t sent = 0; sent < line.size();) {
            const ssize_t n = ::write(input_, line.data() + sent, line.size() - sent);
            if (n <= 0)
                throw std::runtime_error("ct-mcp took no input");
            sent += static_cast<std::size_t>(n);
        }
    }

    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::unique_ptr<ct::test::ChildProcess> mcp_;
};

// The key the scripted agent derives for a vault it made: the SHA-256 of the metadata's
// key_blob text.
class ScriptedAgentKey : public ct::vault::HardwareKeyOps {
  public:
    ct::base::Result<ct::vault::CreatedHardwareKey> create(std::string_view) override {
        return ct::base::Error::other("only derives");
    }
    ct::base::Result<ct::base::SecretBuffer> derive(const ct::vault::EnclaveMetadata& metadata,
                                                    std::string_view) override {
        const auto digest = ct::base::crypto::sha256(
            std::span(reinterpret_cast<const std::uint8_t*>(metadata.key_blob.data()), metadata.key_blob.size()));
        return ct::base::SecretBuffer(std::span<const std::uint8_t>(digest));
    }
};

// An install with the scripted agent and a Hello vault set up on a terminal, holding
// openai/work and, beside it, `credentials` - 1 copies of it.
class CliInstall : public StagedInstall {
  public:
    explicit CliInstall(std::size_t credentials) {
        serve_with_fake_agent();
        require(true, "start the helper and the agent");
        const ct::cli::testing::TerminalRun setup = ct::cli::testing::run_on_terminal(
            argv({"setup-hello"}), env_,
            {{ct::cli::testing::kIntroduction, std::string(ct::cli::testing::kPassphrase) + "\r"},
             {ct::cli::testing::kConfirm, std::string(ct::cli::testing::kPassphrase) + "\r"}});
        require(setup.exit_code == 0, "set up the Hello vault");
        require(ct::cli::testing::run_cli(argv({"set", "openai", "work"}), env_, {}, "sk-test-Zq8Lm3Pv7Rt2").exit_code() ==
                    0,
                "store the credential");
        if (credentials <= 1)
            return;
        ct::vault::Vault filled = ct::vault::build_data_dir_paths(install_.data_dir());
        ScriptedAgentKey key;
        require(ct::vault::unlock_vault(filled, key, "fill").ok(), "unlock the vault to fill it");
        const auto added = ct::vault::update_vault(filled, [credentials](ct::vault::VaultData& data) -> ct::base::Status {
            const ct::vault::CredentialRecord model = data.credentials.at("openai").at("work");
            auto& records = data.credentials["openai"];
            for (std::size_t i = 1; i < credentials; ++i)
                records.emplace("key-" + std::to_string(i), model);
            return {};
        });
        require(added.ok(), "fill the vault");
    }

    ct::test::ProgramResult get() { return ct::cli::testing::run_cli(argv({"get", "openai", "work"}), env_); }

  private:
    std::vector<std::string> argv(const std::vector<std::string>& words) const {
        std::vector<std::string> out{install_.program("ct-cli").string()};
        out.insert(out.end(), words.begin(), words.end());
        return out;
    }
};

// An install whose owner can start `corsanth run`: the scripted agent answering every unlock,
// confirmation and approval, a test vault holding demo/echo with its proxy configuration,
// remote approval started in software (it brings the proxy's authority) and the owner
// reported present at this computer, so that each run's binding is confirmed here.
class RunInstall : public StagedInstall {
  public:
    explicit RunInstall(std::size_t) {
        env_["CORSANTH_LANG"] = "en";
        serve_with_fake_agent([&] {
            script("test-vault\nconfirm yes\nauthenticate approve\n");
            return init_vault();
        });
        require(true, "start the helper and the agent");
        const nlohmann::json set = {
            {"id", 1},
            {"op", "set"},
            {"params",
             {{"type", "demo"},
              {"name", "echo"},
              {"value", "sk-test-Zq8Lm3Pv7Rt2"},
              {"purpose", "bench"},
              {"http",
               {{"allowed_hosts", {"api.echo.test"}},
                {"inject", {{"headers", {{"Authorization", "Bearer {{value}}"}}}}}}}}}};
        const ct::test::ProgramResult stored = ct::test::run_program(
            {ct::test::build_bin_dir() + "/ct-test-client", "--as-uid", std::to_string(owner_), "--socket",
             install_.helper_socket().string(), "--send",
             R"({"op":"auth","purpose":"bench","cwd":"/","ppid":1,"session":"s1","client":"bench"})", "--send",
             set.dump()},
            env_);
        require(stored.out.find(R"("id":1,"ok":true)") != std::string::npos, "store the credential");
        const std::string passphrase = std::string("a remote recovery passphrase") + "\r";
        const ct::cli::testing::TerminalRun remote = ct::cli::testing::run_on_terminal(
            {ct::test::build_bin_dir() + "/ct-test-loginuid", std::to_string(owner_), "--",
             install_.program("ct-cli").string(), "setup-remote", "acct-bench", "--software"},
            env_, {{ct::cli::testing::kIntroduction, passphrase}, {ct::cli::testing::kConfirm, passphrase}});
        require(remote.exit_code == 0, "start remote approval");
        temporary_ = std::make_unique<ct::test::TempDir>("ct-bench-run", 0777);
        env_["TMPDIR"] = temporary_->path().string();
    }

    // The owner's agent tells the helper the owner is here (a report stays fresh a while only).
    void report_present() {
        std::string device_id;
        for (const nlohmann::json& line : ct::test::json_lines(fake_agent("requests")))
            if (line.is_object() && line.value("op", "") == "remote_identity")
                device_id = line.value("device_id", "");
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        const nlohmann::json update = {
            {"op", "remote.presence.update"},
            {"id", 1},
            {"params", {{"device_id", device_id}, {"state", "present"}, {"since", now}, {"sent_at", now}}}};
        (void)as_owner({install_.program("ct-agent").string(), "--send-helper", update.dump()});
    }

    // `corsanth run --inject demo/echo -- true` as the owner, unelevated.
    ct::test::ProgramResult run_true() const {
        return as_owner({install_.program("ct-cli").string(), "run", "--inject", "demo/echo", "--", "/bin/true"});
    }

  private:
    std::unique_ptr<ct::test::TempDir> temporary_;
};

void report_p50(benchmark::State& state, std::vector<Clock::duration>& times) {
    state.counters["p50_ms"] = ct::bench::median_time<std::milli>(times);
    state.SetComplexityN(state.range(0));
}

void BM_McpCredentialList(benchmark::State& state) {
    McpInstall* mcp = ct::bench::installed<McpInstall>(state);
    if (!mcp)
        return;
    const std::string call =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"credential_list","arguments":{"purpose":"bench"}}})";
    std::vector<Clock::duration> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::string answer;
        try {
            answer = mcp->call(call);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        times.push_back(Clock::now() - start);
        if (answer.find(R"(Credentials:\n[)") == std::string::npos) {
            state.SkipWithError(("credential_list failed: " + answer.substr(0, 300)).c_str());
            break;
        }
    }
    report_p50(state, times);
}

void BM_WholeGet(benchmark::State& state) {
    CliInstall* cli = ct::bench::installed<CliInstall>(state);
    if (!cli)
        return;
    std::vector<Clock::duration> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        const ct::test::ProgramResult got = cli->get();
        times.push_back(Clock::now() - start);
        if (got.out != "sk-test-Zq8Lm3Pv7Rt2") {
            state.SkipWithError(("the get failed: " + got.err).c_str());
            break;
        }
    }
    report_p50(state, times);
}

// A whole `corsanth run -- true`: the program's start and checks, its session with the helper
// (the unlock through the owner's agent), the proxy authority's certificate and its CA file,
// the binding confirmed through the agent, the session proxy, the child's start and exit, and
// the clean-up. The owner's presence is reported again between runs, untimed.
void BM_WholeRunTrue(benchmark::State& state) {
    RunInstall* install = ct::bench::installed<RunInstall>(state);
    if (!install)
        return;
    std::vector<Clock::duration> times;
    for (auto _ : state) {
        state.PauseTiming();
        install->report_present();
        state.ResumeTiming();
        const auto start = Clock::now();
        const ct::test::ProgramResult ran = install->run_true();
        times.push_back(Clock::now() - start);
        if (ran.exit_code() != 0) {
            state.SkipWithError(("the run failed: " + ran.err).c_str());
            break;
        }
    }
    report_p50(state, times);
}

// The helper's answer line to `list` for a bench vault of `credentials`.
std::string list_reply_line(std::size_t credentials) {
    const ct::vault::VaultData data = ct::bench::make_vault_document(credentials);
    std::vector<std::string> types;
    for (const auto& entry : data.types)
        types.push_back(entry.first);
    ct::base::SecretBuffer list;
    if (!ct::vault::write_credential_summaries(data, types, list))
        return {};
    return R"({"id":7,"ok":true,"result":)" + std::string(list.view()) + "}";
}

// The worker's pass over the answer line and the tool result whose text is indented from it.
void BM_McpListReplyScanAndIndent(benchmark::State& state) {
    const std::string line = list_reply_line(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const auto scanned = ct::mcp::scan_reply_line(line);
        if (!scanned)
            return state.SkipWithError("the line was not vouched for");
        const ct::mcp::layer::ToolResult result = ct::mcp::indented_text_result(
            "Credentials:", std::string_view(line).substr(scanned->result_offset, scanned->result_size));
        benchmark::DoNotOptimize(&*result.value);
    }
    state.SetComplexityN(state.range(0));
}

// That tool result written as the client's answer line (each round's copy of the result
// is not timed: the worker moves its own into the answer).
void BM_McpListAnswerWrite(benchmark::State& state) {
    const std::string line = list_reply_line(static_cast<std::size_t>(state.range(0)));
    const auto scanned = ct::mcp::scan_reply_line(line);
    if (!scanned)
        return state.SkipWithError("the line was not vouched for");
    const ct::mcp::layer::ToolResult made = ct::mcp::indented_text_result(
        "Credentials:", std::string_view(line).substr(scanned->result_offset, scanned->result_size));
    for (auto _ : state) {
        state.PauseTiming();
        ct::base::json::Json result = *made.value;
        state.ResumeTiming();
        ct::base::json::Json answer = ct::base::json::Json::object();
        answer["jsonrpc"] = "2.0";
        answer["id"] = 2;
        answer["result"] = std::move(result);
        const ct::base::json::String written = ct::mcp::layer::compact_line_text(answer);
        benchmark::DoNotOptimize(written.data());
    }
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_McpListReplyScanAndIndent)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_McpListAnswerWrite)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

BENCHMARK(BM_McpCredentialList)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK(BM_WholeGet)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeRunTrue)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
