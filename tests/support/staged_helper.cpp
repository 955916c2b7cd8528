/*
 * Drives a staged install from the outside, as its owner and root would. start() stages the files
 * and runs the helper as a child process. init_vault() and launch_agent() build on that, and the
 * remaining calls run client programs against the helper's sockets and hand back what they
 * printed. Progress is read from what the programs leave behind (sockets, pid files, replies), so
 * waits poll for a state instead of sleeping a fixed time. The helper has to be serving before the
 * agent is launched, and the signed set-up writes the script and the vault between the two.
 */
#include "support/staged_helper.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace ct::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// Both replies are compared byte for byte with what a client printed, so the final line feed is
// part of the match.
constexpr char kNoSessions[] = "{\"sessions\":0}\n";
constexpr char kAccepted[] = "{\"ok\":true}\n";
}  // namespace

std::optional<RelayAccount> relay_account() {
    const passwd* entry = ::getpwnam("corsanth-relay");
    if (!entry)
        return std::nullopt;
    // The entry lives in storage that the next account lookup may overwrite, so the two ids are
    // copied out at once.
    return RelayAccount{entry->pw_uid, entry->pw_gid};
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // Copying the stream buffer needs no file size, which matters for files under /proc, whose
    // reported size is zero. A file that did not open adds nothing, and the result is empty.
    text << in.rdbuf();
    return text.str();
}

std::string logged_under(const fs::path& root) {
    std::string all;
    std::error_code ec;
    // Errors end the walk instead of throwing, and the text gathered so far is returned; a missing
    // root gives an empty string. increment() sets ec anew, so a file that vanished before
    // is_regular_file() looked at it does not end the walk by itself.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path& path = it->path();
        if (it->is_regular_file(ec) &&
            (path.extension() == ".log" || path.extension() == ".events" || path.filename() == "transcript"))
            all += read_file(path) + "\n";
    }
    return all;
}

std::vector<nlohmann::json> json_lines(const fs::path& path) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(read_file(path));
    // A last line without a line feed is still read. A blank or malformed line makes parse()
    // throw, so a damaged log does not pass as a shorter one.
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

bool process_runs(pid_t pid) {
    // launch_agent() passes 0 when the pid file is empty or holds no number, and that counts as
    // not running.
    if (pid <= 0)
        return false;
    // The state follows the command's closing parenthesis; a command may hold one itself.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(')');
    // For "4711 (a) b) S 1" the last parenthesis is at index 10 and the state S at index 12. Z is
    // a process that ended but was not reaped, X a dead one. A pid that does not exist reads as
    // empty text, finds no parenthesis and gives false.
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

std::vector<std::string> processes_naming(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (!std::all_of(pid.begin(), pid.end(), ::isdigit))
            continue;
        std::string line = read_file(entry.path() / "cmdline");
        // The kernel separates the arguments with NUL bytes. With spaces instead, `text` can span
        // several arguments: "ct-agent --launch" is found in "ct-agent\0--launch\0". The calling
        // process is listed too if its own command line holds the text.
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(text) != std::string::npos)
            found.push_back(pid + ": " + line);
    }
    return found;
}

// An ordered_json keeps the members in the order they were written, which a plain json value would
// lose by sorting them. Objects inside arrays and other objects are checked by recursion; a scalar
// counts as sorted. Upper case comes before lower case, so the keys "B", "a" are in order and "a",
// "B" are not.
bool keys_sorted(const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        std::string previous;
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            // The flag lets the first member through, because an empty first key would fail the
            // comparison: "" is not less than "".
            if ((!first && !(previous < key)) || !keys_sorted(member))
                return false;
            previous = key;
            first = false;
        }
    } else if (value.is_array()) {
        for (const auto& element : value)
            if (!keys_sorted(element))
                return false;
    }
    return true;
}

std::optional<std::string> staged_helper_unavailable_reason(bool socket_acls) {
    if (auto reason = staging_unavailable_reason())
        return reason;
    if (!socket_acls)
        return std::nullopt;
    // Support depends on the file system, so it is probed by setting a real list on a throw-away
    // file in the place where the staged roots are made.
    TempDir dir("ct-acl");
    const fs::path file = dir.path() / "probe";
    write_text(file, "", 0600);
    // A list that names a user is valid only with a mask entry; without m::rw- the call would fail
    // on every file system and the probe would tell nothing.
    acl_t acl = ::acl_from_text("u::rw-,u:65534:rw-,g::---,m::rw-,o::---");
    const int rc = ::acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl);
    ::acl_free(acl);
    if (rc == 0)
        return std::nullopt;
    const ProgramResult fs_type = run_program({"/usr/bin/stat", "-f", "-c", "%T", "/tmp"});
    return "the file system of /tmp (" + fs_type.out + ") takes no POSIX access lists";
}

// O_CLOEXEC keeps the descriptor out of the programs a test starts; an inherited copy would hold
// the lock after this object is gone. The file is never removed, since a process waiting on the
// removed file and one creating it anew would each get a lock of their own.
TestOwnerHomeLock::TestOwnerHomeLock(const std::string& account)
    : fd_(::open(("/tmp/" + account + "-home.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0) << "cannot open the test owner's lock file";
    if (fd_ >= 0) {
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
}

TestOwnerHomeLock::~TestOwnerHomeLock() {
    // Closing the only descriptor of this open file releases the lock and lets the next waiting
    // process go on.
    if (fd_ >= 0)
        ::close(fd_);
}

void StagedHelper::stop() {
    // May be called repeatedly: the fixture calls it from TearDown() and the destructor calls it
    // again, which then finds nothing running. helper_ is null when no start got that far.
    if (helper_ && helper_->running()) {
        helper_->send(SIGTERM);
        (void)helper_->wait_for(15s);
    }
}

bool StagedHelper::start(const std::vector<std::string>& options) {
    std::vector<std::string> all{"--owner-uid", std::to_string(owner_)};
    all.insert(all.end(), options.begin(), options.end());
    // The helper is started only on a complete install. A failed stage() has recorded a test
    // failure, while start_helper() returns false without one when the login uid cannot be unset;
    // callers tell a failure from a skip by that.
    return install_.stage(all) && start_helper();
}

void StagedHelperTest::serve_with_fake_agent(const std::function<bool()>& prepare) {
    if (auto reason = staged_helper_unavailable_reason(false))
        GTEST_SKIP() << *reason;
    // Set before start(), because the helper receives env_ when it is launched and a later change
    // would not reach it.
    env_["CORSANTH_LANG"] = "en";
    if (!start({"--marker", "--fake-agent"})) {
        // A failed staging already failed the test; a skip would not keep the body from running.
        if (HasFailure())
            GTEST_FAIL() << "the staged helper did not start";
        GTEST_SKIP() << "cannot unset the login uid here";
    }
    // Runs while the helper serves and before the agent is asked for, so the agent finds in place
    // whatever this sets up.
    if (prepare) {
        ASSERT_TRUE(prepare());
    }
    ASSERT_TRUE(launch_agent());
}

void StagedHelperTest::serve_signed_mcp() {
    if (auto reason = staged_helper_unavailable_reason(true))
        GTEST_SKIP() << *reason;
    if (!start({"--sign", "--fake-agent"})) {
        if (HasFailure())
            GTEST_FAIL() << "the staged helper did not start";
        GTEST_SKIP() << "cannot unset the login uid here";
    }
    // Script and vault are written before the launch, so both are there when the agent and helper
    // first work together.
    script("test-vault\n");
    ASSERT_TRUE(init_vault());
    ASSERT_TRUE(launch_agent());
    ASSERT_TRUE(eventually([&] { return fs::exists(install_.run_dir() / "corsanth-mcp"); }, 15s));
}

bool StagedHelper::start_helper() {
    // The prefix goes in front of everything, the login uid tool included. With the prefix
    // "unshare -m" the command reads: unshare -m ct-test-loginuid unset -- ct-helper --console.
    std::vector<std::string> argv = helper_prefix_;
    const std::vector<std::string> helper = install_.helper_command({"--console"});
    argv.insert(argv.end(), helper.begin(), helper.end());
    helper_ = std::make_unique<ChildProcess>(argv, env_);
    const fs::path run_dir = install_.run_dir();
    const bool up = eventually(
        [&] {
            // A helper that ended stops the wait at once instead of using up the 30 seconds. The
            // client is run only after both socket files exist, and a reply other than zero
            // sessions keeps the wait going.
            return !helper_->running() || (fs::exists(run_dir / "corsanth-agent") && fs::exists(run_dir / "corsanth-mcp") &&
                                           sessions() == kNoSessions);
        },
        30s);
    // Looked at before `up`, which is also true when the wait stopped because the helper ended.
    if (auto ended = helper_->wait_for(0ms)) {
        if (!exited_with(*ended, kLoginUidUnavailable))
            ADD_FAILURE() << "the helper ended: " << helper_->standard_error();
        return false;
    }
    EXPECT_TRUE(up) << "the helper did not start serving";
    return up;
}

std::string StagedHelper::sessions() const {
    return run_program({build_bin_dir() + "/ct-test-client", "--socket", install_.helper_socket().string(), "--send",
                        R"({"op":"control","command":"sessions"})"},
                       env_)
        .out;
}

ProgramResult StagedHelper::as_owner(const std::vector<std::string>& argv) const {
    // setpriv refuses to change the group without being told what to do with the supplementary
    // groups, so --clear-groups is required here.
    std::vector<std::string> all{"/usr/bin/setpriv", "--reuid=" + std::to_string(owner_),
                                 "--regid=" + std::to_string(owner_gid_), "--clear-groups"};
    all.insert(all.end(), argv.begin(), argv.end());
    return run_program(all, env_);
}

ProgramResult StagedHelper::as_owner_in_session(const std::vector<std::string>& argv,
                                                   const std::string& login_uid) const {
    // The login uid is set while the process is still root, since an ordinary user may lack the
    // right to do so; only then does setpriv drop to the owner. An empty `login_uid` stands for
    // the owner's uid.
    std::vector<std::string> all{build_bin_dir() + "/ct-test-loginuid", login_uid.empty() ? std::to_string(owner_) : login_uid,
                                 "--", "/usr/bin/setpriv", "--reuid=" + std::to_string(owner_),
                                 "--regid=" + std::to_string(owner_gid_), "--clear-groups"};
    all.insert(all.end(), argv.begin(), argv.end());
    return run_program(all, env_);
}

std::string StagedHelper::request_agent_launch(const std::string& login_uid) const {
    const ProgramResult launched = as_owner_in_session({install_.program("ct-agent").string(), "--launch"}, login_uid);
    // A launch without a reply yields its error text, which then shows up in the failed comparison
    // in launch_agent().
    return launched.out.empty() ? launched.err : launched.out;
}

std::string StagedHelper::test_command(const nlohmann::json& request,
                                           const std::vector<std::string>& client_options) const {
    // dump() without an indent writes a single line and escapes line feeds inside strings, so the
    // whole request fits one --send.
    const nlohmann::json line{{"op", "control"}, {"command", "test"}, {"request", request}};
    std::vector<std::string> argv{build_bin_dir() + "/ct-test-client", "--socket", install_.helper_socket().string(),
                                  "--send", line.dump()};
    argv.insert(argv.end(), client_options.begin(), client_options.end());
    return run_program(argv, env_).out;
}

bool StagedHelper::init_vault() const {
    const ProgramResult init = run_program(
        {build_bin_dir() + "/ct-test-vault", "init", install_.data_dir().string(), "--passphrase", "a long test passphrase"});
    EXPECT_EQ(init.exit_code(), 0) << init.err;
    return init.exit_code() == 0;
}

bool StagedHelper::launch_agent() const {
    const std::string launched = request_agent_launch();
    EXPECT_EQ(launched, kAccepted);
    if (launched != kAccepted)
        return false;
    // The serving agent has said hello: a reply written no earlier than its pid, by a process
    // that still runs. No reply is removed beforehand: the helper restarts an agent that ended
    // by itself, and that agent may have said hello before this request. A reply of an agent
    // that has ended, or one older than the serving agent's pid, is an earlier agent's. Once
    // remote approval runs the accepted reply also names the helper's device.
    const auto accepted = [&] {
        std::error_code ec;
        const auto replied = fs::last_write_time(fake_agent("hello-reply"), ec);
        // A file that is not there yet only means another round of polling.
        if (ec)
            return false;
        const auto started = fs::last_write_time(fake_agent("serve.pid"), ec);
        if (ec || replied < started || !process_runs(std::atoi(read_file(fake_agent("serve.pid")).c_str())))
            return false;
        // Parsing without exceptions lets the poll meet a half-written file: the discarded value
        // is no object, and the next round reads it again.
        const auto reply = nlohmann::json::parse(read_file(fake_agent("hello-reply")), nullptr, false);
        return reply.is_object() && reply.contains("ok") && reply["ok"] == true;
    };
    const bool hello = eventually(accepted, 20s);
    EXPECT_TRUE(hello) << "the agent's hello was not accepted: " << read_file(fake_agent("hello-reply"));
    return hello;
}

ProgramResult StagedHelper::speak(const std::string& program, const std::string& socket,
                                  const std::vector<std::string>& lines, std::optional<uid_t> uid,
                                  const std::string& login_uid, int timeout_s) const {
    std::vector<std::string> argv;
    // The tool that sets the login uid wraps the client, so its words come first. Lines "a" and
    // "b" then give: --socket S --send a --send b --timeout 10.
    if (!login_uid.empty())
        argv = {build_bin_dir() + "/ct-test-loginuid", login_uid, "--"};
    argv.insert(argv.end(), {program, "--socket", socket});
    if (uid)
        argv.insert(argv.end(), {"--as-uid", std::to_string(*uid)});
    for (const std::string& line : lines)
        argv.insert(argv.end(), {"--send", line});
    argv.insert(argv.end(), {"--timeout", std::to_string(timeout_s)});
    // Uses the install's plain environment, so entries a test added to env_ do not reach this
    // program.
    return run_program(argv, install_.environment());
}

std::optional<std::string> StagedHelper::start_software_remote(std::string& answer, const std::string& account_id,
                                                               const std::string& label, bool software) const {
    const nlohmann::json request{{"op", "control"},
                                 {"command", "remote_bootstrap"},
                                 {"request",
                                  {{"account_id", account_id},
                                   {"label", label},
                                   {"software", software},
                                   {"confirmed", true},
                                   {"recovery_password", "a recovery passphrase"}}}};
    const ProgramResult started = speak(install_.program("ct-cli").string(), helper_socket(), {request.dump()},
                                        std::nullopt, std::to_string(owner_), /*timeout_s=*/60);
    // Checked before the output is parsed, because with this status the command line program was
    // never run. `answer` is written only on success.
    if (exited_with(started.status, kLoginUidUnavailable))
        return "cannot set the login uid here";
    if (nlohmann::json::parse(started.out, nullptr, false).value("ok", false) != true)
        return "remote approval cannot be started on this helper: " + started.out;
    answer = started.out;
    return std::nullopt;
}

fs::path StagedHelper::fake_agent(std::string_view file) const { return install_.path() / "fake-agent" / file; }

// Each call replaces the earlier script. The temporary stream is closed at the end of the
// statement, so the text is in the file on return; the folder has to exist already.
void StagedHelper::script(std::string_view text) const { std::ofstream(fake_agent("script")) << text; }

}  // namespace ct::test
