#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "ct-i18n/language.hpp"
#include "ct-platform/dialogs.hpp"
#include "ct-platform/os/utf8_locale.hpp"
#include "scripted_dialogs.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `tries` is how many wrong entries end this prompt, `left` the number the message counts down
// from: with 2 and 4, the first wrong entry shows "3 tries left" and the second ends in refused.
// The purpose holds quotes and an escape character so that the escaping shows in the expected
// texts. The deadline is a fixed point in time, so it already runs while the child process is
// being started.
PinRequest request(PinEntryMode mode, int tries, int left, std::chrono::milliseconds within = 20s) {
    PinRequest r;
    r.mode = mode;
    r.purpose = "Unlock the vault for \"ci\"\x1b[2J";
    r.tries = tries;
    r.left = left;
    r.deadline = std::chrono::steady_clock::now() + within;
    return r;
}

// Runs the prompt; reports the outcome, the wrong entries and every entry the check saw.
// The check accepts only `good`.
std::string run_prompt(const PinRequest& r, const std::string& good) {
    // Filled before the verdict, so accepted and wrong entries both appear. An entry rejected for
    // its length or repetition is missing here because the check is not called for it.
    std::string seen;
    const auto result = prompt_pin(r, [&](const ct::base::SecretBuffer& pin) {
        seen += "[" + std::string(pin.view()) + "]";
        return pin.view() == good ? PinVerdict::ok : PinVerdict::wrong;
    });
    // Indexed by the numeric value of the outcome, so the order must follow the enumerators, and a
    // new enumerator needs a name here. The space after the count stays even when nothing was
    // seen, hence expected texts such as "timed_out 0 ".
    const char* names[] = {"accepted", "refused", "timed_out", "unavailable"};
    return std::string(names[static_cast<int>(result.outcome)]) + " " + std::to_string(result.wrong_entries) + " " +
           seen;
}

// The PIN prompt over the scripted backend, report and transcript checked.
class PinPrompt : public ct::test::ScriptedDialogs {};

// Each of the six prompts plays the next script line. A line that runs out of entries ends in
// timed_out, while `cancel` after `pin` makes it end in refused once its entries are played: "pin
// cancel aaaaaa" gives "refused 1", the last line "pin aaaaaa" gives "timed_out 1".
TEST_F(PinPrompt, ScriptedVerifyAndEnrol) {
    script("pin aaaaaa bbbbbb\npin cancel aaaaaa\npin aaaaaa 123456\npin\n"
           "pin 12345 12345 abcdef abcdeg abcdef abcdef\npin aaaaaa\n");
    const std::string out = in_child([] {
        ct::i18n::set_language("en");
        std::string lines;
        lines += run_prompt(request(PinEntryMode::verify, 2, 4), "123456") + "\n";
        lines += run_prompt(request(PinEntryMode::verify, 2, 4), "123456") + "\n";
        lines += run_prompt(request(PinEntryMode::verify, 3, 3), "123456") + "\n";
        lines += run_prompt(request(PinEntryMode::verify, 2, 4), "123456") + "\n";
        // Enrolment mistakes do not use up tries: with a single try allowed, a too short pair and
        // a mismatched pair still lead to "accepted 0".
        lines += run_prompt(request(PinEntryMode::enrol, 1, 1), "abcdef") + "\n";
        // Only the texts a user reads change with the language; the transcript's own words, such
        // as "entries:" and "timed out", stay English.
        ct::i18n::set_language("zh");
        lines += run_prompt(request(PinEntryMode::verify, 2, 4), "123456") + "\n";
        return lines;
    });
    EXPECT_EQ(out,
              "refused 2 [aaaaaa][bbbbbb]\n"
              "refused 1 [aaaaaa]\n"
              "accepted 1 [aaaaaa][123456]\n"
              "timed_out 0 \n"
              "accepted 0 [abcdef]\n"
              "timed_out 1 [aaaaaa]\n");
    // The empty field between the bars is the note, which has text only for enrolment.
    const std::string verify = "corsanth-test-dialog: pin: Corsanth Hello | verify | Unlock the vault for "
                               "\"ci\"\\u001b[2J | Enter your Corsanth Hello PIN |  | OK | Cancel | entries: ";
    // A message is listed only when the window stays open for another try, so two wrong entries
    // with two tries give one message. The six enrolment entries are three pairs: 12345 twice (too
    // short), abcdef with abcdeg (no match), abcdef twice (accepted).
    const std::string expected =
        verify + "<secret> <secret> | messages: Incorrect PIN (3 tries left) | refused\n" + verify +
        "<secret> | messages: Incorrect PIN (3 tries left) | refused\n" + verify +
        "<secret> <secret> | messages: Incorrect PIN (2 tries left) | accepted\n" + verify +
        " | messages:  | timed out\n"
        "corsanth-test-dialog: pin: Corsanth Hello | enrol | Unlock the vault for \"ci\"\\u001b[2J | Choose a "
        "Corsanth Hello PIN (at least 6 characters); Enter the PIN again | This PIN is only for Corsanth on this "
        "computer; do not use your login password. | OK | Cancel | entries: <secret> <secret> <secret> <secret> "
        "<secret> <secret> | messages: The PIN must have 6 to 128 characters; The two PINs do not match; please try "
        "again | accepted\n"
        "corsanth-test-dialog: pin: Corsanth Hello | verify | Unlock the vault for \"ci\"\\u001b[2J | 输入 Corsanth "
        "Hello PIN |  | 确定 | 取消 | entries: <secret> | messages: PIN 不正确（还可再试 3 次） | timed out\n";
    EXPECT_EQ(transcript(), expected);
    // Entries may appear only as <secret>; this still holds the rule if the expected text above is
    // ever changed.
    for (const char* pin : {"aaaaaa", "bbbbbb", "123456", "abcdef", "12345"})
        EXPECT_EQ(transcript().find(pin), std::string::npos) << pin;
}

TEST_F(PinPrompt, OtherKindsAndTheEndOfTheScriptCannotShow) {
    // The only line is for another kind of dialog, so neither prompt can be shown: the check is
    // not called and the wrong count stays 0.
    script("confirm yes\n");
    const std::string out = in_child([] {
        return run_prompt(request(PinEntryMode::verify, 2, 4), "x") + "|" +
               run_prompt(request(PinEntryMode::verify, 2, 4), "x");
    });
    EXPECT_EQ(out, "unavailable 0 |unavailable 0 ");
}

// A stand-in for ct-pin-prompt, installed in a staged root: it records the window line, its
// environment and the agent's answers, and plays the actions of a file: "entry X" and
// "repeat X" send records, "cancel" a cancel record, "answer" reads one answer line, "hang"
// waits to be killed.
class PinPromptStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = ct::test::staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        // Created after the skip check, so nothing is staged where staging cannot work.
        root_.emplace();
        // Pasted unquoted into the script's `dir=` line, so the path must be a single shell word.
        const std::string dir = files_.path().string();
        // Standard input carries the window line and then the answers, so the actions are read
        // from descriptor 3. A record is a kind byte, a two-byte length with the high byte first,
        // and the entry: "entry aaaaaa" sends P, 0, 6 and six letters. The high byte is fixed at
        // 0, which limits an entry to 255 bytes. A cancel record has length 0.
        root_->write_file(root_->program("ct-pin-prompt"), R"sh(#!/bin/sh
dir=)sh" + dir + R"sh(
echo $$ > "$dir/pid"
IFS= read -r window
printf '%s\n' "$window" > "$dir/window"
/usr/bin/env > "$dir/env"
while IFS= read -r action <&3; do
  case "$action" in
    entry\ *) v=${action#entry }; printf "P\\000\\$(printf %03o ${#v})%s" "$v" ;;
    repeat\ *) v=${action#repeat }; printf "R\\000\\$(printf %03o ${#v})%s" "$v" ;;
    cancel) printf 'C\000\000' ;;
    answer) IFS= read -r line; printf '%s\n' "$line" >> "$dir/answers" ;;
    hang) exec /bin/sleep 60 ;;
  esac
done 3< "$dir/actions"
)sh",
                          0755);
        root_->use_as_corsanth_root();
    }

    // A file that was never written reads as an empty string, which is how the tests see that the
    // script did not start.
    std::string file(const char* name) const {
        std::ifstream in(files_.path() / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Plays `actions` as uid 65534 with a display set; gives run_prompt's report.
    std::string play(const std::string& actions, const PinRequest& r, const std::string& good) const {
        // The script appends to `answers` but overwrites its other files, so a test that plays
        // twice has to delete `answers` in between.
        ct::test::write_text(files_.path() / "actions", actions, 0644);
        const auto child = ct::test::run_in_child([&](int out) {
            ::setenv("DISPLAY", ":99", 1);
            ::unsetenv("WAYLAND_DISPLAY");
            if (!ct::test::drop_to(65534, 65534))
                return 1;
            ct::i18n::set_language("en");
            ct::test::write_all(out, run_prompt(r, good));
            return 0;
        });
        // EXPECT rather than ASSERT, because ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_EQ(child.exit_code, 0);
        return child.output;
    }

    // Mode 0777 lets the script, running as uid 65534, create its files here.
    ct::test::TempDir files_{"ct-pin", 0777};
    std::optional<ct::test::StagedRoot> root_;
};

TEST_F(PinPromptStandIn, PinPromptSpeaksTheProtocol) {
    // Verify: a wrong entry keeps the window with the tries left; the second ends it.
    EXPECT_EQ(play("entry aaaaaa\nanswer\nentry bbbbbb\nanswer\n", request(PinEntryMode::verify, 2, 4), "123456"),
              "refused 2 [aaaaaa][bbbbbb]");
    // The last answer is "done" however the prompt ends: refused here, cancelled and accepted
    // further down.
    EXPECT_EQ(file("answers"), "{\"answer\":\"wrong\",\"message\":\"Incorrect PIN (3 tries left)\"}\n"
                               "{\"answer\":\"done\"}\n");
    EXPECT_EQ(file("window"),
              "{\"cancel\":\"Cancel\",\"first\":\"Enter your Corsanth Hello PIN\",\"mode\":\"verify\",\"note\":\"\","
              "\"ok\":\"OK\",\"purpose\":\"Unlock the vault for \\\"ci\\\"\\\\u001b[2J\",\"second\":\"\","
              "\"title\":\"Corsanth Hello\"}\n");
    const std::string env = file("env");
    for (const char* line : {"DISPLAY=:99\n", "GTK_IM_MODULE=gtk-im-context-simple\n", "NO_AT_BRIDGE=1\n",
                             "GTK_THEME=Adwaita\n", "GSETTINGS_BACKEND=memory\n"})
        EXPECT_NE(env.find(line), std::string::npos) << line << env;
    // The leading newline ties each name to the start of a line. PATH itself may be set, just not
    // to a value beginning with /usr/local.
    for (const char* name : {"HOME=", "PATH=/usr/local", "USER="})
        EXPECT_EQ(env.find(std::string("\n") + name), std::string::npos) << name << env;
    // A UTF-8 locale, whatever this process runs in: the window's texts are not all ASCII.
    const auto lang = env.find("\nLANG=");
    ASSERT_NE(lang, std::string::npos) << env;
    // `lang` is the newline before LANG=, and "\nLANG=" is 6 characters long. With `lang` at 10
    // and the value C.UTF-8, the value starts at 16, the next newline is at 23, and 23 - 10 - 6
    // gives its length, 7.
    EXPECT_TRUE(os::is_utf8_locale(env.substr(lang + 6, env.find('\n', lang + 1) - lang - 6))) << env;

    // Cancel after one wrong entry: refused, the wrong entry counted.
    ::unlink((files_.path() / "answers").c_str());
    EXPECT_EQ(play("entry aaaaaa\nanswer\ncancel\nanswer\n", request(PinEntryMode::verify, 3, 5), "123456"),
              "refused 1 [aaaaaa]");
    EXPECT_EQ(file("answers"), "{\"answer\":\"wrong\",\"message\":\"Incorrect PIN (4 tries left)\"}\n"
                               "{\"answer\":\"done\"}\n");

    // Enrolment: the length and the repetition are checked before the check sees anything.
    ::unlink((files_.path() / "answers").c_str());
    // An enrolment attempt is an entry record followed by a repeat record, and gets one answer for
    // the pair.
    EXPECT_EQ(play("entry 12345\nrepeat 12345\nanswer\nentry abcdef\nrepeat abcdeg\nanswer\nentry abcdef\n"
                   "repeat abcdef\nanswer\n",
                   request(PinEntryMode::enrol, 1, 1), "abcdef"),
              "accepted 0 [abcdef]");
    EXPECT_EQ(file("answers"),
              "{\"answer\":\"wrong\",\"message\":\"The PIN must have 6 to 128 characters\"}\n"
              "{\"answer\":\"wrong\",\"message\":\"The two PINs do not match; please try again\"}\n"
              "{\"answer\":\"done\"}\n");
    EXPECT_NE(file("window").find("\"mode\":\"enrol\""), std::string::npos);
}

TEST_F(PinPromptStandIn, DeadlineKillsThePrompt) {
    // The wrong entry made before the deadline still counts in the report.
    EXPECT_EQ(play("entry aaaaaa\nanswer\nhang\n", request(PinEntryMode::verify, 3, 3, 1500ms), "x"),
              "timed_out 1 [aaaaaa]");
    // `hang` replaces the shell through exec, so the recorded pid is also that of the sleeping
    // process. Signal 0 only asks whether the process exists; ESRCH means it is gone and reaped,
    // as a zombie would still be found.
    const pid_t pid = std::stoi(file("pid"));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(PinPromptStandIn, NothingStartsWithoutADisplayOrTheInstalledFileRule) {
    const auto child = ct::test::run_in_child([&](int out) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        if (!ct::test::drop_to(65534, 65534))
            return 1;
        ct::test::write_all(out, std::string(can_show(DialogKind::pin) ? "shown " : "none ") +
                                     (can_show(DialogKind::graphical) ? "shown " : "none ") +
                                     run_prompt(request(PinEntryMode::verify, 2, 4), "x"));
        return 0;
    });
    EXPECT_EQ(child.output, "none none unavailable 0 ");
    EXPECT_EQ(file("pid"), "");

    // A prompt program that others could have replaced is never started.
    ::chmod(root_->program("ct-pin-prompt").c_str(), 0777);
    // Gives the script an entry to play, so that a start would show up in the report as well as in
    // the pid file.
    ct::test::write_text(files_.path() / "actions", "entry aaaaaa\nanswer\n", 0644);
    // A display is set this time, which leaves the program's mode 0777 as the reason for the
    // refusal.
    const auto untrusted = ct::test::run_in_child([&](int out) {
        ::setenv("DISPLAY", ":99", 1);
        if (!ct::test::drop_to(65534, 65534))
            return 1;
        ct::test::write_all(out, std::string(can_show(DialogKind::pin) ? "shown " : "none ") +
                                     run_prompt(request(PinEntryMode::verify, 2, 4), "x"));
        return 0;
    });
    EXPECT_EQ(untrusted.output, "none unavailable 0 ");
    EXPECT_EQ(file("pid"), "");
}

}  // namespace
}  // namespace ct::platform
