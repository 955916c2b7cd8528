#include "ct-platform/dialogs.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "ct-base/display_text.hpp"
#include "ct-base/paths.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/dialog_backend.hpp"
#include "ct-platform/os/dialog_user.hpp"
#include "ct-platform/os/pin_prompt.hpp"
#include "ct-platform/os/program_log.hpp"
#include "ct-platform/os/terminal.hpp"
#include "ct-platform/os/yad.hpp"
#include "ct-platform/trust.hpp"

namespace ct::platform {
using ct::base::SecretBuffer;
using ct::base::SecretString;
using ct::base::UniqueFd;
using ct::i18n::pick_text;
using detail::Confirmation;
using detail::DialogBackend;
using detail::FormAnswer;
using detail::FormView;
using detail::PinSession;
using detail::PinWindow;
using detail::SecretPrompt;

namespace {

constexpr std::string_view kSecretCaption = "Corsanth · Save Secret / Recovery";
constexpr std::string_view kConfirmTitle = "Corsanth";
constexpr std::size_t kFieldMaxUnits = 513;  // what the form's text field gives back
constexpr std::size_t kPinMinChars = 6;
constexpr std::size_t kPinMaxChars = 128;

// The terminal answers ct-cli's confirmations and secrets; the agent's dialogs never reach it.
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

    PromptAnswer pre_prompt(const Confirmation&) override { return PromptAnswer::unavailable; }
    std::optional<FormAnswer> form(const FormView&) override { return std::nullopt; }
    std::unique_ptr<PinSession> pin(const PinWindow&, std::chrono::steady_clock::time_point) override {
        return nullptr;
    }

  private:
    UniqueFd tty_;
};

class GraphicalBackend final : public DialogBackend {
  public:
    explicit GraphicalBackend(os::DialogUser user) : user_(std::move(user)) {}

    std::optional<SecretString> prompt_secret(const SecretPrompt& prompt) override {
        return os::yad_entry(yad(), prompt);
    }
    bool confirm(const Confirmation& c) override { return os::yad_confirmation(yad(), c); }
    PromptAnswer pre_prompt(const Confirmation& c) override { return os::yad_question(yad(), c); }
    std::optional<FormAnswer> form(const FormView& view) override { return os::yad_form(yad(), view); }
    std::unique_ptr<PinSession> pin(const PinWindow& window, std::chrono::steady_clock::time_point deadline) override {
        const auto program = ct::base::paths::program("ct-pin-prompt");
        if (!check_path_chain_trusted(program))
            return nullptr;
        return os::start_pin_prompt(os::DialogProgram{program, user_}, window, deadline);
    }
    void message(const Confirmation& view, const std::atomic<bool>& close) override {
        os::yad_message(yad(), view, close);
    }

  private:
    os::DialogProgram yad() const { return os::DialogProgram{os::kYadProgram, user_}; }
    os::DialogUser user_;
};

bool display_set() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

// Logs why no window of `program` can be shown: no display, or else `with_a_display`.
void log_no_window(std::string_view program, std::string_view with_a_display) {
    os::log_dialog_failure(program, display_set() ? with_a_display : "has no display (DISPLAY and WAYLAND_DISPLAY unset)",
                           "");
}

// `kind` pin needs no yad: the PIN window is a program of its own, checked when it starts.
std::unique_ptr<DialogBackend> choose_backend(DialogPolicy policy, DialogKind kind = DialogKind::graphical) {
#if CT_TEST_HOOKS
    if (auto scripted = detail::make_scripted_dialog_backend())
        return scripted;
#endif
    if (policy == DialogPolicy::terminal_first)
        if (UniqueFd tty = os::open_controlling_terminal())
            return std::make_unique<TerminalBackend>(std::move(tty));
    if (!display_set() || (kind == DialogKind::graphical && ::access(os::kYadProgram.c_str(), X_OK) != 0))
        return nullptr;
    auto user = os::graphical_dialog_user();
    if (!user)
        return nullptr;
    return std::make_unique<GraphicalBackend>(std::move(*user));
}

bool acceptable_secret(const SecretString& entry) {
    return !entry.empty() && ct::base::is_valid_utf8(entry.view()) &&
           ct::base::utf16_length(entry.view()) <= kSecretMaxUnits;
}

// 6 to 128 Unicode scalar values of well-formed UTF-8, without U+0000.
bool acceptable_pin(const SecretBuffer& pin) {
    const std::string_view text = pin.view();
    if (!ct::base::is_valid_utf8(text) || text.find('\0') != std::string_view::npos)
        return false;
    const auto chars = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    return chars >= kPinMinChars && chars <= kPinMaxChars;
}

PinWindow pin_window(const PinRequest& request) {
    PinWindow window;
    window.mode = request.mode;
    window.title = "Corsanth Hello";
    window.purpose = ct::base::escape_display_text(request.purpose);
    if (request.mode == PinEntryMode::enrol) {
        window.first_caption =
            pick_text("设置 Corsanth Hello PIN（至少 6 个字符）", "Choose a Corsanth Hello PIN (at least 6 characters)");
        window.second_caption = pick_text("再次输入 PIN", "Enter the PIN again");
        window.note = pick_text("这个 PIN 只用于本机的 Corsanth，请不要使用登录密码。",
                                "This PIN is only for Corsanth on this computer; do not use your login password.");
    } else {
        window.first_caption = pick_text("输入 Corsanth Hello PIN", "Enter your Corsanth Hello PIN");
    }
    window.ok_label = pick_text("确定", "OK");
    window.cancel_label = pick_text("取消", "Cancel");
    return window;
}

}  // namespace

namespace detail {

std::unique_ptr<DialogBackend> graphical_backend(DialogKind kind) {
    return choose_backend(DialogPolicy::graphical_only, kind);
}

std::string form_field_text(std::string_view raw) {
    return ct::base::utf8_lossy(ct::base::truncate_utf16(ct::base::utf8_lossy(raw), kFieldMaxUnits));
}

}  // namespace detail

std::optional<SecretString> prompt_secret_dialog(DialogPolicy policy, std::string_view what) {
    const auto backend = choose_backend(policy);
    if (!backend)
        return std::nullopt;
    SecretPrompt prompt{std::string(kSecretCaption),
                        ct::base::escape_display_text(what) + "\n\n" +
                            pick_text("这里输入 Corsanth 的秘密或恢复口令。请勿输入登录密码或 Corsanth Hello PIN。",
                                      "Enter a Corsanth secret or recovery passphrase. Do not enter your login "
                                      "password or Corsanth Hello PIN."),
                        pick_text("确定", "OK"), pick_text("取消", "Cancel")};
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

bool can_show(DialogKind kind) {
#if CT_TEST_HOOKS
    if (detail::make_scripted_dialog_backend())
        return true;
#endif
    if (!display_set())
        return false;
    if (kind == DialogKind::pin)
        return check_path_chain_trusted(ct::base::paths::program("ct-pin-prompt"));
    return ::access(os::kYadProgram.c_str(), X_OK) == 0;
}

PromptAnswer show_hello_prompt(std::string_view content, std::string_view label,
                               std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return PromptAnswer::timed_out;
    const auto backend = detail::graphical_backend(DialogKind::graphical);
    if (!backend) {
        log_no_window("yad", "is not installed");
        return PromptAnswer::unavailable;
    }
    return backend->pre_prompt(Confirmation{std::string(kConfirmTitle), ct::base::escape_display_text(content),
                                            ct::base::escape_display_text(label, ct::base::LineFeeds::escape),
                                            pick_text("取消", "Cancel"),
                                            std::min(left, std::chrono::milliseconds(kHelloPromptCap))});
}

PinResult prompt_pin(const PinRequest& request, const PinCheck& check) {
    PinResult result;
    if (std::chrono::steady_clock::now() >= request.deadline)
        return {PinOutcome::timed_out, 0};
    const auto backend = detail::graphical_backend(DialogKind::pin);
    if (!backend) {
        log_no_window("ct-pin-prompt", "is missing or not installed as the trusted program");
        return result;
    }
    const auto session = backend->pin(pin_window(request), request.deadline);
    if (!session)
        return result;
    for (;;) {
        auto next = session->next();
        switch (next.event) {
            case PinSession::Event::cancel:
                session->done("refused");
                result.outcome = PinOutcome::refused;
                return result;
            case PinSession::Event::timed_out:
                session->done("timed out");
                result.outcome = PinOutcome::timed_out;
                return result;
            case PinSession::Event::failed:
                session->done("failed");
                result.outcome = PinOutcome::unavailable;
                return result;
            case PinSession::Event::entry: break;
        }
        if (request.mode == PinEntryMode::enrol) {
            if (!acceptable_pin(next.first)) {
                session->answer(pick_text("PIN 需要 6 到 128 个字符", "The PIN must have 6 to 128 characters"));
                continue;
            }
            if (next.first != next.second) {
                session->answer(pick_text("两次输入的 PIN 不一致，请重新输入", "The two PINs do not match; please try again"));
                continue;
            }
        }
        next.second.wipe();
        const PinVerdict verdict = check(next.first);
        next.first.wipe();
        if (verdict == PinVerdict::ok) {
            session->done("accepted");
            result.outcome = PinOutcome::accepted;
            return result;
        }
        ++result.wrong_entries;
        if (result.wrong_entries >= request.tries) {
            session->done("refused");
            result.outcome = PinOutcome::refused;
            return result;
        }
        const std::string left = std::to_string(std::max(request.left - result.wrong_entries, 0));
        session->answer(pick_text("PIN 不正确（还可再试 " + left + " 次）", "Incorrect PIN (" + left + " tries left)"));
    }
}

void message_dialog(std::string_view message, std::chrono::milliseconds limit, const std::atomic<bool>& close) {
    const auto backend = choose_backend(DialogPolicy::graphical_only);
    if (!backend)
        return;
    backend->message(Confirmation{std::string(kConfirmTitle), ct::base::escape_display_text(message),
                                  pick_text("关闭", "Close"), pick_text("取消", "Cancel"), limit},
                     close);
}

}  // namespace ct::platform
