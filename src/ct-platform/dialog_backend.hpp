// What a dialog backend shows and answers. Texts arrive with their control characters
// already escaped; a backend only lays them out.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/secret.hpp"
#include "ct-platform/dialogs.hpp"

namespace ct::platform::detail {

struct SecretPrompt {
    std::string caption;
    std::string message;
    std::string ok_label;
    std::string cancel_label;
};

// A yes/no question; also the short question asked before a PIN prompt (`kind_prompt`).
struct Confirmation {
    std::string title;
    std::string message;
    std::string confirm_label;
    std::string cancel_label;
    std::chrono::milliseconds limit;
};

// The owner's form: a summary, plain rows, a red block, an optional scope chooser and an
// optional text field, an allow and a deny button (deny the default).
struct FormView {
    std::string title;
    std::string summary;
    std::vector<std::string> rows;
    std::vector<std::string> red_lines;
    bool has_chooser = false;
    std::string chooser_caption;
    std::vector<std::string> choices;  // as shown: "scope label — allow label"
    int selected = 0;                  // the choice marked at the start (may be out of range)
    std::optional<std::string> field_caption;
    std::string label_to_type;  // a label confirmation: shown in the text, never as a caption
    std::string allow_label;
    std::string deny_label;
    std::chrono::milliseconds limit;
};

enum class FormButton { allow, deny, cancel };

struct FormAnswer {
    FormButton button = FormButton::cancel;
    bool forced = false;  // ended by the limit
    int selected = 0;     // index of the chosen entry, -1 when none matches, 0 without a chooser
    std::string text;     // the text field's content, empty without a field
};

// The text field's content as the renderer keeps it: at most 513 UTF-16 units of UTF-8,
// ill-formed and unpaired parts replaced by U+FFFD.
std::string form_field_text(std::string_view raw);

// What the PIN window shows, every text already picked in the process language.
struct PinWindow {
    PinEntryMode mode = PinEntryMode::verify;
    std::string title;
    std::string purpose;
    std::string first_caption;
    std::string second_caption;  // enrolment only
    std::string note;            // enrolment only
    std::string ok_label;
    std::string cancel_label;
};

// One shown PIN window. `next` waits for the owner's next entry; `answer` shows a message
// and keeps the window for another entry.
class PinSession {
  public:
    enum class Event { entry, cancel, timed_out, failed };
    struct Next {
        Event event = Event::failed;
        ct::base::SecretBuffer first;
        ct::base::SecretBuffer second;  // enrolment: the repeated entry
    };
    virtual ~PinSession() = default;
    virtual Next next() = 0;
    virtual bool answer(const std::string& message) = 0;
    // Closes the window; `outcome` names how the prompt ended (reported by test backends).
    virtual void done(std::string_view outcome) = 0;
};

class DialogBackend {
  public:
    virtual ~DialogBackend() = default;
    // The raw entry (not yet checked against the length rule), or nothing.
    virtual std::optional<ct::base::SecretString> prompt_secret(const SecretPrompt& prompt) = 0;
    virtual bool confirm(const Confirmation& confirmation) = 0;
    // The question before a PIN prompt.
    virtual PromptAnswer pre_prompt(const Confirmation& question) = 0;
    // The owner's answer, or nothing when the form could not be shown.
    virtual std::optional<FormAnswer> form(const FormView& view) = 0;
    // The shown PIN window, or nothing when it could not be shown.
    virtual std::unique_ptr<PinSession> pin(const PinWindow& window, std::chrono::steady_clock::time_point deadline) = 0;
    // A waiting message (the confirm label is "Close"), shown until a button ends it, `close`
    // is set or its limit passes. A backend without such a window shows nothing.
    virtual void message(const Confirmation& /*view*/, const std::atomic<bool>& /*close*/) {}
};

// The backend of the graphical-only policy (the agent's and ct-mcp's dialogs) for dialogs of
// `kind`; nothing when none can be shown.
std::unique_ptr<DialogBackend> graphical_backend(DialogKind kind);

#if CT_TEST_HOOKS
// Test builds only: the backend that answers from the root's test dialog script, when the
// script is there and passes the installed-file rule; else nothing.
std::unique_ptr<DialogBackend> make_scripted_dialog_backend();
#endif

}  // namespace ct::platform::detail
