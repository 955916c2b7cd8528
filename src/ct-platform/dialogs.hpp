// Owner dialogs: a secret or recovery passphrase entry, and a yes/no confirmation that
// gives up after two minutes. Neither reports an error: a dialog that cannot be shown, a
// cancelled entry or an unanswered question give nothing or false, which callers treat as
// the owner declining.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/secret.hpp"

namespace ct::platform {

// Where a program's dialogs appear; every program names its own.
enum class DialogPolicy {
    // ct-cli: the controlling terminal (/dev/tty) when it can be opened, else a graphical
    // dialog when DISPLAY or WAYLAND_DISPLAY is set (run as the invoking user, never as
    // root), else none.
    terminal_first,
    // ct-mcp and ct-agent: a graphical dialog when a display is set, else none. Never the
    // terminal, which belongs to the AI client.
    graphical_only,
};

inline constexpr auto kConfirmationLimit = std::chrono::seconds(120);
inline constexpr std::size_t kSecretMaxUnits = 1024;  // UTF-16 code units

// Shows the caption "Corsanth · Save Secret / Recovery" and the message: `what`, a blank
// line, and the warning not to enter the system login password or PIN. Gives the entry when
// it has 1 to 1,024 UTF-16 code units of well-formed text, else nothing.
std::optional<ct::base::SecretString> prompt_secret_dialog(DialogPolicy policy, std::string_view what);

// Shows "Corsanth", the message and two choices, the confirm label and "取消"/"Cancel";
// Cancel is the default. True only when the owner chose the confirm label.
bool confirm_dialog(DialogPolicy policy, std::string_view message, std::string_view confirm_label);

// What the agent can show, answered at once without showing anything.
enum class DialogKind {
    graphical,  // yad: a display variable is set and yad is installed
    pin,        // ct-pin-prompt: installed, passing the installed-file rule, and a display is set
};
bool can_show(DialogKind kind);

// How a question that the owner is asked ended. A window that could not be shown (the program
// missing, failing to start or exiting with an error instead of a button) is not the owner's
// "no": callers tell the two apart, and the dialog layer has logged why.
enum class PromptAnswer {
    chosen,       // the first button
    declined,     // the other button, Escape or the window closed
    timed_out,    // nobody answered within the limit
    unavailable,  // no window could be shown
};

// The question before a PIN prompt: "Corsanth", the content, the caller's label and
// "取消"/"Cancel" (the default). Its limit is the lesser of 30 s and the time left until the
// deadline; with no time left it is not shown and answers timed_out.
inline constexpr auto kHelloPromptCap = std::chrono::seconds(30);
PromptAnswer show_hello_prompt(std::string_view content, std::string_view label,
                               std::chrono::steady_clock::time_point deadline);

enum class PinEntryMode { verify, enrol };

struct PinRequest {
    PinEntryMode mode = PinEntryMode::verify;
    std::string purpose;  // shown in full, after the display sanitiser
    int tries = 1;        // wrong entries that end the prompt
    int left = 1;         // wrong entries the owner has left before this prompt (shown)
    std::chrono::steady_clock::time_point deadline;
};

enum class PinVerdict { ok, wrong };
// Called with each entry that passes the prompt's own rules; the bytes live only in the
// wiping buffer for the call.
using PinCheck = std::function<PinVerdict(const ct::base::SecretBuffer& pin)>;

enum class PinOutcome {
    accepted,     // the check answered ok
    refused,      // cancelled, or `tries` wrong entries
    timed_out,    // the deadline passed; the prompt is gone
    unavailable,  // the prompt could not be shown or failed while shown
};
struct PinResult {
    PinOutcome outcome = PinOutcome::unavailable;
    int wrong_entries = 0;
};

// The Corsanth Hello PIN prompt (ct-pin-prompt, or in test builds the scripted backend;
// never the terminal and never yad). Enrolment asks twice and applies the 6-to-128-character
// rule before anything reaches the check; neither a short PIN nor a mismatch counts as wrong.
PinResult prompt_pin(const PinRequest& request, const PinCheck& check);

// How often a shown message dialog looks at its close flag, at the least.
inline constexpr auto kMessageFlagInterval = std::chrono::milliseconds(200);

// A waiting message that nobody answers: "Corsanth", the message, "关闭"/"Close" and
// "取消"/"Cancel" (the default). A button, Escape or closing the window ends it; so does
// `close` becoming true or `limit` passing, after which the layer takes it down. Graphical
// only: without a display nothing is shown. Returns once it is gone.
void message_dialog(std::string_view message, std::chrono::milliseconds limit, const std::atomic<bool>& close);

}  // namespace ct::platform
