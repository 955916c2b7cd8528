// The waiting message of the dialog layer: yad (a recording stand-in) taken down by the close
// flag or the limit, and the scripted kind `message` of test builds.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "ct-i18n/language.hpp"
#include "ct-platform/dialogs.hpp"
#include "ct-platform/os/yad.hpp"
#include "scripted_dialogs.hpp"
#include "support/openssl_cli.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MessageDialog : public ct::test::ScriptedDialogs {
  protected:
    // A yad stand-in that records its arguments and pid, then exits with `status` or ("hang")
    // stays until it is killed.
    os::DialogProgram yad(const std::string& status) const {
        const fs::path program = dir_.path() / "yad";
        const std::string d = dir_.path().string();
        ct::test::write_text(program,
                             "#!/bin/sh\necho $$ > '" + d + "/pid'\nprintf '%s\\n' \"$@\" > '" + d + "/args'\n" +
                                 (status == "hang" ? std::string("exec sleep 600\n") : "exit " + status + "\n"),
                             0755);
        os::DialogUser self;
        self.drop = false;
        return os::DialogProgram{program, self};
    }
    pid_t shown_pid() const {
        EXPECT_TRUE(ct::test::eventually([&] { return !ct::test::read_text(dir_.path() / "args").empty(); }));
        return std::stoi(ct::test::read_text(dir_.path() / "pid"));
    }
    void forget() const {
        fs::remove(dir_.path() / "args");
        fs::remove(dir_.path() / "pid");
    }

    ct::test::TempDir dir_{"ct-message", 0755};
};

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

detail::Confirmation waiting(std::chrono::milliseconds limit) {
    return detail::Confirmation{"Corsanth", "Waiting for authorization in the browser…\n\nCode: AB<CD>", "Close", "Cancel",
                                limit};
}

TEST_F(MessageDialog, YadGoesWhenTheFlagIsSetOrTheLimitPasses) {
    // Shown until the flag is set; then killed and reaped.
    std::atomic<bool> close{false};
    std::thread shown([&] { os::yad_message(yad("hang"), waiting(std::chrono::milliseconds::max()), close); });
    const pid_t pid = shown_pid();
    EXPECT_EQ(ct::test::read_text(dir_.path() / "args"),
              "--title=Corsanth\n--text=Waiting for authorization in the browser…\n\nCode: AB&lt;CD&gt;\n"
              "--button=Cancel:20\n--button=Close:10\n");
    close.store(true);
    shown.join();
    EXPECT_TRUE(gone(pid));

    // The limit passing does the same.
    forget();
    std::atomic<bool> open{false};
    os::yad_message(yad("hang"), waiting(300ms), open);
    EXPECT_TRUE(gone(shown_pid()));

    // A button ends it by itself; the flag set before it was shown takes it down at the first look.
    for (const char* status : {"10", "20", "252"}) {
        forget();
        os::yad_message(yad(status), waiting(std::chrono::milliseconds::max()), open);
        EXPECT_TRUE(gone(shown_pid())) << status;
    }
    forget();
    std::atomic<bool> closed_first{true};
    os::yad_message(yad("hang"), waiting(std::chrono::milliseconds::max()), closed_first);
    EXPECT_TRUE(!fs::exists(dir_.path() / "pid") || gone(std::stoi(ct::test::read_text(dir_.path() / "pid"))));
}

#if CT_TEST_HOOKS
TEST_F(MessageDialog, ScriptedKindReportsTheTextAndTheLimit) {
    script("message\nmessage\nconfirm yes\n");
    const std::string out = in_child([] {
        ct::i18n::set_language("en");
        std::atomic<bool> close{false};
        std::thread closer([&] {
            std::this_thread::sleep_for(50ms);
            close.store(true);
        });
        message_dialog("Waiting…\n\nCode: ABCD-EFGH", 600000ms, close);
        closer.join();
        std::atomic<bool> open{false};
        message_dialog("Shown for no time", 0ms, open);
        // The next line is not a message: nothing is shown and the line is used up.
        message_dialog("Not scripted", 1000ms, open);
        return std::string(confirm_dialog(DialogPolicy::graphical_only, "Past?", "Yes") ? "y" : "n");
    });
    EXPECT_EQ(out, "n");
    EXPECT_EQ(transcript(),
              "corsanth-test-dialog: message: Corsanth | Waiting…\\u000a\\u000aCode: ABCD-EFGH | Close | Cancel | limit 600s | "
              "closed\n"
              "corsanth-test-dialog: message: Corsanth | Shown for no time | Close | Cancel | limit 0s | timed out\n"
              "corsanth-test-dialog: message: Corsanth | Not scripted | Close | Cancel | limit 1s | unavailable\n"
              "corsanth-test-dialog: confirm: Corsanth | Past? | Yes | Cancel | limit 120s | unavailable\n");
}
#endif

}  // namespace
}  // namespace ct::platform
