// The owner's dialogs of concurrent calls stand side by side: none waits for another, short
// work goes on while they are open, and a call abandoned while its dialog is open ends at
// once. Also the cleaning of the texts a prompt shows.
#include <gtest/gtest.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "ct-mcp/dialogs.hpp"
#include "ct-mcp/tools/import_file.hpp"
#include "support/process.hpp"
#include "tool_bench.hpp"

namespace ct::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::test::answers;
using ct::test::ready_then_answer;
using ct::test::result;
using ct::test::ToolBench;

constexpr std::string_view kTyped = "typed-S3CRET-value";

// Dialogs that stay open until the test releases them all.
class Gate {
  public:
    void wait_open() {
        // The count goes up before blocking and is not lowered again, so open() tells how many
        // dialogs have appeared so far. Because release_ stays set, a dialog that arrives after
        // the release passes straight through, and a spurious wake-up goes back to waiting.
        std::unique_lock lock(mutex_);
        ++open_;
        released_.wait(lock, [this] { return release_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }
    int open() {
        std::lock_guard lock(mutex_);
        return open_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    int open_ = 0;
    bool release_ = false;
};

// Runs the context's handlers until `done` holds or 10 s have passed.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) {
        // A context that ran out of work is stopped and would return from run_one_for at once, so
        // it is restarted before more handlers can run.
        if (io.stopped())
            io.restart();
        // The short step makes done() be tested again even when no handler is ready, since it may
        // depend on what another thread does.
        io.run_one_for(10ms);
    }
    return done();
}

TEST(McpDialogs, DialogsOfConcurrentCallsAreOpenTogetherAndShortWorkGoesOn) {
    asio::io_context io;
    auto gate = std::make_shared<Gate>();
    // The answer depends on the message, so a mix-up between the two confirmations would show:
    // "first?" gets yes and "second?" gets no.
    const ConfirmationDialog confirm = [gate](std::string_view message, std::string_view) {
        gate->wait_open();
        return message == "first?";
    };
    const SecretDialog secret = [gate](std::string_view) -> std::optional<ct::base::SecretString> {
        gate->wait_open();
        return ct::base::SecretString(kTyped);
    };
    // Named variables keep the texts alive while the coroutines are suspended; a view of a
    // temporary would dangle once the co_spawn statement ended.
    const std::string first = "first?";
    const std::string second = "second?";
    const std::string label = "OK";
    const std::string prompt = "Enter it";
    std::vector<std::string> answers_in;
    asio::co_spawn(io, ask_confirmation(first, label, confirm),
                   [&](std::exception_ptr, bool yes) { answers_in.push_back(first + (yes ? " yes" : " no")); });
    asio::co_spawn(io, prompt_secret(prompt, secret),
                   [&](std::exception_ptr, std::optional<ct::base::SecretString> typed) {
                       answers_in.push_back(typed && typed->view() == kTyped ? "typed" : "none");
                   });
    asio::co_spawn(io, ask_confirmation(second, label, confirm),
                   [&](std::exception_ptr, bool yes) { answers_in.push_back(second + (yes ? " yes" : " no")); });
    // The gate is still shut, so the count can reach 3 only if no dialog waits for another to end;
    // otherwise this gives up after 10 s.
    ASSERT_TRUE(run_until(io, [&] { return gate->open() == 3; }));
    EXPECT_TRUE(answers_in.empty());

    // With the dialogs open, a file import checks and reads its file.
    ct::test::TempHome home;
    ct::test::write_text(home.path() / "k", "file text", 0600);
    const ConfirmationDialog allow = [](std::string_view, std::string_view) { return true; };
    const std::string path = "~/k";
    const std::string target = "api/x";
    // This runs on the same context that carries the three pending calls, so a dialog blocking the
    // context's thread would hold up the import too.
    auto imported = ct::test::run_on(io, import_secret_file(path, target, allow));
    ASSERT_TRUE(imported.ok()) << imported.error().message;
    EXPECT_EQ(imported->text.view(), "file text");
    EXPECT_EQ(imported->resolved, (home.path() / "k").string());
    EXPECT_TRUE(answers_in.empty());

    gate->release();
    ASSERT_TRUE(run_until(io, [&] { return answers_in.size() == 3; }));
    // The dialogs are released together and may finish in any order, so the answers are sorted
    // before the comparison.
    std::sort(answers_in.begin(), answers_in.end());
    EXPECT_EQ(answers_in, (std::vector<std::string>{"first? yes", "second? no", "typed"}));
}

TEST(McpDialogs, ACallAbandonedWhileItsPromptIsOpenEndsAtOnceAndStoresNothing) {
    // The helper is given an answer for exists alone, the one request expected before the prompt
    // opens.
    ToolBench bench({ready_then_answer(answers({{"exists", {result(false)}}}))});
    auto gate = std::make_shared<Gate>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    bench.handler->prompt = [gate, answered](std::string_view) -> std::optional<ct::base::SecretString> {
        gate->wait_open();
        answered->store(true);
        return ct::base::SecretString(kTyped);
    };
    const std::string name = "credential_set";
    const std::optional<JsonBox> arguments(
        JsonBox(ct::test::parsed(R"({"type":"api","name":"x","purpose":"store it"})")));
    ToolCallContext context{name, arguments, std::nullopt};
    asio::cancellation_signal abandon;
    std::string outcome;
    asio::co_spawn(bench.io, call_tool(bench.handler, name, arguments, &context),
                   asio::bind_cancellation_slot(abandon.slot(), [&](std::exception_ptr failure, ToolOutcome) {
                       if (!failure) {
                           outcome = "answered";
                           return;
                       }
                       try {
                           std::rethrow_exception(failure);
                       } catch (const boost::system::system_error& e) {
                           outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
                       } catch (...) {
                           outcome = "other failure";
                       }
                   }));
    ASSERT_TRUE(run_until(bench.io, [&] { return gate->open() == 1; }));
    // The dialog's thread is still blocked in the gate and cannot be interrupted, so the call has
    // to end without waiting for it.
    abandon.emit(asio::cancellation_type::terminal);
    // The prompt is still open, yet the call is over.
    ASSERT_TRUE(run_until(bench.io, [&] { return !outcome.empty(); }));
    EXPECT_EQ(outcome, "aborted");

    // The late answer reaches nobody: it is dropped (and its text wiped) on the dialog's thread.
    gate->release();
    ASSERT_TRUE(ct::test::eventually([&] { return answered->load(); }, 5s));
    // Running the context a little longer gives a wrongly resumed call the chance to send its
    // store request, which the count below would then reveal.
    ct::test::run_for(bench.io, 100ms);
    EXPECT_EQ(bench.requests().size(), 1u);
    for (const std::string& request : bench.requests())
        EXPECT_TRUE(request.starts_with("exists ")) << request;
}

// Literals are split after some escapes because \x takes in every hex digit that follows: "\x7Fd"
// would be read as one escape and not as DEL and a d.
TEST(McpDialogs, PromptTextsAreOneLineOfAtMostAHundredCharacters) {
    // A template's text: controls below U+0021 and DEL become spaces; other characters stay.
    EXPECT_EQ(prompt_template_text("a\tb\nc\x7F"
                                   "d\xC2\x85"
                                   "e\xE2\x80\xAE"
                                   "f"),
              "a b c d\xC2\x85"
              "e\xE2\x80\xAE"
              "f");
    EXPECT_EQ(prompt_template_text(std::string(150, 'x')), std::string(100, 'x'));
    // An agent's text: C1 controls become spaces too and hiding marks are dropped.
    EXPECT_EQ(prompt_agent_text("api/a\nb\x1b[2J\xC2\x85z\xE2\x80\xAEq\xE2\x80\x8B"), "api/a b [2J zq");
    // The limit counts characters, not bytes, and is applied after the hiding mark is dropped: 99
    // letters plus the first three-byte character make 100, and the second is cut.
    EXPECT_EQ(prompt_agent_text(std::string(99, 'y') + "\xE2\x80\xAE"
                                                       "\xE4\xB8\xAD\xE4\xB8\xAD"),
              std::string(99, 'y') + "\xE4\xB8\xAD");
    // A byte that is not valid UTF-8 is replaced by U+FFFD, and the text after it is kept.
    EXPECT_EQ(prompt_agent_text("\xFF"
                                "ok"),
              "\xEF\xBF\xBD"
              "ok");
}

}  // namespace
}  // namespace ct::mcp
