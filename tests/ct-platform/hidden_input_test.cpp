/*
 * Tests hidden entry at two levels: the key editor fed directly, and read_hidden_line in a child
 * on a pseudo-terminal. The child reports the entry through a separate descriptor, so the terminal
 * output can be checked for echoed keys. The terminal tests also compare the attributes from
 * before the entry with those left once the child has ended, whether it returned or was killed by
 * a signal. Except for the type-ahead test, they type only after the prompt has appeared.
 */
#include "ct-platform/hidden_input.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <string>

#include "ct-platform/hidden_line_editor.hpp"
#include "pty_child.hpp"
#include "support/process.hpp"

namespace ct::platform {
namespace {

using ct::test::PtyChild;

// Feeds the keys; the entry, or "(failed)" / "(more)".
std::string edit(std::string_view keys) {
    HiddenLineEditor editor;
    for (const char key : keys) {
        // Plain char may be signed; the cast turns a byte such as 0xC3 into 195 instead of a
        // negative number.
        switch (editor.feed(static_cast<unsigned char>(key))) {
            case HiddenLineEditor::Step::more:
                continue;
            case HiddenLineEditor::Step::failed:
                return "(failed)";
            case HiddenLineEditor::Step::done:
                return std::string(editor.entry().view());
        }
    }
    // The keys ran out before Enter or a failing key. No row expects this text, so it shows up as
    // a mismatch.
    return "(more)";
}

TEST(HiddenLineEditor, Keys) {
    struct Case {
        const char* name;
        // Some literals are split, as in "\x7f" "c", because a hex escape takes in every hex digit
        // after it. The first row goes ab, a, ac, empty, then xyz.
        std::string keys;
        std::string entry;
    } cases[] = {
        {"backspace and kill line", "ab\x7f" "c\x15xyz\r", "xyz"},
        {"line feed ends too", "pass\n", "pass"},
        {"backspace removes a whole character", "a\xC3\xA9\x7f\xE4\xB8\xAD\x08\xF0\x9F\x98\x80\x7f" "b\r", "ab"},
        {"backspace on empty", "\x7f\x08x\r", "x"},
        {"ctrl-w removes the last word and the blanks after it", "one two  \x17three\r", "one three"},
        {"ctrl-w twice", "one two\x17\x17z\r", "z"},
        {"ctrl-c on empty fails", "\x03", "(failed)"},
        {"ctrl-d on empty fails", "\x04", "(failed)"},
        {"ctrl-c and ctrl-d ignored otherwise", "a\x03\x04" "b\r", "ab"},
        {"ctrl-d after clearing fails", "abc\x15\x04", "(failed)"},
        {"other controls ignored", "a\x01\x02\x07\x0b\x0c\x1f" "b\r", "ab"},
        {"arrow keys add nothing", "a\x1b[A\x1b[D\x1bOB" "b\r", "ab"},
        {"sequences with parameters", "a\x1b[1;5C\x1b[3~" "b\r", "ab"},
        {"bracketed paste keeps the pasted text", "\x1b[200~pasted secret\x1b[201~\r", "pasted secret"},
        {"a lone escape then a key", "a\x1b" "b\r", "ab"},
        {"empty entry", "\r", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edit(c.keys), c.entry);
    }
}

TEST(HiddenLineEditor, TooLongEntryFailsAtEnter) {
    HiddenLineEditor editor;
    // The <= feeds one key more than the limit. That key still answers more but is not stored;
    // only Enter reports the failure, so a cut-off entry is not passed on as a whole one.
    for (std::size_t i = 0; i <= kHiddenLineLimit; ++i)
        ASSERT_EQ(editor.feed('a'), HiddenLineEditor::Step::more);
    EXPECT_EQ(editor.entry().size(), kHiddenLineLimit);
    EXPECT_EQ(editor.feed('\r'), HiddenLineEditor::Step::failed);
}

// The child reads one hidden line and reports "entry:<text>" or "none".
int read_and_report(int out) {
    // Both outcomes return 0, so the exit status only shows that the child ended normally, and the
    // report tells an entry from none.
    auto entry = read_hidden_line("Passphrase: ");
    ct::test::write_all(out, entry ? "entry:" + std::string(entry->view()) : "none");
    return 0;
}

TEST(HiddenInput, KeysOnARealTerminalAreNotEchoed) {
    struct Case {
        const char* name;
        std::string keys;
        std::string report;
    } cases[] = {
        {"editing", "ab\x7f" "c\x15xyz\r", "entry:xyz"},
        {"ctrl-d on an empty entry", "\x04", "none"},
        {"arrow keys", "s\x1b[A\x1b[B\x1b[C\x1b[De\r", "entry:se"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyChild child(read_and_report);
        const termios before = child.initial_attributes();
        // Keys typed before the prompt would be dropped, as the type-ahead test shows.
        ASSERT_TRUE(child.wait_for_output("Passphrase: ")) << child.output();
        child.type(c.keys);
        const auto ended = child.wait();
        EXPECT_TRUE(ct::test::exited_with(ended.status, 0));
        EXPECT_EQ(ended.report, c.report);
        EXPECT_EQ(child.output(), "Passphrase: \r\n");  // the prompt and the unechoed Enter only
        termios after{};
        // Asked through the parent's own slave descriptor after the child has ended, so this is
        // the state the child left behind.
        ASSERT_EQ(::tcgetattr(child.slave(), &after), 0);
        EXPECT_TRUE(ct::test::same_attributes(before, after));
    }
}

TEST(HiddenInput, TypeAheadDoesNotAnswerThePrompt) {
    PtyChild child([](int out) {
        ::sleep(1);  // the test types before the prompt is shown
        return read_and_report(out);
    });
    // Typed while the child still sleeps. If this input were kept, its Enter would complete the
    // entry and the report would be entry:early.
    child.type("early\r");
    ASSERT_TRUE(child.wait_for_output("Passphrase: "));
    child.type("late\r");
    const auto ended = child.wait();
    EXPECT_EQ(ended.report, "entry:late");
}

TEST(HiddenInput, AttributesAreRestoredWhenASignalEndsTheEntry) {
    for (const int signo : {SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signo);
        PtyChild child([](int out) {
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would dump one
            return read_and_report(out);
        });
        const termios before = child.initial_attributes();
        ASSERT_TRUE(child.wait_for_output("Passphrase: "));
        // No Enter follows, so the child is still reading when the signal arrives.
        child.type("half");
        // The entry mode is on now.
        termios during{};
        ASSERT_EQ(::tcgetattr(child.slave(), &during), 0);
        // Shows that echo really was off; without this check, attributes that were never changed
        // would pass the comparison at the end.
        EXPECT_EQ(during.c_lflag & ECHO, 0u);
        ::kill(child.pid(), signo);
        const auto ended = child.wait();
        // The child must die of the signal itself, not turn it into an exit code, and still have
        // put the attributes back.
        ASSERT_TRUE(WIFSIGNALED(ended.status));
        EXPECT_EQ(WTERMSIG(ended.status), signo);
        termios after{};
        ASSERT_EQ(::tcgetattr(child.slave(), &after), 0);
        EXPECT_TRUE(ct::test::same_attributes(before, after));
    }
}

TEST(HiddenInput, NoTerminalGivesNothing) {
    // The exit codes keep the outcomes apart: 10 for a failed setsid, 1 for an entry that should
    // not exist, 0 for none.
    const auto child = ct::test::run_in_child([](int) {
        if (::setsid() < 0)  // a new session has no controlling terminal
            return 10;
        return read_hidden_line("x: ") ? 1 : 0;
    });
    EXPECT_EQ(child.exit_code, 0);
}

}  // namespace
}  // namespace ct::platform
