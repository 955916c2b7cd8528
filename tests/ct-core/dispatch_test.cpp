/*
 * Runs single operations through dispatch_request as a session would, and checks both the answer
 * and its side effects. A test stores credentials, sets up the scripted owner, sends an operation
 * with JSON parameters, then compares the compact answer or the "error: ..." text. Side effects
 * are read from three places: the questions in agent.asked, the record left in the vault, and, for
 * HTTP operations, the requests that reached a loopback HTTPS stub. The agent's settings, its list
 * of questions and the closed flag last for the whole test, so a later run starts from what an
 * earlier one left behind.
 */
#include "ct-core/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core_fixture.hpp"
#include "ct-core/http_params.hpp"
#include "ct-core/vault_ops.hpp"
#include "ct-protocols/env.hpp"
#include "ct-protocols/records.hpp"
#include "ct-vault/protocol_credentials.hpp"
#include "ct-vault/write_lock.hpp"
#include "support/https_stub.hpp"
#include "support/test_ca.hpp"

namespace ct::core {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// One question put to the owner, kept word for word so that tests can compare the full text and
// the label of the accepting choice.
struct Ask {
    std::string message;
    std::string ok_label;
};

// The owner, as the agent link would reach them: records each question, may hold it for a
// while, then answers as scripted.
class ScriptedAgent : public OwnerAgent {
  public:
    // Keeps only a reference to io, on which the hold timers run, so the io_context has to outlive
    // the agent.
    explicit ScriptedAgent(asio::io_context& io) : io_(io) {}

    // Grows with each question and is not cleared between runs, so indexes and sizes in a test
    // count from its start.
    std::vector<Ask> asked;
    // Denies unless a test says otherwise, so a destructive operation goes through only where
    // approval was scripted.
    bool answer = false;
    // Called synchronously, after the question is recorded and before any hold starts.
    std::function<void()> on_ask;  // runs when the question arrives
    // How long the answer is held back: not at all, until a cancellation ends the wait with an
    // exception, or for a short time during which a cancellation goes unnoticed, like an answer
    // that was already on its way.
    enum class Hold { none, until_cancelled, ignoring_cancellation } hold = Hold::none;

    asio::awaitable<base::Result<bool>> confirm(std::string message, std::string ok_label) override {
        // Recorded first, so a question that is later cancelled still counts in asked.
        asked.push_back({std::move(message), std::move(ok_label)});
        if (on_ask)
            on_ask();
        if (hold == Hold::until_cancelled) {
            // The 30 seconds are an upper bound. If no cancellation arrives, the timer expires and
            // the scripted answer is returned after all.
            asio::steady_timer timer(io_, 30s);
            co_await timer.async_wait(asio::use_awaitable);  // a cancelled wait throws
        } else if (hold == Hold::ignoring_cancellation) {
            // Long enough for a cancellation posted by on_ask to be handled first, so the answer
            // comes after the session has closed.
            asio::steady_timer timer(io_, 20ms);
            // The empty slot takes the place of the one the coroutine would pass on, so the
            // session's signal does not reach this timer and the wait runs to its end.
            co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        }
        co_return answer;
    }

    // Fails at once, so an operation that unexpectedly asks for authentication shows up as an
    // error instead of a wait.
    asio::awaitable<base::Status> authenticate(std::string) override {
        co_return base::Error::denied("no authentication is scripted here");
    }

  private:
    asio::io_context& io_;
};

// Common ground for the dispatch tests: a scripted owner, one client identity and two separate
// ways to end a session. session_closed interrupts the running coroutine, while closed_flag only
// changes what the context's abandoned callback reports.
class Dispatch : public VaultTest {
  protected:
    // Declared before agent, which refers to it, so it is built first and destroyed last of the
    // two.
    asio::io_context io;
    ScriptedAgent agent{io};
    ipc::ClientContext client{.client = "mcp", .session = "s-1"};
    // run_json binds its slot to each request it spawns, so an emit reaches the request that is
    // running at that time.
    asio::cancellation_signal session_closed;
    // Stays set once a test sets it: later runs in that test see a session that has already gone.
    bool closed_flag = false;
    // Not owned. It stays null for the vault-only tests; DispatchHttp points it at the environment
    // it holds.
    const protocols::ProtocolEnv* protocols = nullptr;

    // Runs one dispatch as a session would: on its own coroutine, cancelled when the session
    // closes.
    DispatchResult run_json(DispatchOp op, const Json& params) {
        // The coroutine uses this context, op and params by reference. That holds because io.run()
        // below does not return normally until the coroutine has finished.
        DispatchContext context{.vault = vault, .client = client, .agent = agent,
                                .abandoned = [this] { return closed_flag; }, .protocols = protocols};
        // Filled by the coroutine. If the coroutine throws, the completion handler rethrows out of
        // io.run(), so the dereference at the end is not reached with an empty value.
        std::optional<DispatchResult> out;
        // The lambda needs a name: a coroutine made from a capturing lambda reaches its captures
        // through the closure object, which must therefore live until the coroutine ends.
        auto request = [&]() -> asio::awaitable<void> {
            out.emplace(co_await dispatch_request(context, op, base::json::JsonBox(params)));
        };
        // Binding the slot to the completion handler is what links session_closed to the spawned
        // coroutine and to the wait it is suspended on.
        asio::co_spawn(io, request(), asio::bind_cancellation_slot(session_closed.slot(), [](std::exception_ptr error) {
                           if (error)
                               std::rethrow_exception(error);
                       }));
        io.run();
        // An io_context that has run out of work stays stopped. Without the restart, the next run
        // in the same test would return at once and leave its result empty.
        io.restart();
        return std::move(*out);
    }
    DispatchResult run(DispatchOp op, std::string_view params) { return run_json(op, json(params)); }

    // Runs the confirmation step alone, with no operation after it, so a test can look at the
    // outcome itself. The context has no abandoned callback and no cancellation slot is bound
    // here.
    DestructiveConfirmation confirm(std::string_view params, DestructiveChange change) {
        DispatchContext context{.vault = vault, .client = client, .agent = agent};
        std::optional<DestructiveConfirmation> out;
        // A named local, so the parameters stay alive until io.run() has returned.
        const Json p = json(params);
        asio::co_spawn(io, confirm_destructive_change(context, p, change),
                       [&](std::exception_ptr error, DestructiveConfirmation result) {
                           if (error)
                               std::rethrow_exception(error);
                           out.emplace(std::move(result));
                       });
        io.run();
        io.restart();
        return std::move(*out);
    }

    // Closes the session as soon as the owner is asked.
    void close_session_when_asked() {
        // Posts the signal instead of emitting it on the spot, because on_ask runs inside the
        // agent's coroutine before its timer wait has begun. Posted, the signal arrives once the
        // coroutine is suspended in that wait. The hook stays installed, so later runs in the same
        // test close their session too.
        agent.on_ask = [this] {
            // Terminal is the cancellation type that a coroutine started with co_spawn reacts to
            // by default.
            asio::post(io, [this] { session_closed.emit(asio::cancellation_type::terminal); });
        };
    }
};

// Covers the operations that need no approval. Object answers must have their keys in sorted
// order, which keeps the compact text comparable as a string.
TEST_F(Dispatch, VaultOperationsAnswerSortedObjects) {
    store("work", "api-key", "k", std::map<std::string, base::SecretString>{{"user", "u"}});
    EXPECT_EQ(answer_of(run(DispatchOp::createType, R"({"name":"mail","description":"Mail"})")),
              R"({"created":true,"name":"mail"})");
    // Only success and key order are checked for these, not the content. exists is left out of the
    // loop because it answers a bare true, not an object.
    for (auto [op, params] : {std::pair{DispatchOp::listTypes, "{}"}, {DispatchOp::list, "{}"},
                              {DispatchOp::info, R"({"type":"work","name":"api-key"})"},
                              {DispatchOp::get, R"({"type":"work","name":"api-key"})"},
                              {DispatchOp::auditQuery, "{}"}}) {
        const DispatchResult result = run(op, params);
        ASSERT_TRUE(result.ok()) << op_name(op) << ": " << result.error().message;
        EXPECT_TRUE(keys_sorted(result->get())) << compact(result->get());
    }
    EXPECT_EQ(answer_of(run(DispatchOp::exists, R"({"type":"work","name":"api-key"})")), "true");
    EXPECT_EQ(answer_of(run(DispatchOp::deleteType, R"({"name":"mail"})")), R"({"name":"mail"})");
    // Covers every run above, including the deletion of the empty type "mail".
    EXPECT_TRUE(agent.asked.empty());
}

// The type arrives as " work " but the owner reads work/api-key, the reference that the deletion
// would act on. The first run relies on the agent's default denial, the second on its approval.
TEST_F(Dispatch, DeleteAsksTheOwnerWithTheNormalisedReference) {
    store("work", "api-key", "k");
    EXPECT_EQ(answer_of(run(DispatchOp::delete_, R"({"type":" work ","name":"api-key","purpose":"tidy up"})")),
              "error: The user denied the delete operation");
    ASSERT_EQ(agent.asked.size(), 1u);
    EXPECT_EQ(agent.asked[0].message,
              "An AI session is requesting to delete a credential:\n\nwork/api-key\n\nThis cannot be undone.\n"
              "Purpose: tidy up");
    EXPECT_EQ(agent.asked[0].ok_label, "Delete");
    // Checked between the two runs: a denial must leave the credential in place, otherwise the
    // approved deletion would have nothing to delete.
    EXPECT_TRUE(stored("work", "api-key"));

    agent.answer = true;
    EXPECT_EQ(answer_of(run(DispatchOp::delete_, R"({"type":"work","name":"api-key","purpose":"tidy up"})")),
              R"({"name":"api-key","type":"work"})");
    EXPECT_FALSE(stored("work", "api-key"));
}

// The owner would approve here, so a question asked by mistake would not be hidden by a denial. A
// reference that is malformed or not stored has to fail before anyone is asked.
TEST_F(Dispatch, DeleteOfNothingAsksNobodyAndDeletesNothing) {
    agent.answer = true;
    store("work", "other", "k");
    struct Case {
        std::string_view params;
        std::string_view expected;
    };
    // Surrounding spaces are trimmed when the rest is valid, so " gone" is looked up as gone,
    // while an invalid type is quoted as it was sent, spaces included. In the " Work " case the
    // name is bad as well, and the error is about the type, so the type is checked first. A
    // missing type reads as an empty one.
    const Case cases[] = {
        {R"({"type":"work","name":"api-key"})", "error: Credential \"work/api-key\" not found"},
        {R"({"type":" gone","name":"api-key"})", "error: Credential \"gone/api-key\" not found"},
        {R"({"type":"work","name":"API-Key"})",
         "error: Invalid credential name \"API-Key\": only lowercase letters, digits, _ . @ : - are allowed, must "
         "start with a letter or digit, max 128 characters"},
        // Names are not lower-cased on their way to the vault: nobody is asked about them.
        {R"({"type":" Work ","name":"API-Key","purpose":"tidy up"})",
         "error: Invalid credential type \" Work \": only lowercase letters, digits, _ . - are allowed, must start "
         "with a letter or digit, max 64 characters"},
        {R"({"name":"api-key"})",
         "error: Invalid credential type \"\": only lowercase letters, digits, _ . - are allowed, must start with a "
         "letter or digit, max 64 characters"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answer_of(run(DispatchOp::delete_, c.params)), c.expected) << c.params;
    EXPECT_TRUE(agent.asked.empty());
    // A credential of the same type must survive the failed deletions of its neighbour.
    EXPECT_TRUE(stored("work", "other"));
}

// The purpose is text from the session shown to the owner, so control and direction characters
// must not shape the question.
TEST_F(Dispatch, ConfirmationTextsFollowTheLanguageAndCleanThePurpose) {
    store("work", "api-key", "k");
    // Longer than the purpose limit, to force a cut. The escapes before it lose U+202E, and each
    // run of whitespace becomes one space, giving "tidy up " with 8 characters. That leaves room
    // for 192 of the 250 letters, 200 in total.
    const std::string long_purpose(250, 'p');
    (void)run(DispatchOp::delete_, R"({"type":"work","name":"api-key","purpose":"\u202Etidy\r\n\tup  )" + long_purpose +
                                        R"("})");
    ASSERT_EQ(agent.asked.size(), 1u);
    EXPECT_EQ(agent.asked[0].message.substr(agent.asked[0].message.find("Purpose: ")),
              "Purpose: tidy up " + std::string(192, 'p'));  // 200 characters

    // Takes effect on the next run: question, label and denial all change language together. The
    // overwrite below has no purpose, so its line ends right after the colon.
    i18n::set_language("zh");
    EXPECT_EQ(answer_of(run(DispatchOp::set, R"({"type":"work","name":"api-key","value":"v","overwrite":true})")),
              "error: 用户拒绝了覆盖操作");
    EXPECT_EQ(agent.asked[1].message, "AI 会话请求覆盖凭证：\n\nwork/api-key\n\n旧的值和配置将被永久替换。\n目的：");
    EXPECT_EQ(agent.asked[1].ok_label, "确认覆盖");
    EXPECT_EQ(answer_of(run(DispatchOp::delete_, R"({"type":"work","name":"api-key","purpose":"清理"})")),
              "error: 用户拒绝了删除操作");
    EXPECT_EQ(agent.asked[2].message, "AI 会话请求删除凭证：\n\nwork/api-key\n\n此操作不可恢复。\n目的：清理");
    EXPECT_EQ(agent.asked[2].ok_label, "确认删除");
}

// Calls the prompt builder directly, because dispatch_request turns away upper-case names before
// it would ask. Here " Work" followed by an ideographic space (U+3000) and "API-Key" become
// work/api-key, so trimming is not limited to ASCII blanks.
TEST_F(Dispatch, ConfirmationReferenceIsTrimmedAndLowerCased) {
    const ConfirmationRequest request =
        destructive_change_prompt(json(R"({"type":" Work\u3000","name":"API-Key"})"), DestructiveChange::delete_);
    EXPECT_EQ(request.message,
              "An AI session is requesting to delete a credential:\n\nwork/api-key\n\nThis cannot be undone.\nPurpose: ");
    EXPECT_EQ(request.ok_label, "Delete");
}

// A question needs two things at once: overwrite given as JSON true, and a credential already
// stored under a valid name. The first three runs each miss one of them, the last two meet both.
TEST_F(Dispatch, OverwriteAsksOnlyForAStoredCredential) {
    store("work", "api-key", "old");
    // overwrite as the text "true" reads as false: the owner is not asked.
    EXPECT_EQ(answer_of(run(DispatchOp::set, R"({"type":"work","name":"api-key","value":"new","overwrite":"true"})")),
              "error: Credential \"work/api-key\" already exists; set overwrite=true to replace it");
    // Nothing stored under that name: nobody is asked and nothing is replaced.
    EXPECT_EQ(answer_of(run(DispatchOp::set, R"({"type":"work","name":"fresh","value":"v","overwrite":true})")),
              R"({"name":"fresh","replaced":false,"type":"work","typeCreated":false})");
    // A bad name is the write's own failure.
    EXPECT_EQ(answer_of(run(DispatchOp::set, R"({"type":"Work","name":"x","value":"v","overwrite":true})")),
              "error: Invalid credential type \"Work\": only lowercase letters, digits, _ . - are allowed, must start "
              "with a letter or digit, max 64 characters");
    // Checked before the denied run, so the count of one below belongs to that run alone.
    EXPECT_TRUE(agent.asked.empty());

    EXPECT_EQ(answer_of(run(DispatchOp::set, R"({"type":"work","name":"api-key","value":"new","overwrite":true})")),
              "error: The user denied the overwrite operation");
    ASSERT_EQ(agent.asked.size(), 1u);
    EXPECT_EQ(agent.asked[0].message,
              "An AI session is requesting to overwrite a credential:\n\nwork/api-key\n\n"
              "The existing value and configuration will be permanently replaced.\nPurpose: ");
    EXPECT_EQ(agent.asked[0].ok_label, "Overwrite");
    // The denied overwrite must leave the old value readable, not just report an error.
    EXPECT_EQ(record("work", "api-key").value.view(), "old");

    agent.answer = true;
    EXPECT_EQ(answer_of(run(DispatchOp::set, R"({"type":"work","name":"api-key","value":"new","overwrite":true})")),
              R"({"name":"api-key","replaced":true,"type":"work","typeCreated":false})");
    EXPECT_EQ(record("work", "api-key").value.view(), "new");
}

// Walks through three outcomes: confirmed, check_failed for a malformed name, and target_absent
// when there is nothing to overwrite. Only the first involves the owner.
TEST_F(Dispatch, ConfirmDestructiveChangeAsksOnlyAboutAStoredCredential) {
    store("work", "api-key", "k");
    agent.answer = true;
    const DestructiveConfirmation asked =
        confirm(R"({"type":" work ","name":"api-key"})", DestructiveChange::delete_);
    EXPECT_EQ(asked.outcome, DestructiveConfirmation::Outcome::confirmed);
    ASSERT_EQ(agent.asked.size(), 1u);
    EXPECT_EQ(agent.asked[0].message,
              "An AI session is requesting to delete a credential:\n\nwork/api-key\n\nThis cannot be undone.\nPurpose: ");
    EXPECT_TRUE(stored("work", "api-key"));  // asking changes nothing

    const DestructiveConfirmation bad = confirm(R"({"type":"work","name":"a b"})", DestructiveChange::overwrite);
    EXPECT_EQ(bad.outcome, DestructiveConfirmation::Outcome::check_failed);
    // rfind with position 0 is a prefix test: the message has to begin with this text, whatever
    // rules follow it.
    EXPECT_EQ(bad.message.rfind("Invalid credential name \"a b\"", 0), 0u) << bad.message;

    // Absent at the check, then stored by another session before this one writes: the write
    // that follows a skipped confirmation never replaces it.
    const DestructiveConfirmation absent =
        confirm(R"({"type":"work","name":"late","value":"mine","overwrite":true})", DestructiveChange::overwrite);
    EXPECT_EQ(absent.outcome, DestructiveConfirmation::Outcome::target_absent);
    store("work", "late", "theirs");
    // The last argument tells set_op whether the owner confirmed. It is false for target_absent,
    // so the write is refused even though the parameters carry overwrite: true, and the value
    // stored in between survives.
    EXPECT_EQ(error_of(set_op(vault, json(R"({"type":"work","name":"late","value":"mine","overwrite":true})"),
                              absent.outcome == DestructiveConfirmation::Outcome::confirmed)),
              "Credential \"work/late\" already exists; set overwrite=true to replace it");
    EXPECT_EQ(record("work", "late").value.view(), "theirs");
    // Still the one question from the deletion at the top; neither the bad name nor the absent
    // target added another.
    EXPECT_EQ(agent.asked.size(), 1u);
}

// Two ways in which closing the session can race with the owner's answer. In both the scripted
// answer is yes, so only the handling of the closed session keeps the credential.
TEST_F(Dispatch, AnAbandonedDeleteDeletesNothing) {
    store("work", "api-key", "k");
    const std::string params = R"({"type":"work","name":"api-key","purpose":"tidy up"})";

    // The session closes while the owner is being asked.
    agent.answer = true;
    // The wait is cut short by an exception, which must come back as an error result with
    // kAbandonedCode and not escape from run().
    agent.hold = ScriptedAgent::Hold::until_cancelled;
    close_session_when_asked();
    DispatchResult held = run(DispatchOp::delete_, params);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().code, std::string(kAbandonedCode));
    EXPECT_TRUE(stored("work", "api-key"));

    // The agent answers "confirmed" after the session has gone.
    agent.hold = ScriptedAgent::Hold::ignoring_cancellation;
    // The hook from the first half is still installed, so this session closes as well, but the
    // agent now returns true about 20 ms later. An approval that arrives after the session has
    // closed must not be acted on.
    DispatchResult late = run(DispatchOp::delete_, params);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().code, std::string(kAbandonedCode));
    EXPECT_TRUE(stored("work", "api-key"));
    // Both runs reached the owner, so neither was dropped before the question.
    EXPECT_EQ(agent.asked.size(), 2u);
}

// Uses the flag instead of the signal: nothing interrupts the coroutine, so the abandoned callback
// has to be consulted again between the owner's answer and the write.
TEST_F(Dispatch, AnAbandonedOverwriteWritesNothing) {
    store("work", "api-key", "old");
    agent.answer = true;
    // The session marks the request dropped while the owner answers.
    agent.on_ask = [this] { closed_flag = true; };
    DispatchResult result = run(DispatchOp::set, R"({"type":"work","name":"api-key","value":"new","overwrite":true})");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, std::string(kAbandonedCode));
    EXPECT_EQ(record("work", "api-key").value.view(), "old");

    // A session already gone asks nobody.
    DispatchResult after = run(DispatchOp::delete_, R"({"type":"work","name":"api-key"})");
    // closed_flag is still true from the run above, so the request is given up before the question
    // and the count stays at one.
    EXPECT_EQ(after.error().code, std::string(kAbandonedCode));
    EXPECT_EQ(agent.asked.size(), 1u);
    EXPECT_TRUE(stored("work", "api-key"));
}

// A type that still holds credentials is refused outright. Its credentials are not deleted along
// with it, so there is nothing for the owner to confirm.
TEST_F(Dispatch, DeleteTypeAsksNobody) {
    store("work", "api-key", "k");
    EXPECT_EQ(answer_of(run(DispatchOp::deleteType, R"({"name":"work"})")),
              "error: Credential type \"work\" still has 1 credential(s); delete them first");
    EXPECT_TRUE(agent.asked.empty());
}

// The HTTP operations; the proxied ones go to the loopback stub under api.echo.test.
class DispatchHttp : public Dispatch {
  protected:
    // Sends both test host names to the local stub and accepts certificates issued by the shared
    // test CA, so requests keep their ordinary https URLs. The stub is a member and already exists
    // when SetUp runs.
    void SetUp() override {
        Dispatch::SetUp();
        net::HttpsClientSettings settings;
        settings.trust_anchors_pem = ct::test::shared_test_ca().certificate_pem();
        settings.connect_to = {stub.connect_to("api.echo.test"), stub.connect_to("idp.test")};
        env = protocols::make_system_protocol_env(settings);
        // run_json copies this pointer into each context; env keeps the object behind it alive for
        // the length of the test.
        protocols = env.get();
    }

    // work/k with an injection rule for api.echo.test.
    void store_key() {
        vault::HttpConfig http;
        http.allowed_hosts = {"api.echo.test"};
        // {{value}} is a placeholder for the credential's own value, so a proxied call carries the
        // key in this header without the caller supplying it.
        http.inject.emplace().headers = vault::TextMap{{"X-Api-Key", "{{value}}"}};
        store("work", "k", "sk-live-Zq8Lm3", std::nullopt, http);
    }

    // Replaces just the test request by copying the stored HTTP settings and writing the copy
    // back. The credential must already have such settings, so store_key comes first.
    void store_test(std::optional<vault::TestRequest> test) {
        vault::HttpConfig http = *record("work", "k").http;
        http.test = std::move(test);
        ASSERT_TRUE(vault::update_credential_http(vault, "work", "k", [&](const auto&) {
                        return std::optional<vault::HttpConfig>(http);
                    }).ok());
    }

    ct::test::HttpsStub stub{ct::test::shared_test_ca(), {"api.echo.test", "idp.test"}};
    std::shared_ptr<const protocols::ProtocolEnv> env;

    // Settings for the configure tests, which change and compare them but send no request to this
    // host.
    static vault::HttpConfig config(bool proxy_only) {
        vault::HttpConfig c;
        c.allowed_hosts = {"api.example.com"};
        c.proxy_only = proxy_only;
        c.inject.emplace().headers = vault::TextMap{{"X-Api-Key", "{{value}}"}};
        return c;
    }
};

// Members of the wrong JSON type are ignored, not converted: header B and query n are numbers and
// are left out, and method 5 falls back to GET.
TEST_F(DispatchHttp, RequestReadsStringMembersAndAnswersTheFilteredResponse) {
    store_key();
    stub.route("/echo", ct::test::StubAnswer{200, {{"Content-Type", "application/json"}}, R"({"echo":"sk-live-Zq8Lm3"})"});
    const DispatchResult answer = run(
        DispatchOp::httpRequest,
        R"({"type":"work","name":"k","url":"https://api.echo.test/echo","headers":{"A":"1","B":2},"query":{"q":"x","n":1},"method":5})");
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    // The stub echoes the key, and the answer shows [REDACTED] in its place. content-length stays
    // at 25, the size of the body as sent (9 + 14 + 2 characters), although the redacted body has
    // only 21.
    EXPECT_EQ(compact(answer->get()),
              R"({"body":"{\"echo\":\"[REDACTED]\"}","body_encoding":"text","headers":{"content-length":"25","content-type":"application/json"},"status":200,"truncated":false})");
    const auto seen = stub.requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/echo?q=x");
    std::vector<std::string> names;
    for (const auto& header : seen.headers)
        names.push_back(header.first);
    EXPECT_NE(std::find(names.begin(), names.end(), "A"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "B"), names.end());

    EXPECT_EQ(answer_of(run(DispatchOp::httpRequest, R"({"type":"work","name":"k"})")), "error: Invalid url");
    // Error texts are redacted too: a method that happens to equal the stored key is not repeated
    // back.
    EXPECT_EQ(answer_of(run(DispatchOp::httpRequest,
                            R"({"type":"work","name":"k","url":"https://api.echo.test/echo","method":"sk-live-Zq8Lm3"})")),
              "error: Unsupported method [REDACTED]");
}

// An OAuth2 credential that only the proxy may use: the call carries its stored token while it
// is fresh, and a token refreshed at the token endpoint once it is about to expire, which is
// written back to the vault.
TEST_F(DispatchHttp, AProxyOnlyOAuthCredentialSendsItsFreshOrRefreshedToken) {
    protocols::OAuth2Config c;
    c.provider = "custom";
    c.flow = "authorization_code";
    c.client_id = "C";
    c.token_url = "https://idp.test/token";
    c.authorization_url = "https://idp.test/authorize";
    c.token_auth_method = "client_secret_post";
    vault::ProtocolCredentialInput input;
    input.type = "work";
    input.name = "o";
    input.kind = vault::Kind::oauth2;
    input.config = protocols::to_json(c);
    input.secrets = {{"client_secret", base::SecretString("S")}, {"refresh_token", base::SecretString("R")}};
    ASSERT_TRUE(vault::add_protocol_credential(vault, input).ok());
    // Writes the token state straight into the vault, expiring the given time from now in
    // milliseconds since the epoch. The same update sets proxy_only and the allowed host, with no
    // injection rule: the Authorization header has to come from the OAuth2 kind itself.
    const auto set_token = [&](const std::string& token, std::chrono::milliseconds ahead) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        base::json::Json state = base::json::Json::object();
        state["access_token"] = token;
        state["expires_at"] = static_cast<std::int64_t>((now + ahead).count());
        ASSERT_TRUE(vault::update_vault(vault, [&](vault::VaultData& data) -> base::Status {
                        vault::CredentialRecord& r = data.credentials.at("work").at("o");
                        vault::set_state(r, state);
                        vault::HttpConfig http;
                        http.allowed_hosts = {"api.echo.test"};
                        http.proxy_only = true;
                        r.http = http;
                        return {};
                    }).ok());
    };
    stub.route("/echo", ct::test::StubAnswer{200, {{"Content-Type", "text/plain"}}, "ok"});
    stub.route("/token", ct::test::StubAnswer{200, {{"Content-Type", "application/json"}},
                                              R"({"access_token":"AT-new-5c1d","expires_in":3600})"});
    const std::string request = R"({"type":"work","name":"o","url":"https://api.echo.test/echo"})";
    // Reads the header of the latest request. The "(none)" fallback makes a missing header appear
    // as a plain mismatch in the test output.
    const auto authorization = [&] {
        const auto seen = stub.requests().back();
        for (const auto& [name, value] : seen.headers)
            if (name == "Authorization")
                return value;
        return std::string("(none)");
    };

    // With an hour left the token is used as it is, and the token endpoint must not be contacted.
    set_token("AT-fresh-9a2b", 1h);
    const DispatchResult fresh = run(DispatchOp::httpRequest, request);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    EXPECT_EQ(authorization(), "Bearer AT-fresh-9a2b");
    EXPECT_EQ(stub.hits("/token"), 0u);

    // Ten seconds ahead is not expired yet but already counts as about to expire, so a refresh
    // comes first.
    set_token("AT-old-77e0", 10s);
    const DispatchResult refreshed = run(DispatchOp::httpRequest, request);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().message;
    EXPECT_EQ(stub.hits("/token"), 1u);
    // The refresh happens before the call, so the latest request seen by the stub is the one to
    // /echo, carrying the new token.
    EXPECT_EQ(authorization(), "Bearer AT-new-5c1d");
    // The new token must also be in the vault, not just in the request that triggered the refresh.
    const auto state = record("work", "o").state;
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)->value("access_token", std::string()), "AT-new-5c1d");
}

// A test call takes its request from the credential, not from the caller. The three runs have no
// stored test, one with an unknown placeholder, and one that can be sent.
TEST_F(DispatchHttp, TestSendsTheStoredRequestOnly) {
    store_key();
    EXPECT_EQ(answer_of(run(DispatchOp::httpTest, R"({"type":" work","name":"k"})")),
              "error: \"work/k\" has no test request (none provided by the template; set test with "
              "credential_configure_http)");
    store_test(vault::TestRequest{"GET", "https://api.echo.test/me", vault::TextMap{{"X-Who", "{{x}}"}}, std::nullopt});
    EXPECT_EQ(answer_of(run(DispatchOp::httpTest, R"({"type":"work","name":"k"})")), "error: Missing field x");
    // The unknown field x is found while the request is being filled in, so nothing has gone out.
    EXPECT_TRUE(stub.requests().empty());

    // 600 characters against an excerpt of 500 show the cut, and 299 is the highest status that
    // still counts as ok.
    stub.route("/me", ct::test::StubAnswer{299, {{"Content-Type", "text/plain"}}, std::string(600, 'y')});
    store_test(vault::TestRequest{"GET", "https://api.echo.test/me", std::nullopt, vault::TextMap{{"k", "{{value}}"}}});
    EXPECT_EQ(answer_of(run(DispatchOp::httpTest, R"({"type":"work","name":"k","url":"https://api.echo.test/x"})")),
              R"({"excerpt":")" + std::string(500, 'y') + R"(","ok":true,"status":299})");
    // The url in the parameters was ignored: the request went to the stored /me, with {{value}}
    // filled into the query.
    EXPECT_EQ(stub.requests().back().target, "/me?k=sk-live-Zq8Lm3");
}

// Builds the answers from hand-made responses, which reaches cases such as status 0 that are
// awkward to get from a server.
TEST_F(DispatchHttp, TestVerdictsAndExcerpts) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string encoding;
        std::string expected;
    };
    // The verdict is ok from 200 to 299 inclusive, so 199 and 300 sit just outside. A base64 body
    // is described instead of quoted.
    const Case cases[] = {
        {199, "x", "text", R"({"excerpt":"x","ok":false,"status":199})"},
        {200, "", "text", R"({"excerpt":"","ok":true,"status":200})"},
        {299, "é", "text", R"({"excerpt":"é","ok":true,"status":299})"},
        {300, "x", "text", R"({"excerpt":"x","ok":false,"status":300})"},
        {0, "x", "text", R"({"excerpt":"x","ok":false,"status":0})"},
        {200, "AAH/", "base64", R"({"excerpt":"<4 bytes of binary>","ok":true,"status":200})"},
    };
    for (const auto& c : cases) {
        proxy::ProxyResponse response;
        response.status = c.status;
        response.body = base::SecretString(c.body);
        response.body_encoding = c.encoding;
        EXPECT_EQ(compact(http_test_answer(response)), c.expected);
    }
    // "é" takes two bytes in UTF-8, so 600 of them tell a cut by characters from a cut by bytes:
    // 500 characters are the 1000 bytes expected below, and no character is split.
    std::string accents;
    for (int i = 0; i < 600; ++i)
        accents += "é";
    proxy::ProxyResponse long_text;
    long_text.status = 200;
    long_text.body = base::SecretString(accents);
    long_text.body_encoding = "text";
    EXPECT_EQ(http_test_answer(long_text)["excerpt"].get_ref<const base::json::String&>().size(), 1000u);
    i18n::set_language("zh");
    proxy::ProxyResponse binary;
    binary.body = "AAH/";
    binary.body_encoding = "base64";
    EXPECT_EQ(compact(http_test_answer(binary)), R"({"excerpt":"<4 字节二进制>","ok":false,"status":0})");
    // Switches back to English, since the setting is not tied to this fixture object.
    i18n::set_language("en");
}

// Follows one credential through a chain of changes, each run starting from the settings the
// previous one left. Loosening proxy_only needs the owner's approval.
TEST_F(DispatchHttp, ConfigureReadsItsParametersAndAsksThroughTheAgent) {
    store("work", "k", "sk-1", std::nullopt, config(true));
    // proxy_only as a text is no proxy_only at all: nothing widens, nobody is asked.
    EXPECT_EQ(answer_of(run(DispatchOp::httpConfigure, R"({"type":"work","name":"k","proxy_only":"false","purpose":"p"})")),
              R"({"http":{"allowed_hosts":["api.example.com"],"can_test":false,"inject":"header X-Api-Key","proxy_only":true},"name":"k","type":"work"})");
    EXPECT_TRUE(agent.asked.empty());

    // A JSON false turns it off, which the owner must allow; the purpose is shown cleaned.
    EXPECT_EQ(answer_of(run(DispatchOp::httpConfigure,
                            R"({"type":"work","name":"k","proxy_only":false,"purpose":"read\u001b[2Jme"})")),
              "error: The user denied this change");
    ASSERT_EQ(agent.asked.size(), 1u);
    EXPECT_EQ(agent.asked[0].ok_label, "Allow");
    // The first check looks for the change itself in the question, the second for the escape
    // character sent within the purpose, which must not reach the owner's screen.
    EXPECT_NE(agent.asked[0].message.find("• Turn off \"proxy only\""), std::string::npos) << agent.asked[0].message;
    EXPECT_EQ(agent.asked[0].message.find('\x1b'), std::string::npos) << agent.asked[0].message;
    EXPECT_TRUE(record("work", "k").http->proxy_only);

    // Approval stays on for the rest of the test, so the refusals further down come from
    // validation and not from the owner.
    agent.answer = true;
    const DispatchResult allowed =
        run(DispatchOp::httpConfigure,
            R"({"type":"work","name":"k","proxy_only":false,"allowed_hosts":["b.example.com","api.example.com"]})");
    ASSERT_TRUE(allowed.ok()) << allowed.error().message;
    EXPECT_TRUE(keys_sorted(allowed->get()));
    // The hosts were sent as b, then api, and are stored in sorted order.
    EXPECT_EQ(record("work", "k").http->allowed_hosts, (std::vector<std::string>{"api.example.com", "b.example.com"}));
    EXPECT_FALSE(record("work", "k").http->proxy_only);

    // remove only as JSON true; null members are passed on as given.
    EXPECT_EQ(answer_of(run(DispatchOp::httpConfigure, R"({"type":"work","name":"k","remove":"yes","test":null})")),
              R"({"http":{"allowed_hosts":["api.example.com","b.example.com"],"can_test":false,"inject":"header X-Api-Key","proxy_only":false},"name":"k","type":"work"})");
    // An explicit null clears the injection rule instead of leaving it alone, and that is refused
    // because a static credential could then not be attached to a call.
    EXPECT_EQ(answer_of(run(DispatchOp::httpConfigure, R"({"type":"work","name":"k","inject":null})")),
              "error: Proxied calls with a static credential require an injection rule (inject)");
    EXPECT_EQ(answer_of(run(DispatchOp::httpConfigure, R"({"type":"work","name":"k","remove":true})")),
              R"({"http":null,"name":"k","type":"work"})");
    EXPECT_FALSE(record("work", "k").http.has_value());
    // Compares the first 33 characters, up to and including the empty quotes, and leaves out the
    // naming rules that follow.
    EXPECT_EQ(answer_of(run(DispatchOp::httpConfigure, R"({"name":"k"})")).substr(0, 33), "error: Invalid credential type \"\"");
}

// The same race as for a deletion, now for a change of hosts: the owner is asked about
// b.example.com and the session closes during the wait.
TEST_F(DispatchHttp, AConfigureDroppedWhileTheOwnerDecidesChangesNothing) {
    store("work", "k", "sk-1", std::nullopt, config(false));
    agent.answer = true;
    agent.hold = ScriptedAgent::Hold::until_cancelled;
    close_session_when_asked();
    const DispatchResult dropped =
        run(DispatchOp::httpConfigure, R"({"type":"work","name":"k","allowed_hosts":["b.example.com"]})");
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().code, std::string(kAbandonedCode));
    // Compares the whole settings object, so a partly applied change would be noticed as well.
    EXPECT_EQ(record("work", "k").http, config(false));
}

}  // namespace
}  // namespace ct::core
