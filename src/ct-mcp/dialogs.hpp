// The owner's dialogs of the worker. The owner may take minutes over one, so each dialog runs on
// a thread of its own: it holds back neither the runtime nor its blocking lane, and the dialogs
// of concurrent calls stand side by side. The answer reaches the coroutine awaiting it. A call
// abandoned meanwhile stops waiting at once; the thread ends when the dialog closes and its
// late answer is dropped there (a typed secret is wiped with it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-async/detached_call.hpp"
#include "ct-base/secret.hpp"

namespace ct::mcp {

// `dialog` run as run_on_own_thread runs work: its value for the caller, or, when the caller
// has stopped waiting, destroyed on the dialog's thread as soon as it is there.
template <typename T>
boost::asio::awaitable<T> run_dialog(const std::function<T()>& dialog) {
    auto answer = std::make_shared<std::optional<T>>();
    const std::function<void()> work = [answer, dialog] { answer->emplace(dialog()); };
    co_await ct::async::run_on_own_thread(work);
    co_return std::move(**answer);
}

// Texts placed inside an owner's prompt. Each comes out as one line of at most 100
// characters, so that nothing it carries can break the prompt's layout and pass for the
// prompt's own words.
//
// A template's own text (its name, a field's label): every character below U+0021 and DEL
// becomes a space.
std::string prompt_template_text(std::string_view text);
// Text an agent chose (a credential's type/name): also every C1 control becomes a space, and
// the marks that hide or reorder text are dropped.
std::string prompt_agent_text(std::string_view text);

// The owner's yes/no dialog: (message, confirm label) → confirmed. The default shows the
// graphical dialog, or answers false at once where none can be shown.
using ConfirmationDialog = std::function<bool(std::string_view message, std::string_view confirm_label)>;
ConfirmationDialog graphical_confirmation();

// Asks the owner with `dialog` on a thread of its own; false on any failure of the dialog.
// Cancellable like run_dialog.
boost::asio::awaitable<bool> ask_confirmation(const std::string& message, const std::string& confirm_label,
                                              const ConfirmationDialog& dialog = graphical_confirmation());

// The owner's secret entry: label → the typed text, or nothing (cancelled, empty, or no dialog
// could be shown). The default shows the graphical hidden entry.
using SecretDialog = std::function<std::optional<ct::base::SecretString>(std::string_view label)>;
SecretDialog graphical_secret_prompt();

// Asks the owner for a secret with `dialog` on a thread of its own; nothing on any failure of
// the dialog and for an empty entry. Cancellable like run_dialog: a text typed after the caller
// stopped waiting is wiped on the dialog's thread.
boost::asio::awaitable<std::optional<ct::base::SecretString>> prompt_secret(
    const std::string& label, const SecretDialog& dialog = graphical_secret_prompt());

// The close flag of a waiting message: false until the code that opened it sets it, read by
// the dialog's thread. Either side may hold it longer than the other.
using CloseFlag = std::shared_ptr<std::atomic<bool>>;

// The owner's waiting message: (message, limit, close flag); returns once it is gone. The
// default shows the graphical message dialog, or nothing where none can be shown.
using MessageDialog =
    std::function<void(std::string_view message, std::chrono::milliseconds limit, const std::atomic<bool>& close)>;
MessageDialog graphical_message_dialog();

// Shows `message` with `dialog` on a detached thread of its own for at most `timeout_seconds`
// (in milliseconds, saturating) and returns its close flag at once. When no thread can be
// started nothing is shown.
CloseFlag show_message_dialog(const std::string& message, std::uint64_t timeout_seconds,
                              const MessageDialog& dialog = graphical_message_dialog());

// Sets the flag; the dialog goes at its next look at it. No effect once it has gone.
void close_message_dialog(const CloseFlag& flag);

}  // namespace ct::mcp
