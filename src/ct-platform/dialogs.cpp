#include "ct-platform/dialogs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "ct-base/display_text.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/dialog_backend.hpp"
#include "ct-platform/os/terminal.hpp"
#include "ct-platform/os/zenity.hpp"

namespace ct::platform {
using ct::base::SecretString;
using ct::base::UniqueFd;
using ct::i18n::pick_text;
using detail::Confirmation;
using detail::DialogBackend;
using detail::SecretPrompt;

namespace {

constexpr std::string_view kSecretCaption = "Corsanth · Save Secret / Recovery";
constexpr std::string_view kConfirmTitle = "Corsanth";
// The longest entry a graphical prompt may print: 1,024 UTF-16 units are at most 3,072
// bytes of UTF-8.
constexpr std::size_t kEntryOutputLimit = 4 * kSecretMaxUnits;

class TerminalBackend final : public DialogBackend {
  public:
    explicit TerminalBackend(UniqueFd tty) : tty_(std::move(tty)) {}

    std::optional<SecretString> prompt_secret(const SecretPrompt& prompt) override {
        return os::read_hidden_entry(tty_.get(), prompt.caption + "\n" + prompt.message + "\n> ");
    }

    bool confirm(const Confirmation& c) override {
        const std::string choices =
            pick_text(c.confirm_label + "（y）/ " + c.cancel_label + "（N，默认）：",
                      c.confirm_label + " (y) / " + c.cancel_label + " (N, default): ");
        return os::read_confirmation(tty_.get(), c.title + "\n" + c.message + "\n" + choices, c.limit);
    }

  private:
    UniqueFd tty_;
};

class ZenityBackend final : public DialogBackend {
  public:
    explicit ZenityBackend(os::ZenityRun run) : run_(std::move(run)) {}

    std::optional<SecretString> prompt_secret(const SecretPrompt& prompt) override {
        return os::zenity_entry(run_, prompt.caption, prompt.message, kEntryOutputLimit);
    }

    bool confirm(const Confirmation& c) override {
        return os::zenity_question(run_, c.title, c.message, c.confirm_label, c.cancel_label,
                                   std::chrono::duration_cast<std::chrono::seconds>(c.limit));
    }

  private:
    os::ZenityRun run_;
};

bool display_set() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

std::unique_ptr<DialogBackend> choose_backend(DialogPolicy policy) {
#if CT_TEST_HOOKS
    if (auto scripted = detail::make_scripted_dialog_backend())
        return scripted;
#endif
    if (policy == DialogPolicy::terminal_first)
        if (UniqueFd tty = os::open_controlling_terminal())
            return std::make_unique<TerminalBackend>(std::move(tty));
    if (!display_set() || ::access(os::kZenityProgram.c_str(), X_OK) != 0)
        return nullptr;
    auto user = os::graphical_dialog_user();
    if (!user)
        return nullptr;
    return std::make_unique<ZenityBackend>(os::ZenityRun{os::kZenityProgram, std::move(*user)});
}

bool acceptable_secret(const SecretString& entry) {
    return !entry.empty() && ct::base::is_valid_utf8(entry.view()) &&
           ct::base::utf16_length(entry.view()) <= kSecretMaxUnits;
}

}  // namespace

std::optional<SecretString> prompt_secret_dialog(DialogPolicy policy, std::string_view what) {
    const auto backend = choose_backend(policy);
    if (!backend)
        return std::nullopt;
    SecretPrompt prompt{std::string(kSecretCaption),
                        ct::base::escape_display_text(what) + "\n\n" +
                            pick_text("这里输入 Corsanth 的秘密或恢复口令。请勿输入 Windows 登录密码或 Hello PIN。",
                                      "Enter a Corsanth secret or recovery passphrase. Do not enter your Windows "
                                      "login password or Hello PIN.")};
    auto entry = backend->prompt_secret(prompt);
    if (!entry || !acceptable_secret(*entry))
        return std::nullopt;
    return entry;
}

bool confirm_dialog(DialogPolicy policy, std::string_view message, std::string_view confirm_label) {
    const auto backend = choose_backend(policy);
    if (!backend)
        return false;
    return backend->confirm(Confirmation{std::string(kConfirmTitle), ct::base::escape_display_text(message),
                                         ct::base::escape_display_text(confirm_label, ct::base::LineFeeds::escape),
                                         pick_text("取消", "Cancel"),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kConfirmationLimit)});
}

}  // namespace ct::platform
