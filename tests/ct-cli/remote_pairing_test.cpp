// Pairing against a stand-in helper: the answers of the offer or the join, the status polls,
// the owner's answers on a scripted console and a wall clock the test moves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "remote_stand_in.hpp"
#include "support/staged_helper.hpp"
#include "support/staged_root.hpp"

namespace ct::cli {
namespace {

namespace fs = std::filesystem;
using testing::EnglishTexts;
using testing::failure;
using testing::kTestNow;
using testing::ScriptedConsole;
using testing::ScriptedEnvironment;
using testing::ScriptedHelper;
using testing::success;

// The part after the host is 26 characters long. The same text serves as the offered URI and as
// the one typed to join, so the printed output can be compared with it in both directions.
constexpr char kUri[] = "ct-pair://relay.corp.test/ABCDEFGHIJKLMNOPQRSTUVWXYA";
// Compared in full with what the console receives, trailing space included, so a change to the
// English wording has to be made here as well.
constexpr char kConfirmPrompt[] = "Check that both safety codes match; confirm pairing? [y/N]: ";
constexpr char kExcludePrompt[] = "Exclude global grants on this device? Enter e to exclude, or press Enter to keep: ";
// Uses the relay that SetUp writes to the configuration; a successful join is expected to add the
// other two members to that file.
constexpr char kBinding[] = R"({"relay_url":"https://relay.corp.test","device_id":"D2","account_id":"acct"})";

// The argument is pasted in as raw JSON, so it has to be a complete value: "{}" gives
// {"relay":"online","pairing":{}}, a status whose pairing has no members.
std::string status_with(const std::string& pairing) { return R"({"relay":"online","pairing":)" + pairing + "}"; }

// GoogleTest builds a new fixture for each test, so queued answers, clocks and the configuration
// start afresh there. Within one test they carry over from one run to the next, which matters to
// the tests that loop.
class RemotePairing : public EnglishTexts {
  protected:
    void SetUp() override {
        EnglishTexts::SetUp();
        scripted_.env.relay_config = config();
        fs::create_directories(config().parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before a command reads it. Binary mode keeps the line feed as it is, which the
        // byte-for-byte comparison after a join relies on.
        std::ofstream(config(), std::ios::binary) << "relay_url = \"https://relay.corp.test\"\n";
    }

    fs::path config() const { return dir_.path() / "corsanth-relay" / "relay-client.toml"; }
    ScriptedConsole& console() { return scripted_.console; }
    // Queues one typed line. An empty optional stands for no answer, which differs from an empty
    // string, the bare Enter key. The callback lets a test change something while the question is
    // open, such as moving the clock past the deadline.
    void answer(std::optional<std::string> line, std::function<void()> while_typing = {}) {
        console().timed_lines.push_back({std::move(line), std::move(while_typing)});
    }
    // Takes the members without their braces, so that a test can join fragments. Each run of pair
    // --new that reaches the helper needs its own offer queued first.
    void offer(const std::string& members) {
        helper_.result("remote.pair.start", "{" + members + "}");
    }
    RemoteOutcome<RemoteSuccess> run(const std::vector<std::string>& words) { return scripted_.run(words); }
    // Parsing makes the comparison independent of member order and spacing. The list covers the
    // whole test, not just the latest run, so looping tests compare it with an earlier size or
    // expect it to stay empty.
    std::vector<nlohmann::json> confirmations() const {
        std::vector<nlohmann::json> out;
        for (const auto& params : helper_.params_of("remote.pair.confirm"))
            out.push_back(nlohmann::json::parse(params));
        return out;
    }
    // Pauses move the wall clock too, so that deadlines pass while polling.
    void pauses_move_the_wall_clock() {
        // Both clocks move by the same milliseconds, so a one-second wait brings an expires_at one
        // second nearer. The lambda holds this, which is sound because the environment it is
        // stored in belongs to the same fixture.
        scripted_.env.sleep_for = [this](std::chrono::milliseconds pause) {
            scripted_.steady += pause;
            scripted_.clock.advance(pause.count());
        };
    }

    test::TempDir dir_{"ct-pairing"};
    // Has to be declared before scripted_, which is initialised with a reference to it; members
    // are built in declaration order and destroyed in reverse.
    ScriptedHelper helper_;
    ScriptedEnvironment scripted_{helper_};
};

TEST_F(RemotePairing, ASafetyCodeInTheOfferIsAskedAboutAtOnce) {
    offer(R"("sas":"123456","uri":")" + std::string(kUri) + R"(")");
    helper_.result("remote.pair.confirm", "{}");
    answer("Y");
    const auto result = success<PairResult>(run({"pair", "--new"}));
    EXPECT_TRUE(result.paired);
    EXPECT_EQ(result.sas, "123456");
    // The exact list also shows that no status poll happens when the offer already carries the
    // code.
    EXPECT_EQ(helper_.ops(), (std::vector<std::string>{"remote.pair.start", "remote.pair.confirm"}));
    EXPECT_EQ(nlohmann::json::parse(helper_.params_of("remote.pair.start").at(0)),
              (nlohmann::json{{"relay_url", "https://relay.corp.test"}}));
    // Full equality matters here: with no global grants reported, the request must not carry an
    // exclude_global member at all.
    EXPECT_EQ(confirmations(), (std::vector<nlohmann::json>{{{"confirmed", true}, {"sas", "123456"}}}));
    EXPECT_EQ(console().err_text, kConfirmPrompt);
    // The URI with its QR block, then the safety code, each printed as it came.
    const std::string& out = console().out_text;
    // rfind with position 0 can match at the very start alone, so this is a starts-with check.
    EXPECT_EQ(out.rfind(std::string(kUri) + "\n", 0), 0U) << out;
    EXPECT_NE(out.find("Scan with your phone"), std::string::npos);
    EXPECT_TRUE(out.ends_with("Safety code: 123456\n")) << out;
}

TEST_F(RemotePairing, TheSafetyCodeIsPolledOncePerSecondUntilKnown) {
    // An empty code means not known yet and starts the polling, unlike a malformed code, which is
    // an error. The count of 7 is there to be overridden by the second poll.
    offer(R"("sas":"","uri":")" + std::string(kUri) + R"(","global_grants":7)");
    helper_.result("remote.status", status_with(R"({"state":"waiting"})"));
    helper_.result("remote.status", status_with(R"({"sas":"654321","global_grants":0})"));
    // Unknown members in the confirmation's answer do not matter; the pairing still succeeds.
    helper_.result("remote.pair.confirm", R"({"whatever":1})");
    answer("y");
    success<PairResult>(run({"pair", "--new"}));
    EXPECT_EQ(helper_.params_of("remote.status"), (std::vector<std::string>{"{}", "{}"}));
    // The poll's count replaced the offer's: no second question.
    EXPECT_EQ(console().err_text, kConfirmPrompt);
    EXPECT_EQ(confirmations().size(), 1U);
    // Without this the loop below would pass on an empty list.
    ASSERT_FALSE(scripted_.sleeps.empty());
    // The one-second wait is cut into slices of at most 100 ms.
    for (auto slice : scripted_.sleeps)
        EXPECT_LE(slice, std::chrono::milliseconds(100));
    // Two polls take two seconds, so a full pause comes before the first poll too: pause, poll
    // without a code, pause, poll with the code.
    EXPECT_EQ(scripted_.steady, std::chrono::steady_clock::time_point(std::chrono::seconds(2)));
}

TEST_F(RemotePairing, AnOfferThatHasExpiredTimesOutBeforeAnyQuestion) {
    // The code is already in the offer, so the past deadline is the one thing that can stop the
    // question from being asked.
    offer(R"("sas":"123456","uri":")" + std::string(kUri) + R"(","expires_at":)" + std::to_string(kTestNow - 1));
    const CliError error = failure(run({"pair", "--new"}));
    EXPECT_EQ(error.code, "pair_timeout");
    EXPECT_EQ(error.message, "Pairing timed out; run corsanth pair --new again");
    // The console notes a time limit for each question it is asked, so an empty list means that no
    // question was put to the owner.
    EXPECT_TRUE(console().line_limits.empty());
    EXPECT_EQ(console().err_text, "");
    EXPECT_TRUE(confirmations().empty());
}

TEST_F(RemotePairing, SafetyCodesOtherThanSixDigitsAreInvalidFromTheAnswerOrAPoll) {
    // The last value is six Arabic-Indic digits, twelve bytes in UTF-8. It is refused although a
    // Unicode digit test would accept it: the code has to be six ASCII digits.
    for (const std::string sas : {"12345a", "1234567", "12345", "١٢٣٤٥٦"}) {
        SCOPED_TRACE(sas);
        offer(R"("sas":")" + sas + R"(","uri":")" + std::string(kUri) + R"(")");
        EXPECT_EQ(failure(run({"pair", "--new"})).code, "invalid_response");
        // Second half of the pass: the empty code sends the command to polling, and the bad code
        // now arrives through the status. The run above stopped at the offer and used no status.
        offer(R"("sas":"","uri":")" + std::string(kUri) + R"(")");
        helper_.result("remote.status", status_with(R"({"sas":")" + sas + R"("})"));
        EXPECT_EQ(failure(run({"pair", "--new"})).code, "invalid_response");
    }
    EXPECT_TRUE(console().line_limits.empty());
    EXPECT_TRUE(confirmations().empty());
}

TEST_F(RemotePairing, OnlyASingleYConfirms) {
    // The answer is not trimmed or shortened: "Y " with a space and "yes" both count as no, as do
    // a bare Enter, "n" and no answer.
    for (const std::optional<std::string>& line :
         {std::optional<std::string>("yes"), std::optional<std::string>("Y "), std::optional<std::string>(""),
          std::optional<std::string>("n"), std::optional<std::string>()}) {
        SCOPED_TRACE(line.value_or("(no answer)"));
        offer(R"("sas":"123456","uri":")" + std::string(kUri) + R"(")");
        answer(line);
        const CliError error = failure(run({"pair", "--new"}));
        EXPECT_EQ(error.code, "user_cancelled");
        EXPECT_EQ(error.message, "Cancelled; no authorization was issued");
    }
    EXPECT_TRUE(confirmations().empty());
    // The question waits for the seconds left until the deadline.
    EXPECT_EQ(console().line_limits.front(), std::chrono::seconds(600));
}

TEST_F(RemotePairing, WithoutAConsoleNothingIsConfirmed) {
    // No line is queued, because the question cannot be answered; the outcome is the same
    // cancellation as a refusal.
    console().stdin_console = false;
    offer(R"("sas":"123456","uri":")" + std::string(kUri) + R"(")");
    EXPECT_EQ(failure(run({"pair", "--new"})).code, "user_cancelled");
    EXPECT_TRUE(confirmations().empty());
}

TEST_F(RemotePairing, TheDeadlinePassingWhileTheOwnerTypesIsATimeOut) {
    offer(R"("sas":"123456","uri":")" + std::string(kUri) + R"(","expires_at":)" + std::to_string(kTestNow + 30));
    // The clock moves exactly the 30 seconds that were left, so now equals expires_at, and that
    // already counts as expired. The "y" is discarded because the deadline is checked again after
    // the answer.
    answer("y", [this] { scripted_.clock.advance(30'000); });
    const CliError error = failure(run({"pair", "--new"}));
    EXPECT_EQ(error.code, "pair_timeout");
    // This wording belongs to a deadline missed once the question has been asked; before that
    // point the message names the command to run again.
    EXPECT_EQ(error.message, "Pairing timed out; start a new pairing");
    EXPECT_EQ(console().line_limits.front(), std::chrono::seconds(30));
    EXPECT_TRUE(confirmations().empty());
}

TEST_F(RemotePairing, GlobalGrantsAreShownAndMayBeExcluded) {
    struct Case {
        std::uint64_t count;
        std::optional<std::string> choice;
        std::optional<bool> exclude;  // none: nothing sent
        // A success is written as "(succeeded)", the code that failure() is expected to give for
        // an outcome without an error, so one comparison serves both kinds of case.
        std::string code;
    };
    // With no grants the second question is skipped. Otherwise e or E excludes and a bare Enter
    // keeps; another text, even " e" with its leading space, is an invalid argument, and no answer
    // cancels the pairing.
    for (const Case& c : {Case{0, std::nullopt, false, "(succeeded)"}, Case{3, "E", true, "(succeeded)"},
                          Case{3, "e", true, "(succeeded)"}, Case{3, "", false, "(succeeded)"},
                          Case{3, "x", std::nullopt, "invalid_argument"}, Case{3, " e", std::nullopt, "invalid_argument"},
                          Case{3, std::nullopt, std::nullopt, "user_cancelled"}}) {
        SCOPED_TRACE(std::to_string(c.count) + " " + c.choice.value_or("(no answer)"));
        // Requests pile up over the cases, so each one is judged by how many were added since this
        // point.
        const std::size_t sent_before = confirmations().size();
        console().err_text.clear();
        console().out_text.clear();
        offer(R"("sas":"123456","uri":")" + std::string(kUri) + R"(","global_grants":)" + std::to_string(c.count));
        helper_.result("remote.pair.confirm", "{}");
        answer("y");
        // Queued just when the second question will be asked; a line left over would be taken as
        // the next case's first answer.
        if (c.count > 0)
            answer(c.choice);
        const auto outcome = run({"pair", "--new"});
        EXPECT_EQ(failure(outcome).code, c.code);
        if (c.count == 0) {
            EXPECT_EQ(console().err_text, kConfirmPrompt);
        } else {
            EXPECT_EQ(console().err_text, std::string(kConfirmPrompt) + kExcludePrompt);
            EXPECT_NE(console().out_text.find("3 global grants will apply to this device.\n"), std::string::npos);
        }
        const auto sent = confirmations();
        if (!c.exclude) {
            EXPECT_EQ(sent.size(), sent_before);
            continue;
        }
        // An assertion that stops the test, because the lines below read the last element of the
        // list.
        ASSERT_EQ(sent.size(), sent_before + 1);
        // Keeping the grants is expressed by leaving the member out, not by sending false.
        EXPECT_EQ(sent.back().contains("exclude_global"), *c.exclude);
        if (*c.exclude) {
            EXPECT_EQ(sent.back()["exclude_global"], true);
        }
    }
}

TEST_F(RemotePairing, JoiningSavesTheBindingShowsTheRecoveryCodeAndWaitsForTheOtherSide) {
    const std::string code(43, 'A');
    helper_.result("remote.pair.complete",
                   R"({"sas":"123456","binding":)" + std::string(kBinding) + R"(,"recovery_code":")" + code + R"("})");
    helper_.result("remote.pair.confirm", "{}");
    // "confirming" keeps the wait going and "completed" ends it, which accounts for the two status
    // requests in the list below.
    helper_.result("remote.status", status_with(R"({"state":"confirming"})"));
    helper_.result("remote.status", status_with(R"({"state":"completed"})"));
    answer("y");
    const auto result = success<PairResult>(run({"pair", kUri}));
    EXPECT_TRUE(result.paired);
    EXPECT_EQ(helper_.ops(), (std::vector<std::string>{"remote.pair.complete", "remote.pair.confirm", "remote.status",
                                                       "remote.status"}));
    EXPECT_EQ(nlohmann::json::parse(helper_.params_of("remote.pair.complete").at(0)), (nlohmann::json{{"uri", kUri}}));
    // The existing relay line stays as it was and the device and account are added after it.
    EXPECT_EQ(test::read_file(config()),
              "relay_url = \"https://relay.corp.test\"\ndevice_id = \"D2\"\naccount_id = \"acct\"\n");
    const std::string& out = console().out_text;
    EXPECT_NE(out.find(code), std::string::npos);
    // The typed URI stands in for the answer's missing one.
    EXPECT_NE(out.find(std::string(kUri) + "\n"), std::string::npos);
    // The recovery code is shown on the console but must not be written to the configuration.
    EXPECT_EQ(test::read_file(config()).find(code), std::string::npos);
}

TEST_F(RemotePairing, APairingErrorDuringTheWaitIsItsCode) {
    helper_.result("remote.pair.complete", R"({"sas":"123456","binding":)" + std::string(kBinding) + "}");
    helper_.result("remote.pair.confirm", "{}");
    // The owner has confirmed and the request has been sent by now, so this error can come from
    // the wait alone.
    helper_.result("remote.status", status_with(R"({"error":"pair_sas_mismatch"})"));
    answer("y");
    const CliError error = failure(run({"pair", kUri}));
    EXPECT_EQ(error.code, "pair_sas_mismatch");
    EXPECT_EQ(error.message, error_message_for_code("pair_sas_mismatch"));
}

TEST_F(RemotePairing, TheWaitForTheOtherSideEndsAtTheDeadline) {
    // Without this the wall clock would stand still during the pauses, and the deadline, which is
    // measured on it, would not arrive.
    pauses_move_the_wall_clock();
    helper_.result("remote.pair.complete", R"({"sas":"123456","binding":)" + std::string(kBinding) +
                                                R"(,"expires_at":)" + std::to_string(kTestNow + 3) + "}");
    helper_.result("remote.pair.confirm", "{}");
    // More answers than the wait can use, so that it ends by the deadline and not because the
    // queue ran dry.
    for (int i = 0; i < 10; ++i)
        helper_.result("remote.status", status_with(R"({"state":"confirming"})"));
    answer("y");
    const CliError error = failure(run({"pair", kUri}));
    EXPECT_EQ(error.code, "pair_timeout");
    EXPECT_EQ(error.message, "Pairing timed out; start a new pairing");
    EXPECT_EQ(helper_.params_of("remote.status").size(), 4U);  // at once, then after each of 3 seconds
}

TEST_F(RemotePairing, NoSafetyCodeBeforeTheDeadlineIsTheFirstTimeOut) {
    pauses_move_the_wall_clock();
    offer(R"("sas":"","uri":")" + std::string(kUri) + R"(","expires_at":)" + std::to_string(kTestNow + 2));
    for (int i = 0; i < 10; ++i)
        helper_.result("remote.status", status_with("{}"));
    const CliError error = failure(run({"pair", "--new"}));
    EXPECT_EQ(error.code, "pair_timeout");
    // No question was reached, so this is the message that names the command, not the shorter one
    // of the later wait.
    EXPECT_EQ(error.message, "Pairing timed out; run corsanth pair --new again");
    // This wait pauses before it polls, so two seconds give polls after the first and the second;
    // the wait after a confirmation polls at once and gets one more.
    EXPECT_EQ(helper_.params_of("remote.status").size(), 2U);
}

TEST_F(RemotePairing, TheOfferItselfIsChecked) {
    struct Case {
        const char* name;
        std::string members;
        std::string code;
    };
    // Starts with a comma, so it can be appended only after at least one other member.
    const std::string uri = R"(,"uri":")" + std::string(kUri) + R"(")";
    for (const Case& c : {Case{"no URI", R"("sas":"123456")", "invalid_response"},
                          Case{"a URI of another form", R"("sas":"123456","uri":"https://relay.corp.test/x")",
                               "invalid_argument"},
                          Case{"an empty recovery code", R"("sas":"123456","recovery_code":"")" + uri, "invalid_response"},
                          Case{"a control character in the recovery code", R"("sas":"123456","recovery_code":"a\u0007")" + uri,
                               "invalid_response"},
                          Case{"a recovery code over 256 bytes",
                               R"("sas":"123456","recovery_code":")" + std::string(257, 'a') + "\"" + uri, "invalid_response"},
                          Case{"the helper's pairing error", R"("sas":"123456","pair_error":"pair_expired")" + uri,
                               "pair_expired"}}) {
        SCOPED_TRACE(c.name);
        offer(c.members);
        EXPECT_EQ(failure(run({"pair", "--new"})).code, c.code);
    }
    EXPECT_TRUE(console().line_limits.empty());
}

TEST_F(RemotePairing, AnOfferNeedsAReadableConfiguration) {
    fs::remove(config());
    EXPECT_EQ(failure(run({"pair", "--new"})).code, "local_io_error");
    // The configuration is read first, so a failure there leaves no offer open at the helper.
    EXPECT_TRUE(helper_.requests().empty());
}

TEST_F(RemotePairing, ResumeTakesUpThePendingPairing) {
    // A completed pairing needs no confirmation, so the run succeeds without a question and does
    // not report the code, although the status holds one.
    helper_.result("remote.status", status_with(R"({"state":"completed","sas":"123456"})"));
    const auto completed = success<PairResult>(run({"pair", "--resume"}));
    EXPECT_TRUE(completed.paired);
    EXPECT_FALSE(completed.sas);
    EXPECT_TRUE(console().line_limits.empty());

    helper_.result("remote.status",
                   status_with(R"({"sas":"123456","expires_at":)" + std::to_string(kTestNow + 100) + R"(,"global_grants":2})"));
    helper_.result("remote.pair.confirm", "{}");
    helper_.result("remote.status", status_with(R"({"state":"completed"})"));
    answer("y");
    // The two global grants bring a second question; the bare Enter keeps them, so the
    // confirmation below has no exclude_global.
    answer("");
    const auto resumed = success<PairResult>(run({"pair", "--resume"}));
    EXPECT_TRUE(resumed.paired);
    EXPECT_EQ(resumed.sas, "123456");
    EXPECT_EQ(console().line_limits.front(), std::chrono::seconds(100));
    EXPECT_EQ(confirmations(), (std::vector<nlohmann::json>{{{"confirmed", true}, {"sas", "123456"}}}));
}

TEST_F(RemotePairing, ResumeWithNothingToResume) {
    struct Case {
        std::string pairing;
        std::string message;
    };
    const std::string none = "There is no pending pairing to resume";
    const std::string not_ready = "The pending pairing safety code is not ready";
    // The expiry decides first. Fractional, quoted, missing or beyond the signed 64-bit range, as
    // 18446744073709551615 is, it means that nothing is pending. With a usable expiry, a missing
    // or five-digit code means not ready.
    for (const Case& c : {Case{R"({"expires_at":1.5,"sas":"123456"})", none},
                          Case{R"({"expires_at":"1700000100","sas":"123456"})", none}, Case{"{}", none},
                          Case{R"({"expires_at":18446744073709551615,"sas":"123456"})", none},
                          Case{R"({"expires_at":1700000100})", not_ready},
                          Case{R"({"expires_at":1700000100,"sas":"12345"})", not_ready}}) {
        SCOPED_TRACE(c.pairing);
        helper_.result("remote.status", status_with(c.pairing));
        const CliError error = failure(run({"pair", "--resume"}));
        EXPECT_EQ(error.code, "pair_not_pending");
        EXPECT_EQ(error.message, c.message);
    }
    // Here pairing is a string, not an object, and is treated as no pending pairing.
    helper_.result("remote.status", R"({"relay":"online","pairing":"pending"})");
    EXPECT_EQ(failure(run({"pair", "--resume"})).message, none);
    // The error wins over the state, even one that says completed.
    helper_.result("remote.status", status_with(R"({"error":"pair_sas_mismatch","state":"completed"})"));
    EXPECT_EQ(failure(run({"pair", "--resume"})).code, "pair_sas_mismatch");
    EXPECT_TRUE(console().line_limits.empty());
}

TEST_F(RemotePairing, WithJsonEachStepIsALine) {
    offer(R"("sas":"123456","uri":")" + std::string(kUri) + R"(")");
    helper_.result("remote.pair.confirm", "{}");
    answer("y");
    success<PairResult>(run({"--json", "pair", "--new"}));
    // Each line carries the one value just learned and null for the other. Both say paired false
    // because they are written before the confirmation succeeds, and the QR block is absent.
    EXPECT_EQ(console().out_text,
              R"({"ok":true,"command":"pair","result":{"uri":")" + std::string(kUri) +
                  R"(","sas":null,"paired":false}})"
                  "\n"
                  R"({"ok":true,"command":"pair","result":{"uri":null,"sas":"123456","paired":false}})"
                  "\n");
}

}  // namespace
}  // namespace ct::cli
