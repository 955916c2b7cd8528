/*
 * Turns dialog requests into yad argument vectors, runs them and translates yad's exit status and
 * output into answers. The argument builders check the fixed texts and argument sizes before a
 * process exists, so a refusal leaves nothing to clean up. The runners then hand the vector to
 * start_dialog_process, wait on the DialogProcess up to a deadline and map the exit codes. The
 * form runner relies on the field order its builder chose: the chooser first, the typed text last.
 * Whatever is not a recognised answer ends as unavailable, false or nothing, not as consent.
 */
#include "ct-platform/os/yad.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ct-platform/os/program_log.hpp"

namespace ct::platform::os {
using ct::base::SecretString;
using detail::FormAnswer;
using detail::FormButton;

namespace {

constexpr std::string_view kSeparator = "\x1f";  // between printed fields
constexpr std::size_t kMaxTextBytes = 128 * 1024;

// A caption, button label or combo entry that yad would split or read as an option.
bool fixed_text_acceptable(std::string_view text) {
    // An empty text passes here; the form's combo entries are tested for emptiness on their own.
    if (!text.empty() && text.front() == '-')
        return false;
    for (const char c : text) {
        // Plain char may be signed. Without the cast the bytes of non-ASCII text would be
        // negative, fall below 0x20 and be refused as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == ':' || c == '!' || c == '^' || c == '|' || u < 0x20 || u == 0x7f)
            return false;
    }
    // C1 controls in UTF-8 (U+0080 to U+009F) are C2 80 to C2 9F.
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return false;
    return true;
}

// Name and value share one argument, so a value that begins with "-" cannot be taken for an option
// of its own.
std::string option(std::string_view name, std::string_view value) { return std::string(name) + "=" + std::string(value); }

// yad exits with the number after the colon: "Allow" with 10 gives "--button=Allow:10". A colon
// inside the label would shift that split, which is why labels pass fixed_text_acceptable first.
std::string button(std::string_view label, int id) { return option("--button", std::string(label) + ":" + std::to_string(id)); }

// yad runs its dialog text through g_strcompress before reading it as markup: backslashes
// are doubled so that no escape sequence (an octal "\074" is "<") survives into the markup.
std::string dialog_text(std::string_view markup) {
    std::string out;
    out.reserve(markup.size());
    for (const char c : markup) {
        // The text a\074 becomes a\\074, which g_strcompress turns back into a\074, shown as
        // typed.
        if (c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// The buttons, second (deny, cancel) first: the first button has the keyboard focus, so
// Enter on an untouched dialog takes the safe answer.
void add_buttons(std::vector<std::string>& argv, std::string_view first, std::string_view second) {
    argv.push_back(button(second, kYadSecondButton));
    argv.push_back(button(first, kYadFirstButton));
}

bool fits(const std::vector<std::string>& argv) {
    // Each argument is measured by itself, after escaping and with its option name, because
    // escaping can grow one byte to six ("'" becomes "&apos;").
    return std::all_of(argv.begin(), argv.end(), [](const std::string& a) { return a.size() <= kMaxTextBytes; });
}

std::string form_text(const detail::FormView& view) {
    // Every text taken from the view goes through markup_escape, so the only tags in the result
    // are the ones written here. A new piece must be escaped the same way or its content could
    // change the look of the dialog.
    std::string text = "<b>" + markup_escape(view.summary) + "</b>";
    if (!view.rows.empty()) {
        // Together with the line feed before each row, this leaves a blank line under the summary.
        text += "\n";
        for (const auto& row : view.rows) {
            text += '\n';  // piece by piece: GCC 12 at -O3 reports a false -Wrestrict for "\n" + string
            text += markup_escape(row);
        }
    }
    if (!view.red_lines.empty()) {
        text += "\n\n<span foreground=\"#C00000\">";
        for (std::size_t i = 0; i < view.red_lines.size(); ++i) {
            // The first red line already follows the opening span, so line feeds go between lines
            // only.
            if (i)
                text += '\n';
            text += markup_escape(view.red_lines[i]);
        }
        text += "</span>";
    }
    if (!view.label_to_type.empty())
        text += "\n\n<b>" + markup_escape(view.label_to_type) + "</b>";
    return text;
}

// yad started with `argv`, or nothing when the arguments could not be made or it could not be
// started, which is logged.
std::optional<DialogProcess> start_yad(const DialogProgram& run, std::optional<std::vector<std::string>> argv) {
    // Takes the builder's result as it is, so that yad_question and yad_form share one place where
    // a refused text and a failed start are logged.
    if (!argv) {
        log_dialog_failure("yad", "was not started: a label or text it cannot take", "");
        return std::nullopt;
    }
    auto started = start_dialog_process(run, std::move(*argv), dialog_environment(run.user), false);
    if (!started)
        log_dialog_failure("yad", "could not be started", "");
    return started;
}

// Logs how a yad that gave no answer ended: an exit status that is no button, or none at all.
void log_yad_end(DialogProcess& yad, const DialogProcess::Exit& exit) {
    log_dialog_failure("yad",
                       exit.end == DialogProcess::End::exited ? "exited with status " + std::to_string(exit.code)
                                                              : std::string("ended without an exit status (a crash)"),
                       yad.first_error_line());
}

}  // namespace

std::string markup_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::optional<std::vector<std::string>> yad_confirmation_arguments(const detail::Confirmation& question) {
    if (!fixed_text_acceptable(question.confirm_label) || !fixed_text_acceptable(question.cancel_label))
        return std::nullopt;
    // The title is passed unescaped because yad shows it as plain text; the message goes into
    // markup and is escaped first, then has its backslashes doubled.
    std::vector<std::string> argv = {"yad", option("--title", question.title),
                                     option("--text", dialog_text(markup_escape(question.message)))};
    add_buttons(argv, question.confirm_label, question.cancel_label);
    if (!fits(argv))
        return std::nullopt;
    return argv;
}

std::optional<std::vector<std::string>> yad_entry_arguments(const detail::SecretPrompt& prompt) {
    if (!fixed_text_acceptable(prompt.ok_label) || !fixed_text_acceptable(prompt.cancel_label))
        return std::nullopt;
    std::vector<std::string> argv = {"yad", "--entry", "--hide-text", option("--title", prompt.caption),
                                     option("--text", dialog_text(markup_escape(prompt.message))),
                                     "--always-print-result"};
    add_buttons(argv, prompt.ok_label, prompt.cancel_label);
    if (!fits(argv))
        return std::nullopt;
    return argv;
}

std::optional<std::vector<std::string>> yad_form_arguments(const detail::FormView& view) {
    if (!fixed_text_acceptable(view.allow_label) || !fixed_text_acceptable(view.deny_label))
        return std::nullopt;
    std::vector<std::string> argv = {"yad", "--form", option("--title", view.title),
                                     option("--text", dialog_text(form_text(view))), "--always-print-result",
                                     option("--separator", kSeparator)};
    // yad takes the initial field values as positional arguments after the options, matched to the
    // --field options by order. They are gathered here and appended last; each --field needs its
    // value pushed in the same order.
    std::vector<std::string> values;
    if (view.has_chooser) {
        if (!fixed_text_acceptable(view.chooser_caption))
            return std::nullopt;
        argv.push_back(option("--field", view.chooser_caption + ":CB"));
        std::string entries;
        // "!" separates combo entries and "^" marks the preselected one: the choices Once and
        // Always with selected 1 give "Once!^Always". A selected index outside the list marks
        // none.
        for (std::size_t i = 0; i < view.choices.size(); ++i) {
            if (view.choices[i].empty() || !fixed_text_acceptable(view.choices[i]))
                return std::nullopt;
            if (i)
                entries += '!';
            if (static_cast<int>(i) == view.selected)
                entries += '^';
            entries += view.choices[i];
        }
        values.push_back(entries);
    }
    if (view.field_caption) {
        if (!fixed_text_acceptable(*view.field_caption))
            return std::nullopt;
        // A field without a ":TYPE" suffix is a plain text entry. It must stay after the chooser,
        // since yad_form takes whatever follows the first separator as its text.
        argv.push_back(option("--field", *view.field_caption));
        values.emplace_back();
    }
    add_buttons(argv, view.allow_label, view.deny_label);
    argv.insert(argv.end(), values.begin(), values.end());
    if (!fits(argv))
        return std::nullopt;
    return argv;
}

PromptAnswer yad_question(const DialogProgram& run, const detail::Confirmation& question) {
    // Taken before the start, so the time spent starting yad counts against the limit.
    const auto deadline = DialogClock::now() + question.limit;
    auto started = start_yad(run, yad_confirmation_arguments(question));
    if (!started)
        return PromptAnswer::unavailable;
    // The exit code alone carries the answer to a question; the output is not looked at.
    const auto out = started->collect(0, deadline);
    if (out.exit.end == DialogProcess::End::deadline)
        return PromptAnswer::timed_out;
    if (out.exit.end == DialogProcess::End::exited) {
        switch (out.exit.code) {
            case kYadFirstButton: return PromptAnswer::chosen;
            case kYadSecondButton:
            // Exit 0 declines here, unlike in yad_entry, where Enter in the field submits it.
            // Consent to a question needs the first button's own code.
            case kYadDefault:
            case kYadEscape: return PromptAnswer::declined;
            default: break;
        }
    }
    log_yad_end(*started, out.exit);
    return PromptAnswer::unavailable;
}

bool yad_confirmation(const DialogProgram& run, const detail::Confirmation& question) {
    // A timeout and a dialog that could not be shown both become false, the same as a refusal.
    // Callers that must tell them apart use yad_question.
    return yad_question(run, question) == PromptAnswer::chosen;
}

std::optional<SecretString> yad_entry(const DialogProgram& run, const detail::SecretPrompt& prompt) {
    auto argv = yad_entry_arguments(prompt);
    if (!argv)
        return std::nullopt;
    // Started directly rather than through start_yad, so refused arguments, a failed start and an
    // unusual exit return nothing without a log entry from this function.
    auto started = start_dialog_process(run, std::move(*argv), dialog_environment(run.user), false);
    if (!started)
        return std::nullopt;
    // The entry has no limit of its own: the owner may take as long as a passphrase takes.
    auto out = started->collect(kYadEntryOutputLimit, DialogClock::time_point::max());
    // The exit code decides, not the presence of text, because --always-print-result lets yad
    // print the entry for other buttons too. An entry over the limit is dropped whole: a shortened
    // passphrase would be a different one.
    if (out.too_long || out.exit.end != DialogProcess::End::exited ||
        (out.exit.code != kYadFirstButton && out.exit.code != kYadDefault))
        return std::nullopt;
    // Removes one line feed at most, in place, so no unprotected copy of the secret is made.
    if (!out.text.empty() && out.text.view().back() == '\n')
        out.text.truncate(out.text.size() - 1);
    return std::move(out.text);
}

std::optional<FormAnswer> yad_form(const DialogProgram& run, const detail::FormView& view) {
    const auto deadline = DialogClock::now() + view.limit;
    auto started = start_yad(run, yad_form_arguments(view));
    if (!started)
        return std::nullopt;
    const auto out = started->collect(kYadFormOutputLimit, deadline);
    // Escape and the limit print nothing: the chooser still holds what it was given.
    FormAnswer answer;
    // The index is checked before it is reported back: selected 5 with three choices gives -1, and
    // a form without a chooser gives 0.
    const bool in_range = view.selected >= 0 && view.selected < static_cast<int>(view.choices.size());
    answer.selected = view.has_chooser ? (in_range ? view.selected : -1) : 0;
    if (out.exit.end == DialogProcess::End::deadline) {
        // The button keeps FormAnswer's initial value; forced tells the caller that the limit
        // ended the form and not the owner.
        answer.forced = true;
        return answer;
    }
    // Tested before the exit code, so that cut-off output is never parsed as fields, even if the
    // first button was pressed.
    if (out.too_long) {
        log_dialog_failure("yad", "printed more than a form can hold", "");
        return std::nullopt;
    }
    if (out.exit.end != DialogProcess::End::exited) {
        log_yad_end(*started, out.exit);
        return std::nullopt;
    }
    switch (out.exit.code) {
        case kYadFirstButton: answer.button = FormButton::allow; break;
        case kYadSecondButton:
        // Enter in the text field ends the form without a button and counts as a denial, so typing
        // alone cannot allow anything.
        case kYadDefault: answer.button = FormButton::deny; break;
        case kYadEscape: return answer;
        default:
            log_yad_end(*started, out.exit);
            return std::nullopt;
    }
    // The fields in order, each followed by the separator, then a line feed. Combo entries
    // never hold the separator, so the text field (the last) is read whole.
    std::string_view rest = out.text.view();
    // For the choice Always and the text hello, yad prints "Always\x1fhello\x1f\n". Without the
    // line feed, the chooser step takes "Always" and leaves "hello\x1f", and the text step removes
    // the last separator.
    if (!rest.empty() && rest.back() == '\n')
        rest.remove_suffix(1);
    if (view.has_chooser) {
        const auto end = rest.find(kSeparator);
        const std::string_view chosen = rest.substr(0, end);
        // npos + 1 wraps to 0, so without this test output lacking a separator would be used
        // twice, as the choice and as the text.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto found = std::find(view.choices.begin(), view.choices.end(), chosen);
        // An entry that matches none of the choices gives -1 instead of keeping the preselected
        // index. With duplicate choices the first one is reported.
        answer.selected = found != view.choices.end() ? static_cast<int>(found - view.choices.begin()) : -1;
    }
    if (view.field_caption) {
        // Removes just the closing separator; one typed inside the text stays for form_field_text
        // to deal with.
        if (rest.ends_with(kSeparator))
            rest.remove_suffix(1);
        answer.text = detail::form_field_text(rest);
    }
    return answer;
}

void yad_message(const DialogProgram& run, const detail::Confirmation& view, const std::atomic<bool>& close) {
    const auto now = DialogClock::now();
    // The room left on the clock is compared with the limit before adding them. A huge limit such
    // as milliseconds::max() would otherwise overflow and give a deadline in the past; here it
    // becomes time_point::max().
    const auto left = DialogClock::time_point::max() - now;
    const auto deadline =
        view.limit <= std::chrono::milliseconds(0) ? now
        : view.limit >= std::chrono::duration_cast<std::chrono::milliseconds>(left)
            ? DialogClock::time_point::max()
            : now + std::chrono::duration_cast<DialogClock::duration>(view.limit);
    auto argv = yad_confirmation_arguments(view);
    if (!argv)
        return;
    auto started = start_dialog_process(run, std::move(*argv), dialog_environment(run.user), false);
    if (!started)
        return;
    // A limit of zero or less makes the deadline equal to now, so the loop body is skipped and
    // finish is reached at once.
    while (!close.load() && DialogClock::now() < deadline) {
        const auto step = DialogClock::now() + kMessageFlagInterval;
        // Waits for the process in steps rather than sleeping, so a pressed button ends the loop
        // early, while a set flag is noticed after about one interval. The last step is cut to the
        // deadline.
        if (started->ended_by(std::min(step, deadline)))
            break;
    }
    // Reached on all three ways out of the loop: the flag, the deadline and a dialog that ended by
    // itself. Passing the current time grants no further waiting.
    started->finish(DialogClock::now());
}

}  // namespace ct::platform::os
