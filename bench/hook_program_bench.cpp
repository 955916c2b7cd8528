// The hook program as an AI client runs it: one process per event, the PreToolUse payload on
// standard input, the wall time from the start of the process to its exit. /bin/true, started
// the same way in the same run, is the floor that process start costs on this machine at this
// load. Goals: a 1 KB event within 2.5 times /bin/true, a 100 KB event within 2.5 ms.
// Reported: both p50s in milliseconds and the hook's as a multiple of /bin/true's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "median_time.hpp"
#include "realistic_text.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A Write of `bytes` of the realistic text, as Claude Code sends it; it holds no secret.
std::string pre_tool_use_payload(std::size_t bytes) {
    ct::base::json::Json input = ct::base::json::Json::object();
    input["session_id"] = "3f1c9a7e-52bd-4e08-9c1a-77d2b6e4f0a1";
    input["transcript_path"] = "/home/dev/.claude/projects/web-app/3f1c9a7e.jsonl";
    input["cwd"] = "/home/dev/projects/web-app";
    input["hook_event_name"] = "PreToolUse";
    input["tool_name"] = "Write";
    input["tool_input"]["file_path"] = "/home/dev/projects/web-app/src/api/client.cpp";
    std::string content = ct::bench::realistic_corpus(bytes);
    // The JSON around the content takes its share of the size.
    const std::size_t frame = ct::base::json::write_compact(input).size() + 16;
    ct::bench::cut_to(content, bytes > frame ? bytes - frame : 0);
    input["tool_input"]["content"] = content;
    return ct::base::json::to_std(ct::base::json::write_compact(input));
}

// The payload in an anonymous file that each child reads from its start, as it would read a
// pipe that the client has filled.
class InputFile {
  public:
    explicit InputFile(const std::string& bytes) : fd_(::memfd_create("hook-input", MFD_CLOEXEC)) {
        for (std::size_t done = 0; fd_ >= 0 && done < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                ::close(fd_);
                fd_ = -1;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }
    bool rewind() const { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0; }

  private:
    int fd_;
};

// Starts `argv` with the input on standard input and output and error to /dev/null, waits for
// it to end; the wall time, or nothing when it could not start or did not exit with 0.
std::optional<Clock::duration> run_once(const std::vector<std::string>& argv, const InputFile& input,
                                        char* const* envp) {
    if (!input.rewind())
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.fd(), STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const auto elapsed = Clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return elapsed;
}

double p50_ms(std::vector<Clock::duration>& times) { return ct::bench::median_time<std::milli>(times); }

// The hook of this build: beside the benchmark program in bin/.
std::string hook_program() { return (fs::read_symlink("/proc/self/exe").parent_path() / "ct-hook").string(); }

// The environment the children get: this one's, with CORSANTH_ROOT an empty folder of its own
// unless it is set already (builds with the test hooks refuse to start without one).
class ChildEnvironment {
  public:
    ChildEnvironment() {
        for (char** entry = environ; *entry != nullptr; ++entry)
            entries_.emplace_back(*entry);
        const char* root = std::getenv("CORSANTH_ROOT");
        if (root == nullptr || *root == '\0') {
            std::string folder = "/tmp/ct-hook-bench.XXXXXX";
            if (::mkdtemp(folder.data()) != nullptr) {
                root_ = folder;
                entries_.push_back("CORSANTH_ROOT=" + folder);
            }
        }
        for (auto& entry : entries_)
            pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;
    ~ChildEnvironment() {
        if (!root_.empty()) {
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        }
    }
    char* const* get() const { return pointers_.data(); }

  private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
    std::string root_;
};

// Each iteration runs the hook and then /bin/true on the same input, so that both see the
// machine as busy as it is at that moment; the time of the benchmark is the hook's.
void BM_HookToolEvent(benchmark::State& state) {
    const InputFile input(pre_tool_use_payload(static_cast<std::size_t>(state.range(0))));
    const std::vector<std::string> hook{hook_program(), "tool"};
    const std::vector<std::string> bare{"/bin/true"};
    const ChildEnvironment env;
    std::vector<Clock::duration> hook_times;
    std::vector<Clock::duration> true_times;
    for (auto _ : state) {
        const auto hook_time = run_once(hook, input, env.get());
        const auto true_time = run_once(bare, input, env.get());
        if (!hook_time || !true_time) {
            state.SkipWithError("ct-hook or /bin/true did not start or did not exit with 0");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*hook_time).count());
        hook_times.push_back(*hook_time);
        true_times.push_back(*true_time);
    }
    const double hook_p50 = p50_ms(hook_times);
    const double true_p50 = p50_ms(true_times);
    state.counters["p50_ms"] = hook_p50;
    state.counters["true_p50_ms"] = true_p50;
    if (true_p50 > 0)
        state.counters["x_true"] = hook_p50 / true_p50;
}
BENCHMARK(BM_HookToolEvent)->Arg(1 << 10)->Arg(100 << 10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
