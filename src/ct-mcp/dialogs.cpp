/*
 * Prepares text for prompts and puts blocking dialogs behind calls that do not block. Questions
 * are awaited through run_dialog, and a dialog that throws a standard exception counts as a
 * refusal or as no answer. A plain message instead runs on its own detached thread and shares a
 * flag with the caller, who sets it to have the message closed.
 */
#include "ct-mcp/dialogs.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "ct-base/sanitize_text.hpp"
#include "ct-base/utf.hpp"
#include "ct-platform/dialogs.hpp"

namespace ct::mcp {

namespace asio = boost::asio;

namespace {

// Counts code points kept in the output, not bytes, so a cut never splits a character.
constexpr std::size_t kPromptTextChars = 100;

enum class TextSource { template_text, agent_text };

// Copies the text one code point at a time, turning control characters into spaces: "a\nb" becomes
// "a b". Agent text is treated more strictly: invisible marks are dropped and 0x80 to 0x9F become
// spaces too. Dropped marks do not use up the limit.
std::string clean_prompt_text(std::string_view text, TextSource source) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t pos = 0; pos < text.size() && kept < kPromptTextChars;) {
        const ct::base::Utf8Char c = ct::base::decode_utf8_char(text, pos);
        pos += c.length;
        if (source == TextSource::agent_text && ct::base::is_invisible_mark(c.code_point))
            continue;
        const bool control = c.code_point < 0x21 || c.code_point == 0x7F ||
                             (source == TextSource::agent_text && c.code_point >= 0x80 && c.code_point <= 0x9F);
        ct::base::append_utf8(out, control ? U' ' : c.code_point);
        ++kept;
    }
    return out;
}

}  // namespace

std::string prompt_template_text(std::string_view text) { return clean_prompt_text(text, TextSource::template_text); }

std::string prompt_agent_text(std::string_view text) { return clean_prompt_text(text, TextSource::agent_text); }

ConfirmationDialog graphical_confirmation() {
    return [](std::string_view message, std::string_view label) {
        return ct::platform::confirm_dialog(ct::platform::DialogPolicy::graphical_only, message, label);
    };
}

asio::awaitable<bool> ask_confirmation(const std::string& message, const std::string& confirm_label,
                                       const ConfirmationDialog& dialog) {
    // The lambda owns copies, so the dialog does not depend on the caller's strings or on this
    // coroutine's reference parameters.
    const std::function<bool()> shown = [dialog, message, confirm_label] {
        try {
            return dialog(message, confirm_label);
        } catch (const std::exception&) {
            return false;
        }
    };
    co_return co_await run_dialog(shown);
}

SecretDialog graphical_secret_prompt() {
    return [](std::string_view label) {
        return ct::platform::prompt_secret_dialog(ct::platform::DialogPolicy::graphical_only, label);
    };
}

asio::awaitable<std::optional<ct::base::SecretString>> prompt_secret(const std::string& label,
                                                                     const SecretDialog& dialog) {
    using Answer = std::optional<ct::base::SecretString>;
    const std::function<Answer()> shown = [dialog, label]() -> Answer {
        try {
            Answer typed = dialog(label);
            // An empty entry is treated like a cancelled prompt, so callers never receive an empty
            // secret.
            if (!typed || typed->empty())
                return std::nullopt;
            return typed;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    co_return co_await run_dialog(shown);
}

MessageDialog graphical_message_dialog() {
    return [](std::string_view message, std::chrono::milliseconds limit, const std::atomic<bool>& close) {
        ct::platform::message_dialog(message, limit, close);
    };
}

CloseFlag show_message_dialog(const std::string& message, std::uint64_t timeout_seconds, const MessageDialog& dialog) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Larger values would overflow when multiplied by 1000, so they become the longest limit
    // instead; 120 seconds simply gives 120000 ms.
    constexpr auto kMostSeconds = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
    const std::chrono::milliseconds limit = timeout_seconds > kMostSeconds
                                                ? std::chrono::milliseconds::max()
                                                : std::chrono::milliseconds(static_cast<std::int64_t>(timeout_seconds) * 1000);
    try {
        // The flag is captured as a shared pointer, so it outlives whichever side finishes first.
        std::thread([flag, message, limit, dialog] {
            // An exception leaving a thread's function would end the whole process.
            try {
                dialog(message, limit, *flag);
            } catch (const std::exception&) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread for it: the login goes on without its waiting message.
    }
    return flag;
}

// Only sets the flag and does not wait for the window to go. A null flag is ignored.
void close_message_dialog(const CloseFlag& flag) {
    if (flag)
        flag->store(true);
}

}  // namespace ct::mcp
