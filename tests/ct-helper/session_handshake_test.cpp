// The `auth` handshake on a real socket pair and a real vault in a temporary folder, unlocked
// by the test key provider: what the first line puts into the client context, the grant mode
// and the label the owner sees, the unlock gate, the remember window and the audit record.
#include "ct-helper/session_handshake.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/time.hpp"
#include "ct-core/settings.hpp"
#include "ct-helper/local_session.hpp"
#include "ct-vault/write_lock.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/unlock.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "support/process.hpp"
#include "support/software_key_ops.hpp"
#include "support/staged_root.hpp"

namespace ct::helper {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ipc::GrantMode;
using NJson = nlohmann::json;

// An `auth` line with every member the message needs; `extra` adds or replaces members.
std::string auth_line(NJson extra = NJson::object()) {
    NJson line = {{"op", "auth"}, {"purpose", "deploy"}, {"cwd", "/"}, {"ppid", 1}, {"session", "s1"}, {"client", "probe"}};
    // Members with the same name are replaced, so `{"op":"hello"}` turns the line into one with
    // another op and keeps the rest.
    line.update(extra);
    return line.dump();
}

std::string repeated(const std::string& s, std::size_t n) {
    std::string out;
    // Appends whole strings, which keeps a multi-byte character intact in every copy.
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// What one handshake left behind. The handshake fills the context and the grants in place, so they
// can be checked even when it ended in an error.
struct Outcome {
    std::string written;  // every byte the client received
    std::string result;   // "ready", "refused" or the protocol error text
    ipc::ClientContext context;
    core::SessionGrants grants = core::new_session_grants(std::nullopt);
};

// Offers two ways in: handshake() runs the handshake step alone on a given first line, and
// session() runs a complete session with a client that sends raw bytes. Both use the same folder
// and key, so the audit log, the settings and the failure record carry over from one call to the
// next within a test.
class Handshake : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::set_language("en");
        seal();
        // The provider answers with the key the vault was sealed under, so an unlock succeeds
        // unless a test sets an error.
        key_->derive_answer = base::SecretBuffer(vault::testing::test_key());
    }
    // The language is process-wide, and a line with a `lang` member changes it as well, so it is
    // set back after every test.
    void TearDown() override { i18n::set_language("en"); }

    // An empty vault under the test key, as initialisation with the test provider leaves it.
    void seal() const {
        vault::testing::write_sealed_vault(dir(), vault::VaultData{}, 0x42,
                                           vault::testing::valid_metadata(vault::KeyProvider::software_key, false));
    }

    fs::path dir() const { return dir_.path(); }

    // Runs the step to its end on one thread and collects the bytes afterwards. That works because
    // the answers are short enough to rest in the socket buffer until they are read.
    Outcome handshake(const std::string& line) {
        Outcome out;
        out.context.agent_trust = "none";
        asio::io_context io;
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        LocalSocket socket(io);
        socket.assign(asio::local::stream_protocol(), fds[0]);
        SessionWriter writer(socket);
        auto vault = std::make_shared<vault::Vault>(vault::build_data_dir_paths(dir()));
        // Holds the outcome's own context and grants, so `out` must outlive the run below.
        const HandshakeInputs in{vault, key_, out.context, out.grants, writer};
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto result = co_await handshake_session(line, in);
                // An error and a refusal are different ends. A refusal has already been answered
                // on the socket, while an error is handed to the caller as text with nothing
                // written.
                if (!result)
                    out.result = result.error().message;
                else
                    out.result = *result == HandshakeOutcome::ready ? "ready" : "refused";
            },
            asio::detached);
        io.run();
        out.written = drain(fds[1]);
        ::close(fds[1]);
        return out;
    }

    // A whole session on one thread: the client writes `sent` at once, and then closes its
    // side unless `stay` is set. What the client received, and the session's outcome ("ok" or
    // its error text).
    std::pair<std::string, std::string> session(const std::string& sent, bool stay = false) {
        LocalSessionInputs in;
        in.vault = std::make_shared<vault::Vault>(vault::build_data_dir_paths(dir()));
        in.agent_trust = "none";
        in.key = key_;
        // Short, so the case in which no complete line arrives ends quickly.
        in.handshake_time = std::chrono::milliseconds(300);
        // Requests wait until the session ends.
        in.answer = [](const ipc::Request&, SessionWriter&) -> asio::awaitable<void> {
            // A timer that does not expire: a request stays open until the session cancels it,
            // which lets a test fill up the number of requests a session takes at once.
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::use_awaitable);
        };
        asio::io_context io;
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        LocalSocket socket(io);
        socket.assign(asio::local::stream_protocol(), fds[0]);
        // Stays like this if the context runs out of work without the session completing, so a
        // lost completion shows up as a wrong outcome.
        std::string outcome = "[running]";
        asio::co_spawn(io, run_local_session(std::move(socket), std::move(in)),
                       [&](std::exception_ptr e, base::Status status) {
                           outcome = e ? "[threw]" : status.ok() ? "ok" : status.error().message;
                       });
        // The client needs its own thread because a large input can fill the socket buffer, and
        // send() then blocks until the session reads.
        std::thread client([&, fd = fds[1]] {
            for (std::size_t at = 0; at < sent.size();) {
                // The session may close its end while the client is still sending. Without
                // MSG_NOSIGNAL that would raise SIGPIPE and end the test process; this way send()
                // fails and the thread returns.
                const ssize_t n = ::send(fd, sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                at += static_cast<std::size_t>(n);
            }
            if (!stay)
                ::shutdown(fd, SHUT_WR);
        });
        io.run();
        // The descriptor is read and closed only after the join, so the client thread does not
        // send on a closed one.
        client.join();
        std::string written = drain(fds[1]);
        ::close(fds[1]);
        return {written, outcome};
    }

    static std::string drain(int fd) {
        std::string out;
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        // A timeout of zero takes just what has already arrived. A closed peer also counts as
        // readable, and recv() then returns 0, so the check below is what ends the loop in that
        // case.
        while (::poll(&p, 1, 0) == 1) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    // Reads the whole log again on each call, oldest record first. Callers take back() for the
    // latest record, which needs at least one audited handshake before it.
    std::vector<NJson> audit() const {
        std::vector<NJson> lines;
        std::ifstream in(dir() / "audit.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(NJson::parse(line));
        return lines;
    }

    // Replaces the stored settings. Leaving out `until` also clears a remember window that an
    // earlier handshake opened.
    void configure(GrantMode mode, double hours = 8, std::optional<double> until = std::nullopt) {
        const ipc::Settings next{mode, hours, until};
        // A failed ASSERT leaves only this method, and the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(*core::update_settings(dir(), core::load_settings(dir()), next));
    }

    static std::string refusal(const std::string& text) {
        // The JSON library sorts an object's members by name, so the text always has the order
        // error, protocol, ready and can be compared byte for byte.
        return NJson{{"error", text}, {"protocol", 4}, {"ready", false}}.dump() + "\n";
    }

    test::TempDir dir_{"ct-handshake"};
    // One object for all handshakes of a test, so derive_calls counts them together and tells
    // whether the owner was asked.
    std::shared_ptr<test::SoftwareKeyOps> key_ = std::make_shared<test::SoftwareKeyOps>();
};

TEST_F(Handshake, TheFirstLineFillsTheContextBeforeItsOpIsChecked) {
    // Each character takes 3 bytes: 70 of them are 210 bytes, and the expected cut leaves 64
    // characters, or 192 bytes. A limit counted in bytes would give another result.
    const std::string cjk70 = repeated("\xE4\xB8\xAD", 70);
    // Expected values after cleaning: control characters go first, then the text is cut to 64
    // characters for the session, 500 for the folder and 100 for the client. In the last row
    // `cl\nie\tnt\x7f` becomes `client`, 6 characters, which leaves room for 94 of the 120 that
    // follow.
    struct Case {
        NJson members;
        std::optional<std::string> session, cwd, client;
    } cases[] = {
        {{{"session", ""}}, "unknown", "/", "probe"},
        {{{"session", "\x01\x1f\x7f"}}, "", "/", "probe"},  // control characters alone: empty, not "unknown"
        {{{"session", repeated("s", 200)}}, repeated("s", 64), "/", "probe"},
        {{{"session", cjk70}}, repeated("\xE4\xB8\xAD", 64), "/", "probe"},  // characters, not bytes
        {{{"cwd", repeated("d", 600)}}, "s1", repeated("d", 500), "probe"},
        {{{"client", "cl\nie\tnt\x7f" + repeated("c", 120)}}, "s1", "/", "client" + repeated("c", 94)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members.dump());
        // A purpose of one character ends the handshake before the owner is asked.
        NJson members = c.members;
        members["purpose"] = "x";
        const Outcome out = handshake(auth_line(members));
        EXPECT_EQ(out.result, "refused");
        EXPECT_EQ(out.written, refusal("A purpose is required to unlock"));
        EXPECT_EQ(out.context.session, c.session);
        EXPECT_EQ(out.context.cwd, c.cwd);
        EXPECT_EQ(out.context.client, c.client);
        EXPECT_EQ(out.context.ppid, 1u);
        EXPECT_EQ(out.context.agent_trust, "none");
        const NJson record = audit().back();
        EXPECT_EQ(record["op"], "unlock");
        // A purpose that fails the check is left out of the record, unlike in the refusals further
        // down, where a valid one is kept.
        EXPECT_FALSE(record.contains("purpose"));
        EXPECT_EQ(record["session"], *c.session);
    }
    // None of the cases got as far as the key.
    EXPECT_EQ(key_->derive_calls, 0);

    // Another op: the context is filled, then a protocol error with nothing written or audited.
    const std::size_t audited = audit().size();
    // The empty session has become `unknown` although the op is wrong, which shows that the
    // context is filled first.
    Outcome other = handshake(auth_line({{"op", "hello"}, {"session", ""}}));
    EXPECT_EQ(other.result, "Protocol error: the first message must be auth");
    EXPECT_EQ(other.written, "");
    EXPECT_EQ(other.context.session, "unknown");
    // The `client` member is missing, so the line does not count as a message at all and the
    // context stays unset.
    Outcome missing = handshake(R"({"op":"auth","purpose":"deploy","cwd":"/","ppid":1,"session":"s1"})");
    EXPECT_EQ(missing.result, "Protocol error: handshake message is not valid JSON");
    EXPECT_EQ(missing.written, "");
    EXPECT_FALSE(missing.context.session);
    // The line's language comes first, so its own protocol error is already Chinese.
    other = handshake(auth_line({{"op", "hello"}, {"lang", "zh"}}));
    EXPECT_EQ(other.result, "协议错误：第一条消息必须是 auth");
    // This line names no language and cannot even be parsed. The answer is Chinese because the
    // setting from the line before is still in force.
    EXPECT_EQ(handshake("not json").result, "协议错误：握手消息不是合法 JSON");
    EXPECT_EQ(audit().size(), audited);
}

TEST(HandshakeProviders, OnlyKeyProtectedVaultsMayBeUnlocked) {
    // Names are compared exactly: `tpm2` is accepted, while `TPM2` and `tpm2` with a trailing
    // space are not.
    for (const char* provider : {"tpm2", "software_key", "windows_hello", "secure_enclave"})
        EXPECT_TRUE(is_unlockable_provider(provider)) << provider;
    for (const char* provider : {"uninitialized", "migration_required", "device_identity", "", "TPM2", "tpm2 "})
        EXPECT_FALSE(is_unlockable_provider(provider)) << provider;
}

TEST_F(Handshake, TheGrantModeNeverExceedsTheConfiguredOneAndNamesTheUnlock) {
    // A request can narrow the configured mode but not widen it. With `remember` configured, `all`
    // gives per_session; with per_use configured, `remember` changes nothing. An unknown word such
    // as `forever`, or no request, leaves the configured mode.
    struct Case {
        GrantMode configured;
        std::optional<std::string> requested;
        const char* lang;
        GrantMode effective;
        std::string label;
    } cases[] = {
        {GrantMode::remember, "all", "en", GrantMode::per_session, "unlock vault for all credentials this session"},
        {GrantMode::per_credential, "forever", "en", GrantMode::per_credential, "unlock vault; approve each credential"},
        {GrantMode::per_use, "remember", "en", GrantMode::per_use, "unlock vault; approve each use"},
        {GrantMode::per_session, std::nullopt, "en", GrantMode::per_session, "unlock vault for all credentials this session"},
        {GrantMode::remember, "remember", "en", GrantMode::remember, "unlock vault; remember all credential approvals"},
        {GrantMode::per_use, std::nullopt, "zh", GrantMode::per_use, "解锁凭证库（逐次授权）"},
        {GrantMode::per_credential, std::nullopt, "zh", GrantMode::per_credential, "解锁凭证库（按凭证授权）"},
        {GrantMode::per_session, std::nullopt, "zh", GrantMode::per_session, "解锁凭证库（本会话全部凭证）"},
        {GrantMode::remember, std::nullopt, "zh", GrantMode::remember, "解锁凭证库（记住全部凭证授权）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        configure(c.configured, 8, 1.0);  // a window that ended long ago
        // The purpose has blanks at both ends and a tab inside, and is expected in the log as
        // `deploy now`: the ends are trimmed and the tab becomes a space, whereas a tab in the
        // client name is dropped.
        NJson members = {{"lang", c.lang}, {"purpose", "  deploy\tnow "}};
        if (c.requested)
            members["requested_mode"] = *c.requested;
        const Outcome out = handshake(auth_line(members));
        ASSERT_EQ(out.result, "ready") << out.written;
        EXPECT_EQ(out.written, "{\"protocol\":4,\"ready\":true}\n");
        // The text shown to the owner follows the effective mode, not the requested one, and the
        // language of the line.
        EXPECT_EQ(key_->last_reason, c.label);
        EXPECT_EQ(out.grants.effective, c.effective);
        const NJson record = audit().back();
        // The count catches additions: the seven members checked below plus the time and the
        // process id make nine.
        EXPECT_EQ(record.size(), 9u) << record.dump();  // with ts and pid
        EXPECT_EQ(record["op"], "unlock");
        EXPECT_EQ(record["ok"], true);
        EXPECT_EQ(record["purpose"], "deploy now");
        EXPECT_EQ(record["grant_mode"], std::string(ipc::grant_mode_name(c.effective)));
        EXPECT_EQ(record["vault_protection"], "software_key");
        EXPECT_EQ(record["session"], "s1");
        EXPECT_EQ(record["client"], NJson::parse(R"({"agent_trust":"none","client":"probe","cwd":"/","ppid":1,"session":"s1"})"));
    }
}

TEST_F(Handshake, TheRememberWindowIsOpenedOnlyWhenNoneIsActive) {
    configure(GrantMode::remember, 8);
    // Taken before the handshake, so the stored end can be held between two limits: 8 hours are
    // 28,800,000 ms after this moment at the earliest, and the same span after the later reading
    // at the latest.
    const double before = static_cast<double>(base::now_unix_millis());
    ASSERT_EQ(handshake(auth_line()).result, "ready");
    const ipc::Settings opened = core::load_settings(dir());
    ASSERT_TRUE(opened.remember_until);
    EXPECT_GE(*opened.remember_until, before + 8 * 3'600'000.0);
    EXPECT_LE(*opened.remember_until, static_cast<double>(base::now_unix_millis()) + 8 * 3'600'000.0);
    // Inside the window, and for a session that asked for less, nothing is written.
    ASSERT_EQ(handshake(auth_line()).result, "ready");
    ASSERT_EQ(handshake(auth_line({{"requested_mode", "per_session"}})).result, "ready");
    // An exact comparison: a second handshake that moved the window on by even a millisecond would
    // fail here.
    EXPECT_EQ(core::load_settings(dir()).remember_until, opened.remember_until);

    // No end configured: the window never ends.
    configure(GrantMode::remember, 0);
    // configure() has just cleared the earlier window, so this handshake opens a new one. With 0
    // hours it stores a fixed, very large end instead of the current time plus nothing.
    ASSERT_EQ(handshake(auth_line()).result, "ready");
    EXPECT_EQ(core::load_settings(dir()).remember_until, 9007199254740991.0);

    // The window cannot be written: refused with the failure after the unlock, and audited.
    configure(GrantMode::remember, 8);
    fs::remove(dir() / ".settings.lock");
    // A folder in place of the lock file keeps the settings lock from being taken, so the window
    // cannot be stored.
    fs::create_directory(dir() / ".settings.lock");
    const int derived = key_->derive_calls;
    const Outcome out = handshake(auth_line());
    EXPECT_EQ(out.result, "refused");
    // One more key request than before: the owner had already approved when the write failed, and
    // the session is refused nevertheless.
    EXPECT_EQ(key_->derive_calls, derived + 1);
    const NJson record = audit().back();
    EXPECT_EQ(record["ok"], false);
    EXPECT_EQ(record["purpose"], "deploy");
    // The client is told the same text that the log holds, so the expected answer is built from
    // the record.
    EXPECT_EQ(out.written, refusal(record["error"].get<std::string>()));
    EXPECT_NE(record["error"].get<std::string>().find(".settings.lock"), std::string::npos) << record.dump();
}

// Writers stuck on a write lock left behind take every write slot of the lane, and one more
// waits for a slot; the new session's handshake, which opens the remember window, still
// completes while all of them wait, before the first gives up.
TEST_F(Handshake, TheRememberWindowDoesNotQueueBehindWritersWaitingForTheVaultLock) {
    configure(GrantMode::remember, 8);
    async::BlockingLane lane;
    async::install_blocking_lane(&lane);
    // A lock that nobody will release: the writers wait on it until they give up or the test
    // removes it.
    fs::create_directory(dir() / ".lock");

    // One more than the lane has write slots, so every slot is taken and one writer is queued.
    // Work that needed a write slot would now have to wait.
    constexpr unsigned kWriters = async::BlockingLane::kWriteSlots + 1;
    std::atomic<unsigned> writers_done{0};
    asio::io_context writers_io;
    const vault::Vault vault = vault::build_data_dir_paths(dir());
    for (unsigned i = 0; i < kWriters; ++i) {
        asio::co_spawn(
            writers_io,
            [&]() -> asio::awaitable<void> {
                // The job is a local of the coroutine and so lives until the lane has run it.
                // Whether the lock was obtained does not matter here, only that the attempt keeps
                // a slot busy.
                const std::function<void()> write = [&] { (void)vault::acquire_vault_lock(vault); };
                co_await lane.run(write, async::LaneWork::write);
                ++writers_done;
            },
            asio::detached);
    }
    // The writers need their own thread, since the handshake below runs its context on the test
    // thread.
    std::thread writers([&] { writers_io.run(); });
    // The handshake may start only when all writers are in the lane, the queued one included;
    // otherwise it could find a free slot and prove nothing.
    ASSERT_TRUE(test::eventually([&] { return lane.busy() == kWriters; }));

    const Outcome out = handshake(auth_line());
    // Read before the lock is removed. Zero means the handshake finished while every writer was
    // still stuck.
    const unsigned done_at_ready = writers_done.load();
    // Frees the writers so that the join can return. The lane is taken out of use only after that,
    // when no job refers to it any more.
    fs::remove(dir() / ".lock");
    writers.join();
    async::install_blocking_lane(nullptr);

    EXPECT_EQ(out.result, "ready") << out.written;
    EXPECT_EQ(done_at_ready, 0u);
    EXPECT_TRUE(core::load_settings(dir()).remember_until);
}

TEST_F(Handshake, TheGateRefusesWithoutAskingTheOwner) {
    // The failure is a plain file with a time in milliseconds, so a test can place it at any
    // moment, even in the future.
    const auto auth_failure = [&](std::int64_t at) { std::ofstream(dir() / "auth-failure") << at; };
    // Each case prepares one obstacle and names the refusal. After a failure 10.5 seconds ago the
    // text promises 20 more; the half second leaves room for the time the test itself takes, so
    // the number does not change.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string text;
    } cases[] = {
        {"a failure 10.5 s ago", [&] { auth_failure(base::now_unix_millis() - 10'500); },
         "The last authentication failed; please try again in 20 seconds"},
        {"an unlock waiting", [&] { fs::create_directory(dir() / ".auth-lock"); },
         "Another unlock request is already waiting for authentication; please try again later"},
        {"no vault", [&] { fs::remove(dir() / "vault.enc"); },
         "Run corsanth setup-hello to initialize or migrate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes the vault anew for each case, as one of them deletes it. The other two obstacles
        // are removed at the end of the loop, so the cases do not affect one another.
        seal();
        c.arrange();
        const Outcome out = handshake(auth_line());
        EXPECT_EQ(out.written, refusal(c.text));
        EXPECT_EQ(key_->derive_calls, 0);
        EXPECT_EQ(audit().back()["error"], c.text);
        EXPECT_EQ(audit().back()["purpose"], "deploy");
        fs::remove(dir() / "auth-failure");
        fs::remove_all(dir() / ".auth-lock");
    }

    seal();
    // A failure recorded in the future (the clock was set back) does not hold the owner off.
    auth_failure(base::now_unix_millis() + 3'600'000);
    EXPECT_EQ(handshake(auth_line()).result, "ready");
    // A successful unlock clears the failure record.
    EXPECT_FALSE(fs::exists(dir() / "auth-failure"));

    // A refused unlock records the failure, releases the gate and answers with its text.
    key_->derive_error = base::Error::other("not now");
    EXPECT_EQ(handshake(auth_line()).written, refusal("not now"));
    EXPECT_TRUE(fs::exists(dir() / "auth-failure"));
    // If the gate stayed locked, the next attempt would be told that another request is waiting,
    // not that the last one failed.
    EXPECT_FALSE(fs::exists(dir() / ".auth-lock"));
    i18n::set_language("zh");
    const Outcome again = handshake(auth_line());
    // Only the start is compared, because the number of seconds that follows depends on the time
    // passed.
    EXPECT_TRUE(again.written.starts_with("{\"error\":\"上次认证未通过，请 ")) << again.written;
    // The two calls are the successful unlock and the refused one. The last attempt was stopped by
    // the fresh failure record before it reached the key.
    EXPECT_EQ(key_->derive_calls, 2);
}

// Every text a session ends or answers with follows the helper's language.
TEST_F(Handshake, SessionTextsInChinese) {
    i18n::set_language("zh");
    // Carries no `lang`, so the language set above stays in force for the whole session.
    const std::string auth = auth_line() + "\n";
    std::string nine;
    // The answer hook does not finish any request, so eight stay open and the ninth is turned away
    // as busy.
    for (int id = 1; id <= 9; ++id)
        nine += R"({"id":)" + std::to_string(id) + R"(,"op":"slow"})" "\n";
    // `stay` decides what ends a session. The half line and the oversized one keep the client's
    // side open, so the time limit and the size limit must act by themselves, without an end of
    // input or a newline. A refused purpose and a busy answer still end with `ok`, as both were
    // answered on the socket.
    struct Case {
        std::string name, sent;
        bool stay;
        std::string written, outcome;
    } cases[] = {
        {"nothing in time", R"({"op":"au)", true, "", "等待握手超时"},
        {"not UTF-8", "\xc3\x28\n", false, "", "协议错误：非法 UTF-8"},
        {"too long", auth + std::string(1048576, ' '), true, "{\"protocol\":4,\"ready\":true}\n", "请求过大"},
        {"not a request", auth + "{}\n", false, "{\"protocol\":4,\"ready\":true}\n", "协议错误：非法 JSON"},
        {"busy", auth + nine, false,
         "{\"protocol\":4,\"ready\":true}\n{\"error\":\"请求繁忙，请稍后重试\",\"id\":9,\"ok\":false}\n", "ok"},
        {"no purpose", auth_line({{"purpose", ""}}) + "\n", false,
         "{\"error\":\"必须说明解锁目的（purpose）\",\"protocol\":4,\"ready\":false}\n", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [written, outcome] = session(c.sent, c.stay);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(outcome, c.outcome);
    }
}

}  // namespace
}  // namespace ct::helper
