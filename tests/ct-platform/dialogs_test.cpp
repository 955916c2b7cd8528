#include "ct-platform/dialogs.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ct-i18n/language.hpp"
#include "ct-platform/os/terminal.hpp"
#include "ct-platform/dialog_backend.hpp"
#include "ct-platform/os/dialog_user.hpp"
#include "ct-platform/os/yad.hpp"
#include "pty_child.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;
using ct::test::PtyChild;

// Runs in the child. The answer goes to out and not to the terminal, so the test can compare the
// screen text and the result separately. The language is fixed because the expected texts are
// English.
int report_confirmation(int out, std::string_view message, std::string_view label) {
    ct::i18n::set_language("en");
    ct::test::write_all(out, confirm_dialog(DialogPolicy::terminal_first, message, label) ? "yes" : "no");
    return 0;
}

// The prefix keeps an accepted secret apart from a refusal, even if the secret were the word none.
int report_secret(int out) {
    ct::i18n::set_language("en");
    auto secret = prompt_secret_dialog(DialogPolicy::terminal_first, "Recovery passphrase for the vault");
    ct::test::write_all(out, secret ? "secret:" + std::string(secret->view()) : "none");
    return 0;
}

TEST(ConfirmDialog, TerminalAnswers) {
    struct Case {
        std::string keys;
        // Only y or yes confirms, in either case and with blanks around it. An empty line takes
        // the default, yep shows that a matching first letter is not enough, and \x04 is Ctrl-D,
        // which ends the input without any line. All of these cancel.
        std::string report;
    } cases[] = {{"\r", "no"}, {"y\r", "yes"}, {" YES \r", "yes"}, {"n\r", "no"}, {"yep\r", "no"}, {"\x04", "no"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        PtyChild child([](int out) { return report_confirmation(out, "Delete api_key/github?", "Delete"); });
        // The keys are typed only after the prompt's end has appeared, so they answer this
        // question and the screen text before them is complete.
        ASSERT_TRUE(child.wait_for_output("(N, default): ")) << child.output();
        child.type(c.keys);
        EXPECT_EQ(child.wait().report, c.report);
        // The terminal turns each LF written to it into CR LF, hence the \r\n in the expected
        // text.
        EXPECT_NE(child.output().find("Corsanth\r\nDelete api_key/github?\r\nDelete (y) / Cancel (N, default): "),
                  std::string::npos)
            << child.output();
    }
}

TEST(ConfirmDialog, ControlSequencesInTheMessageAreShownEscaped) {
    PtyChild child([](int out) { return report_confirmation(out, "Import \x1b[2Jthis?\nsecond line", "Im\x1bport\n"); });
    ASSERT_TRUE(child.wait_for_output("(N, default): "));
    child.type("\r");
    EXPECT_EQ(child.wait().report, "no");
    EXPECT_NE(child.output().find("Import \\u001b[2Jthis?\r\nsecond line\r\nIm\\u001bport\\u000a (y)"), std::string::npos)
        << child.output();
    // No raw ESC may reach the terminal, or a message could clear the screen or rewrite the
    // question being asked.
    EXPECT_EQ(child.output().find('\x1b'), std::string::npos);
}

TEST(ConfirmDialog, NoAnswerInTimeIsCancel) {
    PtyChild child([](int out) {
        // Calls the terminal reader directly because confirm_dialog takes no limit of its own. The
        // real limit of 120 seconds is only compared as a constant below.
        const auto tty = os::open_controlling_terminal();
        const bool confirmed = os::read_confirmation(tty.get(), "Continue? ", std::chrono::milliseconds(300));
        ct::test::write_all(out, confirmed ? "yes" : "no");
        return 0;
    });
    ASSERT_TRUE(child.wait_for_output("Continue? "));
    child.type("y");  // typed but never sent with Enter
    EXPECT_EQ(child.wait().report, "no");
    EXPECT_EQ(kConfirmationLimit, std::chrono::seconds(120));
}

TEST(ConfirmDialog, GraphicalOnlyNeverUsesTheTerminal) {
    // The child has a working terminal but no display, so a dialog that fell back to the terminal
    // would show up in the output.
    PtyChild child([](int out) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        const bool confirmed = confirm_dialog(DialogPolicy::graphical_only, "Allow?", "Allow");
        const bool secret = prompt_secret_dialog(DialogPolicy::graphical_only, "Secret").has_value();
        ct::test::write_all(out, confirmed || secret ? "answered" : "none");
        return 0;
    });
    EXPECT_EQ(child.wait().report, "none");
    // An empty screen is the real proof: a dialog shown on the terminal and then cancelled would
    // also report none.
    EXPECT_EQ(child.output(), "");
}

// A secret has 1 to 1,024 UTF-16 units. The emoji cases show that neither bytes nor characters are
// counted: 512 emoji are 2,048 bytes and pass, while 512 emoji and one letter are only 513
// characters but 1,025 units and fail.
TEST(SecretDialog, LengthRules) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 code units
    std::string emojis;
    for (int i = 0; i < 512; ++i)
        emojis += emoji;
    struct Case {
        const char* name;
        std::string entry;
        bool accepted;
    } cases[] = {
        {"empty", "", false},
        {"1,024 units", std::string(1024, 'a'), true},
        {"1,025 units", std::string(1025, 'a'), false},
        {"512 emoji", emojis, true},
        {"512 emoji and one more unit", emojis + "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyChild child(report_secret);
        ASSERT_TRUE(child.wait_for_output("\r\n> ")) << child.output();
        child.type(c.entry + "\r");
        // An entry that is too long is refused as a whole. A shortened secret would be reported
        // with the prefix and fail here.
        EXPECT_EQ(child.wait().report, c.accepted ? "secret:" + c.entry : "none");
        EXPECT_NE(child.output().find("Corsanth · Save Secret / Recovery\r\nRecovery passphrase for the vault\r\n\r\n"
                                      "Enter a Corsanth secret or recovery passphrase. Do not enter your login "
                                      "password or Corsanth Hello PIN.\r\n> "),
                  std::string::npos)
            << child.output();
        // What is typed must not be echoed. The empty entry is left out because find would report
        // an empty string at position 0.
        if (!c.entry.empty()) {
            EXPECT_EQ(child.output().find(c.entry), std::string::npos);
        }
    }
}

// A stand-in for yad that records how it was run and answers from files beside it: the
// bytes of "out" on standard output, those of "err" on standard error and the exit status in
// "status" ("hang" waits to be killed, "crash" dies of a signal).
class YadProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only root can switch to the other user that run() asks for. A skip in SetUp also keeps
        // the test body from running.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run the dialog program as another user";
        // Each argument is written on a line of its own, so one that contains a line break covers
        // two lines in args. The exec before sleep replaces the shell, so killing the program's
        // process ends the sleep itself and leaves no child behind.
        ct::test::write_text(program(), R"sh(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$@" > "$dir/args"
id -u > "$dir/uid"
env > "$dir/env"
cat "$dir/out"
cat "$dir/err" >&2
status=$(cat "$dir/status")
case "$status" in
  hang) exec sleep 60 ;;
  crash) kill -SEGV $$ ;;
esac
exit "$status"
)sh",
                             0755);
        for (const char* name : {"args", "uid", "env"})
            ct::test::write_text(dir_.path() / name, "", 0666);
    }
    fs::path program() const { return dir_.path() / "yad"; }
    std::string file(const char* name) const {
        std::ifstream in(dir_.path() / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Writes all three files every time, so nothing of an earlier answer is left for the next run.
    void answer(const std::string& status, const std::string& out = "", const std::string& err = "") const {
        ct::test::write_text(dir_.path() / "status", status, 0644);
        ct::test::write_text(dir_.path() / "out", out, 0644);
        ct::test::write_text(dir_.path() / "err", err, 0644);
    }
    // Describes a user to switch to. The id must show up in the uid file, and the name and home in
    // the program's environment, in place of root's own.
    os::DialogProgram run() const {
        os::DialogUser user;
        user.drop = true;
        user.uid = user.gid = 65534;
        user.name = "ct-test-nobody";
        user.home = "/nonexistent";
        return os::DialogProgram{program(), user};
    }

    ct::test::TempDir dir_{"ct-yad", 0755};
};

TEST_F(YadProgram, ConfirmationRunsAsTheInvokingUserWithAnArgumentVector) {
    ::setenv("DISPLAY", ":7", 1);
    // A parent in the C locale: yad still gets a UTF-8 one, or it could not take a non-ASCII text.
    ::setenv("LANG", "C", 1);
    ::setenv("LC_ALL", "POSIX", 1);
    // 10 is the exit status given to the confirming button and 20 the one given to Cancel, as the
    // --button arguments below show.
    answer("10");
    const detail::Confirmation question{"Corsanth", "Delete <b>$(id)</b>?\nReally", "Delete", "Cancel",
                                        std::chrono::seconds(120)};
    EXPECT_TRUE(os::yad_confirmation(run(), question));
    // The text is escaped because yad reads it as markup, so <b> is shown and not applied. $(id)
    // arrives unchanged since no shell sees the arguments. The limit is not among them: the caller
    // keeps the time itself.
    EXPECT_EQ(file("args"),
              "--title=Corsanth\n--text=Delete &lt;b&gt;$(id)&lt;/b&gt;?\nReally\n--button=Cancel:20\n"
              "--button=Delete:10\n");
    EXPECT_EQ(file("uid"), "65534\n");
    const std::string env = file("env");
    EXPECT_NE(env.find("DISPLAY=:7\n"), std::string::npos);
    EXPECT_NE(env.find("HOME=/nonexistent\n"), std::string::npos);
    EXPECT_NE(env.find("USER=ct-test-nobody\n"), std::string::npos);
    EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos);
    EXPECT_EQ(env.find("CORSANTH"), std::string::npos);
    EXPECT_NE(env.find("LANG=C.UTF-8\n"), std::string::npos) << env;
    // LC_ALL overrides LANG, so setting a UTF-8 LANG would have no effect if the parent's LC_ALL
    // were still there.
    EXPECT_EQ(env.find("LC_ALL="), std::string::npos) << env;
    ::unsetenv("DISPLAY");
    ::unsetenv("LANG");
    ::unsetenv("LC_ALL");

    // Deny, Enter (Cancel is the default), Escape, yad's own failures, a crash: all false.
    for (const char* status : {"20", "0", "252", "1", "70", "crash"}) {
        SCOPED_TRACE(status);
        answer(status);
        EXPECT_FALSE(os::yad_confirmation(run(), question));
    }

    // Still open at the limit: killed, reaped and not confirmed.
    answer("hang");
    auto shortly = question;
    shortly.limit = std::chrono::milliseconds(300);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(os::yad_confirmation(run(), shortly));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
}

// yad_question keeps apart what yad_confirmation folds into false. Statuses 0, 20 and 252 are a
// person's no and log nothing, even if yad wrote a warning. Statuses 1 and 255 and a crash mean
// that no window could be shown, and each leaves a log line with the reason.
TEST_F(YadProgram, AQuestionTellsAWindowThatCouldNotBeShownFromTheOwnersNoAndLogsWhy) {
    const detail::Confirmation question{"Corsanth", "Unlock · now?", "Use Corsanth Hello", "Cancel",
                                        std::chrono::seconds(120)};
    struct Case {
        const char* status;
        const char* err;
        PromptAnswer answer;
        // The reason is the first line of standard error that is not empty, with control
        // characters escaped. Each expected end includes the LF, which shows that "second line" is
        // not part of the entry.
        const char* logged;  // the log line's end, or nullptr for none
    } cases[] = {
        {"10", "", PromptAnswer::chosen, nullptr},
        {"20", "", PromptAnswer::declined, nullptr},
        {"0", "", PromptAnswer::declined, nullptr},
        {"252", "(yad:1): Gtk-WARNING: theme\n", PromptAnswer::declined, nullptr},
        {"255", "\nUnable to parse command line: Invalid byte sequence in conversion input\nsecond line\n",
         PromptAnswer::unavailable,
         "yad exited with status 255: Unable to parse command line: Invalid byte sequence in conversion input\n"},
        {"1", "cannot open display: :7\u001b[2J\n", PromptAnswer::unavailable,
         "yad exited with status 1: cannot open display: :7\\u001b[2J\n"},
        {"crash", "", PromptAnswer::unavailable, "yad ended without an exit status (a crash)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        answer(c.status, "", c.err);
        // The child's standard error is joined to its report, so one output holds both the log
        // line and the answer.
        const auto child = ct::test::run_in_child([&](int out) {
            ::dup2(out, 2);
            const PromptAnswer got = os::yad_question(run(), question);
            ct::test::write_all(out, "answer " + std::to_string(static_cast<int>(got)) + "\n");
            return 0;
        });
        EXPECT_NE(child.output.find("answer " + std::to_string(static_cast<int>(c.answer)) + "\n"), std::string::npos)
            << child.output;
        const std::string prefix = "<4>corsanth: the owner dialog could not be shown: ";
        if (c.logged)
            EXPECT_NE(child.output.find(prefix + c.logged), std::string::npos) << child.output;
        else
            EXPECT_EQ(child.output.find(prefix), std::string::npos) << child.output;
    }

    // Still open at the limit: nobody answered.
    answer("hang");
    auto shortly = question;
    shortly.limit = std::chrono::milliseconds(300);
    // A limit that has passed is an answer of its own here, neither a no nor a window that failed.
    EXPECT_EQ(os::yad_question(run(), shortly), PromptAnswer::timed_out);
}

TEST_F(YadProgram, EntryIsTheProgramsOutput) {
    const detail::SecretPrompt prompt{"Corsanth · Save Secret / Recovery", "Passphrase", "OK", "Cancel"};
    // Enter gives status 0 and counts as OK for an entry, whereas in a confirmation the same
    // status means Cancel.
    for (const char* status : {"0", "10"}) {
        answer(status, "hunter2\n");
        auto entry = os::yad_entry(run(), prompt);
        ASSERT_TRUE(entry) << status;
        // The line break that yad prints after the entry is not part of the secret.
        EXPECT_EQ(entry->view(), "hunter2");
    }
    // With --always-print-result the text is printed whichever button was used, so the exit status
    // has to decide whether it counts.
    EXPECT_EQ(file("args"), "--entry\n--hide-text\n--title=Corsanth · Save Secret / Recovery\n--text=Passphrase\n"
                            "--always-print-result\n--button=Cancel:20\n--button=OK:10\n");
    EXPECT_EQ(file("uid"), "65534\n");
    for (const char* status : {"20", "252", "1", "crash"}) {
        // The text is present in these runs too, and must be dropped because of the status alone.
        answer(status, "hunter2\n");
        EXPECT_FALSE(os::yad_entry(run(), prompt)) << status;
    }
    // The status says OK, but 5,000 bytes are more than is taken as an entry. The result is none
    // and not a shortened secret.
    answer("0", std::string(5000, 'a'));
    EXPECT_FALSE(os::yad_entry(run(), prompt));
}

// yad prints the chosen entry and the reason, each followed by the separator, and then a line
// break. The status gives the button, the entry's text is looked up in choices to get its index,
// and the reason is what lies between the first separator and the last.
TEST_F(YadProgram, FormResults) {
    detail::FormView view;
    view.title = "Approve";
    view.summary = "Device asks";
    view.has_chooser = true;
    view.chooser_caption = "Scope";
    view.choices = {"Once — Allow once", "Session — Allow session", "Always — Allow always"};
    view.field_caption = "Reason";
    view.allow_label = "Allow once";
    view.deny_label = "Deny";
    view.limit = std::chrono::seconds(120);
    // The unit separator is a control character that is unlikely in a typed reason, but the cases
    // below also cover a reason that contains one.
    const std::string sep = "\x1f";
    std::string long_reason;
    for (int i = 0; i < 300; ++i)
        long_reason += "\xF0\x9F\x98\x80";  // 600 UTF-16 units
    // 300 emoji are 600 UTF-16 units. The first 256 fill 512 units and are kept whole; the cut
    // falls inside the next one, whose remaining half becomes U+FFFD, since a lone half cannot be
    // written in UTF-8.
    std::string cut_reason;
    for (int i = 0; i < 256; ++i)
        cut_reason += "\xF0\x9F\x98\x80";
    cut_reason += "\xEF\xBF\xBD";  // the half of the 257th character, replaced

    struct Case {
        const char* name;
        std::string status;
        std::string out;
        std::optional<detail::FormButton> button;  // none: could not be shown
        // The index into choices: -1 if the printed entry matches none of them, and 0 if nothing
        // was printed, as after Escape.
        int selected;
        std::string text;
    } cases[] = {
        {"allow", "10", "Session — Allow session" + sep + sep + "\n", detail::FormButton::allow, 1, ""},
        {"deny", "20", "Once — Allow once" + sep + "not now" + sep + "\n", detail::FormButton::deny, 0, "not now"},
        {"enter", "0", "Once — Allow once" + sep + "late" + sep + "\n", detail::FormButton::deny, 0, "late"},
        {"escape", "252", "", detail::FormButton::cancel, 0, ""},
        {"unknown entry", "10", "Forever" + sep + sep + "\n", detail::FormButton::allow, -1, ""},
        {"separators in the reason", "20", "Once — Allow once" + sep + "a" + sep + "b|c" + sep + "\n",
         detail::FormButton::deny, 0, "a" + sep + "b|c"},
        {"long reason", "20", "Once — Allow once" + sep + long_reason + sep + "\n", detail::FormButton::deny, 0,
         cut_reason},
        {"exit 1", "1", "", std::nullopt, 0, ""},
        {"exit 70", "70", "", std::nullopt, 0, ""},
        {"crash", "crash", "", std::nullopt, 0, ""},
        {"too much output", "10", std::string(64 * 1024 + 1, 'a'), std::nullopt, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.status, c.out);
        const auto result = os::yad_form(run(), view);
        // A status that yad uses for its own failures, a crash or more than 64 KiB of output gives
        // no result at all, so the caller can tell a broken dialog from a denied one. The last
        // case is one byte over, 65,537.
        ASSERT_EQ(result.has_value(), c.button.has_value());
        if (!result)
            continue;
        EXPECT_EQ(result->button, *c.button);
        // The window was closed by its user in all these cases. The flag is reserved for a limit
        // that ran out, which is checked at the end.
        EXPECT_FALSE(result->forced);
        EXPECT_EQ(result->selected, c.selected);
        EXPECT_EQ(result->text, c.text);
    }
    EXPECT_EQ(file("uid"), "65534\n");

    answer("hang");
    view.limit = std::chrono::milliseconds(300);
    // Running out of time still gives a result: cancel, like Escape, but with forced set so that
    // the two can be told apart.
    const auto forced = os::yad_form(run(), view);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->button, detail::FormButton::cancel);
    EXPECT_TRUE(forced->forced);
}

TEST(DialogUser, RootRunsDialogsAsTheInvokingUserOnly) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd* nobody = ::getpwuid(65534);
    // The name is copied because getpwuid returns a pointer to storage that later lookups may
    // overwrite. It stays empty on a system without user 65534, and the step that needs it is then
    // left out.
    const std::string nobody_name = nobody ? nobody->pw_name : "";
    // Each step returns its own exit code, 1 to 4, so a failure names the step. Root with
    // SUDO_USER=root gets no dialog user; root with another invoking user gets that user, with
    // drop set.
    const auto child = ct::test::run_in_child([&](int out) {
        ::setenv("SUDO_USER", "root", 1);
        if (os::graphical_dialog_user())
            return 1;
        if (!nobody_name.empty()) {
            ::setenv("SUDO_USER", nobody_name.c_str(), 1);
            const auto user = os::graphical_dialog_user();
            if (!user || !user->drop || user->uid != 65534)
                return 2;
        }
        // This comes last because the child cannot become root again. From here on it is an
        // ordinary user, who is its own dialog user and has nothing to drop.
        if (!ct::test::drop_to(65534, 65534))
            return 3;
        const auto self = os::graphical_dialog_user();
        ct::test::write_all(out, "ok");
        return self && !self->drop && self->uid == 65534 ? 0 : 4;
    });
    EXPECT_EQ(child.exit_code, 0);
}

#if CT_TEST_HOOKS
TEST(ScriptedDialog, AnswersFromTheRootsScript) {
    if (auto reason = ct::test::staging_unavailable_reason())
        GTEST_SKIP() << *reason;
    ct::test::StagedRoot root;
    const fs::path script = root.path() / "opt/corsanth/test-dialog-script";
    // Each dialog takes the next line. The last one, secret without a value, stands for a
    // cancelled prompt.
    root.write_file(script, "confirm yes\nconfirm no\nsecret hunter2\nsecret\n", 0644);
    root.use_as_corsanth_root();
    const auto child = ct::test::run_in_child([&](int out) {
        std::string report;
        report += confirm_dialog(DialogPolicy::graphical_only, "One?", "Yes") ? "y" : "n";
        report += confirm_dialog(DialogPolicy::graphical_only, "Two?", "Yes") ? "y" : "n";
        auto secret = prompt_secret_dialog(DialogPolicy::graphical_only, "Three");
        report += secret ? std::string(secret->view()) : "-";
        report += prompt_secret_dialog(DialogPolicy::graphical_only, "Four") ? "+" : "-";
        report += confirm_dialog(DialogPolicy::graphical_only, "Past the end?", "Yes") ? "y" : "n";
        ct::test::write_all(out, report);
        return 0;
    });
    // In order: y, n, the secret hunter2, - for the line without a value, and n for the dialog
    // after the script's end, which counts as not confirmed.
    EXPECT_EQ(child.output, "ynhunter2-n");

    // A script that others could have written is not used.
    ::chmod(script.c_str(), 0666);
    // The display variables are removed as well, so that with the script ignored there is no real
    // window to fall back on and the question ends as not confirmed.
    const auto ignored = ct::test::run_in_child([&](int out) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ct::test::write_all(out, confirm_dialog(DialogPolicy::graphical_only, "One?", "Yes") ? "y" : "n");
        return 0;
    });
    EXPECT_EQ(ignored.output, "n");
}

TEST(ScriptedDialog, PrePromptAndTranscript) {
    if (auto reason = ct::test::staging_unavailable_reason())
        GTEST_SKIP() << *reason;
    ct::test::StagedRoot root;
    // The fifth line is not a prompt line. It is there for the call that asks for a prompt and
    // finds something else.
    root.write_file(root.path() / "opt/corsanth/test-dialog-script",
                    "prompt first\nprompt cancel\nprompt timeout\nprompt fail\nconfirm yes\nsecret hunter2\n", 0644);
    ASSERT_EQ(::mkdir((root.path() / "test-dialogs").c_str(), 0700), 0);
    root.use_as_corsanth_root();
    const auto child = ct::test::run_in_child([&](int out) {
        ct::i18n::set_language("en");
        // Taken once, so that all deadlines below are counted from the same moment. The first call
        // uses it as its deadline, which has then already passed.
        const auto now = std::chrono::steady_clock::now();
        std::string report;
        // y: chosen, n: declined, t: timed out, u: no window could be shown.
        const auto letter = [](PromptAnswer answer) {
            switch (answer) {
                case PromptAnswer::chosen: return "y";
                case PromptAnswer::declined: return "n";
                case PromptAnswer::timed_out: return "t";
                case PromptAnswer::unavailable: return "u";
            }
            return "?";
        };
        // No time left: nothing is shown, the script's line stays for the next dialog, and
        // the question counts as unanswered in time.
        report += letter(show_hello_prompt("Unlock?", "Continue", now));
        report += letter(show_hello_prompt("Unlock <b>vault</b>?", "Continue", now + std::chrono::seconds(10)));
        for (int i = 0; i < 3; ++i)
            report += letter(show_hello_prompt("Again?", "Continue", now + std::chrono::seconds(100)));
        // The next line is confirm yes, which does not fit a prompt. That counts as no window
        // shown, and the yes is not taken as consent.
        report += letter(show_hello_prompt("Not a prompt line", "Continue", now + std::chrono::seconds(100)));
        auto secret = prompt_secret_dialog(DialogPolicy::graphical_only, "Passphrase");
        report += secret ? std::string(secret->view()) : "-";
        ct::test::write_all(out, report);
        return 0;
    });
    // Traced: t for the call without time, y, n, t and u for the four prompt lines, u for the line
    // of the wrong kind, then hunter2. That the secret is still found shows that the unfitting
    // line does not block the ones after it.
    EXPECT_EQ(child.output, "tyntuuhunter2");
    std::ifstream in(root.path() / "test-dialogs/transcript");
    std::stringstream transcript;
    transcript << in.rdbuf();
    // The first call left no line, as nothing was shown. Ten seconds remaining are used as they
    // are, while 100 are cut to a limit of 30. The secret appears only as a placeholder, and line
    // breaks in a text are escaped so that each dialog stays on one line.
    EXPECT_EQ(transcript.str(),
              "corsanth-test-dialog: prompt: Corsanth | Unlock <b>vault</b>? | Continue | Cancel | limit 10s | first\n"
              "corsanth-test-dialog: prompt: Corsanth | Again? | Continue | Cancel | limit 30s | cancel\n"
              "corsanth-test-dialog: prompt: Corsanth | Again? | Continue | Cancel | limit 30s | timeout\n"
              "corsanth-test-dialog: prompt: Corsanth | Again? | Continue | Cancel | limit 30s | fail\n"
              "corsanth-test-dialog: prompt: Corsanth | Not a prompt line | Continue | Cancel | limit 30s | "
              "unavailable\n"
              "corsanth-test-dialog: secret: Corsanth · Save Secret / Recovery | Passphrase\\u000a\\u000aEnter a "
              "Corsanth secret or recovery passphrase. Do not enter your login password or Corsanth Hello PIN. | OK "
              "| Cancel | <secret>\n");

    // A transcript folder that others could write to is not used.
    ::chmod((root.path() / "test-dialogs").c_str(), 0777);
    ::unlink((root.path() / "test-dialogs/transcript").c_str());
    // The old transcript has been removed, so a file found afterwards could only come from this
    // child. Its exit code does not matter here.
    ct::test::run_in_child([&](int) { return confirm_dialog(DialogPolicy::graphical_only, "x", "Yes") ? 0 : 1; });
    EXPECT_FALSE(fs::exists(root.path() / "test-dialogs/transcript"));
}

// A wait-for step holds the next answer back until its file exists: the child says whether
// the file was there when its dialog was answered, and the test makes it only once the
// transcript shows the script waiting.
TEST(ScriptedDialog, AWaitForStepHoldsTheNextAnswerUntilItsFileExists) {
    if (auto reason = ct::test::staging_unavailable_reason())
        GTEST_SKIP() << *reason;
    ct::test::StagedRoot root;
    const fs::path flag = root.path() / "answer-now";
    root.write_file(root.path() / "opt/corsanth/test-dialog-script",
                    "wait-for " + flag.string() + "\nconfirm yes\nconfirm no\n", 0644);
    ASSERT_EQ(::mkdir((root.path() / "test-dialogs").c_str(), 0700), 0);
    root.use_as_corsanth_root();
    const fs::path transcript = root.path() / "test-dialogs/transcript";
    // Gives an empty string while the transcript does not exist yet, so the polling below can
    // begin before the child has written anything.
    const auto read_transcript = [&] {
        std::ifstream in(transcript);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // Needs a thread of its own, because run_in_child returns only when the child has ended and
    // the child waits for this file.
    std::thread maker([&] {
        const bool waiting = ct::test::eventually(
            [&] { return read_transcript().find("wait-for: " + flag.string() + "\n") != std::string::npos; },
            std::chrono::seconds(30));
        // The file is made even if the wait was never seen. The child can then go on, and the test
        // fails with the transcript instead of hanging.
        ct::test::write_text(flag, "", 0644);
        EXPECT_TRUE(waiting) << read_transcript();
    });
    const auto child = ct::test::run_in_child([&](int out) {
        std::string report;
        report += confirm_dialog(DialogPolicy::graphical_only, "One?", "Yes") ? "y" : "n";
        // Looks right after the first answer: a minus would mean that the answer came before the
        // file was there.
        report += fs::exists(flag) ? "+" : "-";
        report += confirm_dialog(DialogPolicy::graphical_only, "Two?", "Yes") ? "y" : "n";
        ct::test::write_all(out, report);
        return 0;
    });
    // The thread uses the test's local variables and checks its own expectation, so it has to end
    // before they go away and before the transcript is compared.
    maker.join();
    EXPECT_EQ(child.output, "y+n");
    // The wait is recorded when it begins, which is what the thread looks for. It uses up no
    // dialog: the two questions still get the two confirm lines.
    EXPECT_EQ(read_transcript(),
              "corsanth-test-dialog: wait-for: " + flag.string() + "\n"
              "corsanth-test-dialog: confirm: Corsanth | One? | Yes | Cancel | limit 120s | yes\n"
              "corsanth-test-dialog: confirm: Corsanth | Two? | Yes | Cancel | limit 120s | no\n");
}
#endif

}  // namespace
}  // namespace ct::platform
