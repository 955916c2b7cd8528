// Test builds only: answers owner dialogs from a script staged in the test root, so that
// whole-program tests can drive the programs that ask the owner. The script is
// <root>/opt/corsanth/test-dialog-script and must pass the installed-file rule, so only
// root can have put it there. One answer per line, taken in order by each process:
//   confirm yes | confirm no | secret TEXT | secret      (the last: nothing entered)
//   prompt first | prompt cancel | prompt timeout | prompt fail
//   form allow INDEX [REASON] | form deny [REASON] | form confirm TEXT
//   form cancel | form close | form timeout | form fail
//   pin ENTRY…  (entries in order; an enrolment takes them in pairs; when they run out the
//                prompt times out)
//   pin cancel [ENTRY…]  (the entries, then the owner cancels)
//   message              (a waiting message: shown until its close flag is set or its limit
//                         passes)
//   wait-for PATH        (not a dialog: the next dialog waits until PATH exists, at most
//                         five minutes, so that a test can hold an answer back until it has
//                         seen what must come first)
// A dialog of another kind than the next line, or past the script's end, could not be
// shown. Each dialog is reported on standard error as one line with everything it showed
// and its answer (secrets and PINs written "<secret>"), and also appended to
// <root>/test-dialogs/transcript when that folder belongs to the running user and has mode
// 0700 (programs whose standard error goes nowhere).
#if CT_TEST_HOOKS

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ct-base/display_text.hpp"
#include "ct-base/paths.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-platform/dialog_backend.hpp"
#include "ct-platform/trust.hpp"

namespace ct::platform::detail {
namespace {

using ct::base::SecretBuffer;
using ct::base::SecretString;

constexpr std::string_view kSecret = "<secret>";

std::string seconds(std::chrono::milliseconds limit) {
    return "limit " + std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) + "s";
}

std::string joined(const std::vector<std::string>& items, std::string_view separator = "; ") {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? std::string(separator) : std::string()) + items[i];
    return out;
}

// The line's words after its kind.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The rest of `line` after `prefix` and one space, or empty.
std::string rest_after(std::string_view line, std::string_view prefix) {
    if (line.size() <= prefix.size() + 1)
        return {};
    return std::string(line.substr(prefix.size() + 1));
}

void report(const std::string& what) {
    const std::string line =
        "corsanth-test-dialog: " + ct::base::escape_display_text(what, ct::base::LineFeeds::escape) + "\n";
    std::fputs(line.c_str(), stderr);
    const ct::base::UniqueFd dir(::open((ct::base::paths::root() / "test-dialogs").c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
        return;
    const ct::base::UniqueFd file(
        ::openat(dir.get(), "transcript", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file)
        (void)!::write(file.get(), line.data(), line.size());
}

constexpr std::string_view kWaitFor = "wait-for ";
constexpr std::chrono::minutes kWaitForLimit{5};
constexpr std::chrono::milliseconds kWaitForStep{20};

// Holds the script back until the named file exists (or the limit passed); reported first,
// so that a test sees the script has reached the step before it makes the file.
void wait_for_file(const std::string& path) {
    report("wait-for: " + path);
    const auto until = std::chrono::steady_clock::now() + kWaitForLimit;
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() >= until) {
            report("wait-for: " + path + " | absent");
            return;
        }
        std::this_thread::sleep_for(kWaitForStep);
    }
}

// The script's lines, read once per process, and the next one to answer with.
std::optional<std::string> next_line() {
    static std::mutex mutex;
    static std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        std::ifstream in(ct::base::paths::install_dir() / "test-dialog-script");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }();
    static std::size_t cursor = 0;
    std::lock_guard lock(mutex);
    while (cursor < lines.size() && lines[cursor].starts_with(kWaitFor))
        wait_for_file(lines[cursor++].substr(kWaitFor.size()));
    if (cursor >= lines.size())
        return std::nullopt;
    return lines[cursor++];
}

// The next line when it is of `kind`; nothing (could not be shown) otherwise.
std::optional<std::string> next_of(std::string_view kind) {
    auto line = next_line();
    if (!line)
        return std::nullopt;
    if (*line != kind && !line->starts_with(std::string(kind) + " "))
        return std::nullopt;
    return line;
}

class ScriptedPin final : public PinSession {
  public:
    ScriptedPin(const PinWindow& window, std::vector<std::string> entries, bool cancel)
        : window_(window), entries_(entries.begin(), entries.end()), cancel_(cancel) {
        for (auto& e : entries)
            ct::base::secure_wipe(e.data(), e.size());
    }
    ~ScriptedPin() override {
        for (auto& e : entries_)
            ct::base::secure_wipe(e.data(), e.size());
    }

    Next next() override {
        Next n;
        if (entries_.empty()) {
            n.event = cancel_ ? Event::cancel : Event::timed_out;
            return n;
        }
        n.event = Event::entry;
        n.first = take();
        if (window_.mode == PinEntryMode::enrol)
            n.second = entries_.empty() ? SecretBuffer() : take();
        return n;
    }

    bool answer(const std::string& message) override {
        messages_.push_back(message);
        return true;
    }

    void done(std::string_view outcome) override {
        std::vector<std::string> captions = {window_.first_caption};
        if (window_.mode == PinEntryMode::enrol)
            captions.push_back(window_.second_caption);
        std::string entered;
        // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for `"" + string`.
        for (int i = 0; i < taken_; ++i) {
            if (i)
                entered += ' ';
            entered += kSecret;
        }
        report("pin: " + window_.title + " | " + (window_.mode == PinEntryMode::enrol ? "enrol" : "verify") + " | " +
               window_.purpose + " | " + joined(captions) + " | " + window_.note + " | " + window_.ok_label + " | " +
               window_.cancel_label + " | entries: " + entered + " | messages: " + joined(messages_) + " | " +
               std::string(outcome));
    }

  private:
    SecretBuffer take() {
        std::string& e = entries_.front();
        SecretBuffer out{std::string_view(e)};
        ct::base::secure_wipe(e.data(), e.size());
        entries_.pop_front();
        ++taken_;
        return out;
    }

    PinWindow window_;
    std::deque<std::string> entries_;
    bool cancel_;
    std::vector<std::string> messages_;
    int taken_ = 0;
};

class ScriptedBackend final : public DialogBackend {
  public:
    std::optional<SecretString> prompt_secret(const SecretPrompt& prompt) override {
        const auto answer = next_of("secret");
        std::optional<SecretString> entry;
        if (answer && answer->size() > 7)
            entry = SecretString(std::string_view(*answer).substr(7));
        report("secret: " + prompt.caption + " | " + prompt.message + " | " + prompt.ok_label + " | " +
               prompt.cancel_label + " | " + (entry ? std::string(kSecret) : answer ? "none" : "unavailable"));
        return entry;
    }

    bool confirm(const Confirmation& c) override {
        const auto answer = next_of("confirm");
        const bool yes = answer && *answer == "confirm yes";
        report("confirm: " + c.title + " | " + c.message + " | " + c.confirm_label + " | " + c.cancel_label + " | " +
               seconds(c.limit) + " | " + (yes ? "yes" : answer ? "no" : "unavailable"));
        return yes;
    }

    PromptAnswer pre_prompt(const Confirmation& c) override {
        const auto answer = next_of("prompt");
        const std::string given = answer ? rest_after(*answer, "prompt") : "unavailable";
        report("prompt: " + c.title + " | " + c.message + " | " + c.confirm_label + " | " + c.cancel_label + " | " +
               seconds(c.limit) + " | " + given);
        if (given == "first")
            return PromptAnswer::chosen;
        if (given == "cancel")
            return PromptAnswer::declined;
        if (given == "timeout")
            return PromptAnswer::timed_out;
        return PromptAnswer::unavailable;  // "fail", and a dialog the script does not answer
    }

    std::optional<FormAnswer> form(const FormView& view) override {
        const auto line = next_of("form");
        std::optional<FormAnswer> answer;
        if (line)
            answer = read_form_answer(view, *line);
        std::vector<std::string> choices;
        for (std::size_t i = 0; i < view.choices.size(); ++i)
            choices.push_back((static_cast<int>(i) == view.selected ? "*" : "") + view.choices[i]);
        std::string given = "unavailable";
        if (answer) {
            given = answer->button == FormButton::allow  ? "allow"
                    : answer->button == FormButton::deny ? "deny"
                                                         : "cancel";
            if (answer->forced)
                given += " forced";
            given += " " + std::to_string(answer->selected) + " [" + answer->text + "]";
        }
        report("form: " + view.title + " | " + view.summary + " | rows: " + joined(view.rows) +
               " | red: " + joined(view.red_lines) +
               " | chooser: " + (view.has_chooser ? view.chooser_caption + ": " + joined(choices) : "none") +
               " | field: " + (view.field_caption ? *view.field_caption : "none") + " | type: " + view.label_to_type +
               " | " + view.allow_label + " | " + view.deny_label + " | " + seconds(view.limit) + " | " + given);
        return answer;
    }

    std::unique_ptr<PinSession> pin(const PinWindow& window, std::chrono::steady_clock::time_point) override {
        const auto line = next_of("pin");
        if (!line) {
            report("pin: " + window.title + " | " + window.purpose + " | unavailable");
            return nullptr;
        }
        auto entries = words(*line);
        entries.erase(entries.begin());
        const bool cancel = !entries.empty() && entries.front() == "cancel";
        if (cancel)
            entries.erase(entries.begin());
        return std::make_unique<ScriptedPin>(window, std::move(entries), cancel);
    }

    void message(const Confirmation& c, const std::atomic<bool>& close) override {
        const std::string shown = "message: " + c.title + " | " + c.message + " | " + c.confirm_label + " | " +
                                  c.cancel_label + " | " + seconds(c.limit) + " | ";
        if (!next_of("message")) {
            report(shown + "unavailable");
            return;
        }
        const auto opened = std::chrono::steady_clock::now();
        while (!close.load()) {
            const auto shown_for =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
            if (shown_for >= c.limit)
                break;
            std::this_thread::sleep_for(std::min(kMessageFlagInterval / 4, c.limit - shown_for));
        }
        report(shown + (close.load() ? "closed" : "timed out"));
    }

  private:
    static std::optional<FormAnswer> read_form_answer(const FormView& view, const std::string& line) {
        FormAnswer answer;
        const int in_range = view.selected >= 0 && view.selected < static_cast<int>(view.choices.size());
        answer.selected = view.has_chooser ? (in_range ? view.selected : -1) : 0;
        const auto w = words(line);
        const std::string what = w.size() > 1 ? w[1] : "";
        std::string text;
        if (what == "allow") {
            if (w.size() < 3)
                return std::nullopt;
            answer.button = FormButton::allow;
            answer.selected = std::stoi(w[2]);
            text = rest_after(line, "form allow " + w[2]);
        } else if (what == "deny") {
            answer.button = FormButton::deny;
            text = rest_after(line, "form deny");
        } else if (what == "confirm") {
            answer.button = FormButton::allow;
            text = rest_after(line, "form confirm");
        } else if (what == "timeout") {
            answer.forced = true;
        } else if (what != "cancel" && what != "close") {
            return std::nullopt;  // "fail" and anything unknown
        }
        if (view.field_caption)
            answer.text = form_field_text(text);
        return answer;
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
