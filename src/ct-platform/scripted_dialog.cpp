// Test builds only: answers owner dialogs from a script staged in the test root, so that
// whole-program tests can drive the programs that ask the owner. The script is
// <root>/opt/corsanth/test-dialog-script and must pass the installed-file rule, so only
// root can have put it there. One answer per line, taken in order by each process:
//   confirm yes | confirm no | secret TEXT | secret      (the last: nothing entered)
// Each dialog shown is reported on standard error as one line, its texts on one line.
#if CT_TEST_HOOKS

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ct-base/display_text.hpp"
#include "ct-base/paths.hpp"
#include "ct-platform/dialog_backend.hpp"
#include "ct-platform/trust.hpp"

namespace ct::platform::detail {
namespace {

using ct::base::SecretString;

class ScriptedBackend final : public DialogBackend {
  public:
    std::optional<SecretString> prompt_secret(const SecretPrompt& prompt) override {
        report("secret: " + prompt.caption + " | " + prompt.message);
        const auto answer = next();
        if (!answer || !answer->starts_with("secret"))
            return std::nullopt;
        if (answer->size() <= 7)
            return std::nullopt;
        return SecretString(std::string_view(*answer).substr(7));
    }

    bool confirm(const Confirmation& c) override {
        report("confirm: " + c.title + " | " + c.message + " | " + c.confirm_label + " | " + c.cancel_label);
        const auto answer = next();
        return answer && *answer == "confirm yes";
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // The script's lines, read once per process, and the next one to answer with.
    static std::optional<std::string> next() {
        static std::vector<std::string> lines = [] {
            std::vector<std::string> out;
            std::ifstream in(ct::base::paths::install_dir() / "test-dialog-script");
            for (std::string line; std::getline(in, line);)
                out.push_back(line);
            return out;
        }();
        static std::size_t cursor = 0;
        std::lock_guard lock(mutex());
        if (cursor >= lines.size())
            return std::nullopt;
        return lines[cursor++];
    }
    static void report(const std::string& what) {
        const std::string line =
            "corsanth-test-dialog: " + ct::base::escape_display_text(what, ct::base::LineFeeds::escape) + "\n";
        std::fputs(line.c_str(), stderr);
    }
};

}  // namespace

std::unique_ptr<DialogBackend> make_scripted_dialog_backend() {
    if (!check_path_chain_trusted(ct::base::paths::install_dir() / "test-dialog-script"))
        return nullptr;
    return std::make_unique<ScriptedBackend>();
}

}  // namespace ct::platform::detail

#endif
