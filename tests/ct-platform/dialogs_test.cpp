#include "ct-platform/dialogs.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ct-i18n/language.hpp"
#include "ct-platform/os/terminal.hpp"
#include "ct-platform/os/zenity.hpp"
#include "pty_child.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;
using ct::test::PtyChild;

int report_confirmation(int out, std::string_view message, std::string_view label) {
    ct::i18n::set_language("en");
    ct::test::write_all(out, confirm_dialog(DialogPolicy::terminal_first, message, label) ? "yes" : "no");
    return 0;
}

int report_secret(int out) {
    ct::i18n::set_language("en");
    auto secret = prompt_secret_dialog(DialogPolicy::terminal_first, "Recovery passphrase for the vault");
    ct::test::write_all(out, secret ? "secret:" + std::string(secret->view()) : "none");
    return 0;
}

TEST(ConfirmDialog, TerminalAnswers) {
    struct Case {
        std::string keys;
        std::string report;
    } cases[] = {{"\r", "no"}, {"y\r", "yes"}, {" YES \r", "yes"}, {"n\r", "no"}, {"yep\r", "no"}, {"\x04", "no"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        PtyChild child([](int out) { return report_confirmation(out, "Delete api_key/github?", "Delete"); });
        ASSERT_TRUE(child.wait_for_output("(N, default): ")) << child.output();
        child.type(c.keys);
        EXPECT_EQ(child.wait().report, c.report);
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
    EXPECT_EQ(child.output().find('\x1b'), std::string::npos);
}

TEST(ConfirmDialog, NoAnswerInTimeIsCancel) {
    PtyChild child([](int out) {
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
    PtyChild child([](int out) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        const bool confirmed = confirm_dialog(DialogPolicy::graphical_only, "Allow?", "Allow");
        const bool secret = prompt_secret_dialog(DialogPolicy::graphical_only, "Secret").has_value();
        ct::test::write_all(out, confirmed || secret ? "answered" : "none");
        return 0;
    });
    EXPECT_EQ(child.wait().report, "none");
    EXPECT_EQ(child.output(), "");
}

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
        EXPECT_EQ(child.wait().report, c.accepted ? "secret:" + c.entry : "none");
        EXPECT_NE(child.output().find("Corsanth · Save Secret / Recovery\r\nRecovery passphrase for the vault\r\n\r\n"
                                      "Enter a Corsanth secret or recovery passphrase. Do not enter your Windows login "
                                      "password or Hello PIN.\r\n> "),
                  std::string::npos)
            << child.output();
        if (!c.entry.empty()) {
            EXPECT_EQ(child.output().find(c.entry), std::string::npos);
        }
    }
}

// A stand-in for zenity that records how it was run and answers from files beside it.
class FakeZenity : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run the dialog program as another user";
        ct::test::write_text(program(), R"sh(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$@" > "$dir/args"
id -u > "$dir/uid"
env > "$dir/env"
if [ "$1" = --entry ]; then cat "$dir/entry"; fi
exit "$(cat "$dir/status")"
)sh",
                             0755);
        for (const char* name : {"args", "uid", "env"})
            ct::test::write_text(dir_.path() / name, "", 0666);
    }
    fs::path program() const { return dir_.path() / "zenity"; }
    std::string file(const char* name) const {
        std::ifstream in(dir_.path() / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void answer(const std::string& status, const std::string& entry = "") const {
        ct::test::write_text(dir_.path() / "status", status, 0644);
        ct::test::write_text(dir_.path() / "entry", entry, 0644);
    }
    os::ZenityRun run() const {
        os::DialogUser user;
        user.drop = true;
        user.uid = user.gid = 65534;
        user.name = "ct-test-nobody";
        user.home = "/nonexistent";
        return os::ZenityRun{program(), user};
    }

    ct::test::TempDir dir_{"ct-zen", 0755};
};

TEST_F(FakeZenity, QuestionRunsAsTheInvokingUserWithAnArgumentVector) {
    ::setenv("DISPLAY", ":7", 1);
    answer("0");
    EXPECT_TRUE(os::zenity_question(run(), "Corsanth", "Delete <b>$(id)</b>?\nReally", "Delete", "Cancel",
                                    std::chrono::seconds(120)));
    EXPECT_EQ(file("args"),
              "--question\n--default-cancel\n--timeout=120\n--ok-label=Delete\n--cancel-label=Cancel\n--no-markup\n"
              "--title=Corsanth\n--text=Delete <b>$(id)</b>?\nReally\n");
    EXPECT_EQ(file("uid"), "65534\n");
    const std::string env = file("env");
    EXPECT_NE(env.find("DISPLAY=:7\n"), std::string::npos);
    EXPECT_NE(env.find("HOME=/nonexistent\n"), std::string::npos);
    EXPECT_NE(env.find("USER=ct-test-nobody\n"), std::string::npos);
    EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos);
    EXPECT_EQ(env.find("CORSANTH"), std::string::npos);
    for (const char* status : {"1", "5", "255"}) {
        answer(status);
        EXPECT_FALSE(os::zenity_question(run(), "Corsanth", "x", "OK", "Cancel", std::chrono::seconds(120)));
    }
    ::unsetenv("DISPLAY");
}

TEST_F(FakeZenity, EntryIsTheProgramsOutput) {
    answer("0", "hunter2\n");
    auto entry = os::zenity_entry(run(), "Corsanth · Save Secret / Recovery", "Passphrase", 4096);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->view(), "hunter2");
    EXPECT_EQ(file("args"), "--entry\n--hide-text\n--no-markup\n--title=Corsanth · Save Secret / Recovery\n"
                            "--text=Passphrase\n");
    answer("1", "hunter2\n");
    EXPECT_FALSE(os::zenity_entry(run(), "t", "x", 4096));
    answer("0", std::string(5000, 'a'));
    EXPECT_FALSE(os::zenity_entry(run(), "t", "x", 4096));
}

TEST(DialogUser, RootRunsDialogsAsTheInvokingUserOnly) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd* nobody = ::getpwuid(65534);
    const std::string nobody_name = nobody ? nobody->pw_name : "";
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
    EXPECT_EQ(child.output, "ynhunter2-n");

    // A script that others could have written is not used.
    ::chmod(script.c_str(), 0666);
    const auto ignored = ct::test::run_in_child([&](int out) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ct::test::write_all(out, confirm_dialog(DialogPolicy::graphical_only, "One?", "Yes") ? "y" : "n");
        return 0;
    });
    EXPECT_EQ(ignored.output, "n");
}
#endif

}  // namespace
}  // namespace ct::platform
