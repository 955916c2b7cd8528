/*
 * Types into the window of the built ct-pin-prompt and checks what prompt_pin makes of it. Each
 * test runs verify() in a Dialog process, sends keys to the window titled Corsanth Hello and
 * compares the report string that process gives back. SetUp skips the tests where the X server,
 * staging or the built program is not available.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "ct-i18n/language.hpp"
#include "ct-platform/dialogs.hpp"
#include "support/staged_root.hpp"
#include "xvfb.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real ct-pin-prompt, installed execute-only in a staged root and started by the
// dialog layer as uid 65534; keys pressed with xdotool.
class PinPromptProgram : public ct::test::XvfbSuite {
  protected:
    void SetUp() override {
        // A skip or fatal failure in the base SetUp only leaves that function, so it has to be
        // looked for here before going on.
        XvfbSuite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (auto reason = ct::test::staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        const fs::path built = fs::path(ct::test::build_bin_dir()) / "ct-pin-prompt";
        if (!fs::exists(built))
            GTEST_SKIP() << "ct-pin-prompt is not built";
        root_.emplace();
        // With 0711 other users can run the file but not read it, and Linux makes a process
        // non-dumpable when its user cannot read its executable.
        root_->install_file(built, root_->program("ct-pin-prompt"), 0711);
        root_->use_as_corsanth_root();
    }

    // The prompt started by `dialog`: the child of its process named ct-pin-prompt.
    static pid_t prompt_of(pid_t parent) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // The fields are pid, name in parentheses, state and parent pid. The kernel cuts names
            // to 15 characters; ct-pin-prompt has 13 and stays whole. A process that ends during
            // the scan just fails to parse and is passed over.
            std::ifstream stat(entry.path() / "stat");
            std::string pid, comm, state;
            pid_t ppid = 0;
            if (stat >> pid >> comm >> state >> ppid && comm == "(ct-pin-prompt)" && ppid == parent)
                return std::stoi(pid);
        }
        return -1;
    }

    std::optional<ct::test::StagedRoot> root_;
};

std::string verify() {
    ct::i18n::set_language("en");
    PinRequest request;
    request.purpose = "Unlock the vault";
    request.tries = 2;
    request.left = 4;
    // Long enough for the window to open and for two rounds of typing.
    request.deadline = std::chrono::steady_clock::now() + 60s;
    std::string seen;
    const auto result = prompt_pin(request, [&](const ct::base::SecretBuffer& pin) {
        seen.append("[").append(pin.view()).append("]");
        return pin.view() == "123456" ? PinVerdict::ok : PinVerdict::wrong;
    });
    const char* names[] = {"accepted", "refused", "timed_out", "unavailable"};
    return std::string(names[static_cast<int>(result.outcome)]) + " " + std::to_string(result.wrong_entries) + " " +
           seen;
}

TEST_F(PinPromptProgram, EntriesReachTheCheckAndTheWindowStaysAfterAWrongOne) {
    Dialog dialog(verify);
    ASSERT_TRUE(press("^Corsanth Hello$", {{"type", "--delay", "20", "abcdef"}, {"key", "Return"}}));

    // Non-dumpable: another process of the same user cannot read its environment.
    pid_t prompt = -1;
    ASSERT_TRUE(ct::test::eventually([&] { return (prompt = prompt_of(dialog.pid())) > 0; }));
    // Runs under the same uid as the prompt, so a refusal comes from the prompt being non-dumpable
    // and not from a difference of users.
    const auto peek = ct::test::run_in_child([&](int out) {
        if (!ct::test::drop_to(65534, 65534))
            return 1;
        const int fd = ::open(("/proc/" + std::to_string(prompt) + "/environ").c_str(), O_RDONLY);
        ct::test::write_all(out, fd < 0 ? "refused" : "read");
        return 0;
    });
    EXPECT_EQ(peek.output, "refused");

    // The wrong entry left the window up for another try.
    ASSERT_TRUE(press("^Corsanth Hello$", {{"type", "--delay", "20", "123456"}, {"key", "Return"}}));
    EXPECT_EQ(dialog.answer(), "accepted 1 [abcdef][123456]");
}

TEST_F(PinPromptProgram, EscapeCancels) {
    Dialog dialog(verify);
    ASSERT_TRUE(press("^Corsanth Hello$", {{"key", "Escape"}}));
    // Escape before any entry is a refusal with no wrong entry, and the check is not called.
    EXPECT_EQ(dialog.answer(), "refused 0 ");
}

}  // namespace
}  // namespace ct::platform
