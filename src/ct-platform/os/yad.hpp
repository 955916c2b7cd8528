// Graphical owner dialogs through yad, run with an argument vector (never a shell), never
// as root. Texts from other devices, agents or the AI appear only in --text (escaped
// markup) and --title (plain); captions, button labels and combo entries are fixed texts,
// and one that yad would split (":", "!", "^", "|"), that holds a control character or that
// starts with "-" fails the dialog closed before anything starts.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/secret.hpp"
#include "ct-platform/dialog_backend.hpp"
#include "ct-platform/os/dialog_process.hpp"

namespace ct::platform::os {

inline const std::filesystem::path kYadProgram = "/usr/bin/yad";

// yad's exit codes: our two buttons, Enter in a field (the dialog's default) and
// Escape or closing the window.
inline constexpr int kYadFirstButton = 10;
inline constexpr int kYadSecondButton = 20;
inline constexpr int kYadDefault = 0;
inline constexpr int kYadEscape = 252;

// Bounds on what yad may print: a secret entry (1,024 UTF-16 units are at most 3,072 bytes)
// and a form.
inline constexpr std::size_t kYadEntryOutputLimit = 4096;
inline constexpr std::size_t kYadFormOutputLimit = 64 * 1024;

// Pango markup escaping of text that is already free of control characters.
std::string markup_escape(std::string_view text);

// Argument vectors, argv[0] being "yad"; nothing when a fixed text breaks the rules above or
// an argument is too long for the kernel.
std::optional<std::vector<std::string>> yad_confirmation_arguments(const detail::Confirmation& question);
std::optional<std::vector<std::string>> yad_entry_arguments(const detail::SecretPrompt& prompt);
std::optional<std::vector<std::string>> yad_form_arguments(const detail::FormView& view);

// A question (the pre-prompt), ended by the layer at `question.limit`. Start failures, crashes
// and exit codes that are no button are `unavailable`, logged with yad's first error line.
PromptAnswer yad_question(const DialogProgram& run, const detail::Confirmation& question);

// A confirmation: true only for the first button.
bool yad_confirmation(const DialogProgram& run, const detail::Confirmation& question);

// `--entry --hide-text`: the entry (one final LF removed) for the OK button or Enter; else
// nothing. Output over 4,096 bytes gives nothing.
std::optional<ct::base::SecretString> yad_entry(const DialogProgram& run, const detail::SecretPrompt& prompt);

// A form, ended by the layer at `view.limit` (a forced cancel); nothing when it could not be
// shown (start failure, a crash, an unknown exit, output over 64 KiB).
std::optional<detail::FormAnswer> yad_form(const DialogProgram& run, const detail::FormView& view);

// A waiting message with the confirmation's text and buttons and no limit of yad's own: the
// layer kills it once `close` is set or `view.limit` has passed, looking at the flag every
// kMessageFlagInterval. Returns once it is gone and reaped.
void yad_message(const DialogProgram& run, const detail::Confirmation& view, const std::atomic<bool>& close);

}  // namespace ct::platform::os
