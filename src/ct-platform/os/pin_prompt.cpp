/*
 * Runs the PIN window as a separate program and talks to it over its input and output. Requests go
 * out as one JSON object per line; entries come back as binary records read into wiping buffers.
 * start_pin_prompt starts the program, sends the window description and returns a session, on
 * which next() reads an entry, answer() reports a wrong one and done() ends the exchange. All
 * reads share one deadline fixed at the start, so repeated entries do not extend it.
 */
#include "ct-platform/os/pin_prompt.hpp"

#include "ct-platform/os/program_log.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-platform/os/utf8_locale.hpp"

namespace ct::platform::os {
using ct::base::SecretBuffer;
using detail::PinSession;

namespace {

// `closed` covers end of file as well as poll and read errors; `late` means the deadline passed
// first.
enum class ReadEnd { complete, closed, late };

// Reads exactly `size` bytes into `out` by the deadline.
ReadEnd read_exact(int fd, std::uint8_t* out, std::size_t size, DialogClock::time_point deadline) {
    std::size_t have = 0;
    while (have < size) {
        // Rounded up, so 0.3 ms left still waits 1 ms instead of counting as late. The time is
        // computed anew on each pass, so partial reads and interrupted calls cannot stretch the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - DialogClock::now()).count();
        if (left <= 0)
            return ReadEnd::late;
        struct pollfd p {fd, POLLIN, 0};
        // The wait is capped so that it fits poll's int argument. When a capped wait runs out, the
        // loop simply goes round and checks the deadline again.
        const int ready = ::poll(&p, 1, left > 1'000'000 ? 1'000'000 : static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return ReadEnd::closed;
        if (ready == 0)
            continue;
        const ssize_t n = ::read(fd, out + have, size - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ReadEnd::closed;
        have += static_cast<std::size_t>(n);
    }
    return ReadEnd::complete;
}

// send may take only part of the text, so the rest is sent until nothing remains. False means the
// text may have been sent in part.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // The input is a socket: a prompt that is gone gives EPIPE, never SIGPIPE.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Owns the prompt process for the length of one PIN dialog. The mode decides how many records make
// up an entry: one for verifying, two for enrolling.
class ProgramPinSession final : public PinSession {
  public:
    ProgramPinSession(DialogProcess process, DialogClock::time_point deadline, PinEntryMode mode)
        : process_(std::move(process)), deadline_(deadline), mode_(mode) {}

    bool open(const detail::PinWindow& window) {
        return write_all(process_.input(), pin_window_message(window) + "\n");
    }

    Next next() override {
        // Returned unchanged for a record of an unexpected kind, which therefore counts as a
        // failure.
        Next result;
        char kind = 0;
        const auto end = read_record(kind, result.first);
        if (end != ReadEnd::complete)
            return ended(end, result);
        if (kind == kPinCancelRecord) {
            result.event = Event::cancel;
            return result;
        }
        if (kind != kPinEntryRecord)
            return result;  // failed
        // An enrolment sends the repeated PIN as a second record, and the owner may still cancel
        // between the two. Both texts are handed on as they are; they are not compared here.
        if (mode_ == PinEntryMode::enrol) {
            const auto again = read_record(kind, result.second);
            if (again != ReadEnd::complete)
                return ended(again, result);
            if (kind == kPinCancelRecord) {
                result.event = Event::cancel;
                return result;
            }
            if (kind != kPinRepeatRecord)
                return result;
        }
        result.event = Event::entry;
        return result;
    }

    // The window stays open after this, so another next() can follow. False means the prompt could
    // no longer be told.
    bool answer(const std::string& message) override {
        ct::base::json::Json line = ct::base::json::Json::object();
        line["answer"] = "wrong";
        line["message"] = message;
        return send(line);
    }

    // The result of the send is ignored because the exchange is over either way. Closing both ends
    // tells the program that nothing more follows, and the wait for it lasts two seconds at most,
    // less if the deadline is nearer.
    void done(std::string_view) override {
        ct::base::json::Json line = ct::base::json::Json::object();
        line["answer"] = "done";
        send(line);
        process_.close_input();
        process_.close_output();
        process_.finish(std::min(deadline_, DialogClock::now() + std::chrono::seconds(2)));
    }

  private:
    bool send(const ct::base::json::Json& line) {
        // There is nothing to write to once the input has been closed.
        if (process_.input() < 0)
            return false;
        const auto text = ct::base::json::write_compact(line);
        return write_all(process_.input(), std::string_view(text.data(), text.size())) && write_all(process_.input(), "\n");
    }

    // A record is one kind byte, a two-byte length with the high byte first, then that many bytes.
    // Length bytes 1 and 2 mean 1 * 256 + 2 = 258. The length cannot exceed 65535, and a record of
    // length 0, such as a bare cancel, is complete after its head.
    ReadEnd read_record(char& kind, SecretBuffer& bytes) {
        std::uint8_t head[3] = {};
        if (const auto end = read_exact(process_.output(), head, sizeof head, deadline_); end != ReadEnd::complete)
            return end;
        kind = static_cast<char>(head[0]);
        bytes.resize(static_cast<std::size_t>(head[1]) << 8 | head[2]);
        if (bytes.empty())
            return ReadEnd::complete;
        return read_exact(process_.output(), bytes.data(), bytes.size(), deadline_);
    }

    // Common end for a broken read. Both buffers are wiped first, so a PIN received in part or
    // without its repeat is not passed on.
    Next& ended(ReadEnd end, Next& result) {
        result.first.wipe();
        result.second.wipe();
        if (end == ReadEnd::late) {
            process_.finish(DialogClock::now());  // kills and reaps
            result.event = Event::timed_out;
        } else {
            // The stream closed early, so the program is probably exiting; a short wait lets its
            // exit status and first error line go into the log.
            const auto exit = process_.finish(std::min(deadline_, DialogClock::now() + std::chrono::seconds(2)));
            log_dialog_failure("ct-pin-prompt",
                               exit.end == DialogProcess::End::exited
                                   ? "exited with status " + std::to_string(exit.code) + " while the owner was asked"
                                   : std::string("ended while the owner was asked"),
                               process_.first_error_line());
            result.event = Event::failed;
        }
        return result;
    }

    DialogProcess process_;
    DialogClock::time_point deadline_;
    PinEntryMode mode_;
};

}  // namespace

// Builds the list from named variables instead of copying the whole environment, so other settings
// of the caller are not in it. Unset and empty variables are skipped.
std::vector<std::string> pin_prompt_environment() {
    std::vector<std::string> env;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"
#if CT_TEST_HOOKS
                             ,
                             "CORSANTH_ROOT"
#endif
         }) {
        const char* value = std::getenv(name);
        if (value && *value)
            env.push_back(std::string(name) + "=" + value);
    }
    for (std::string& variable : utf8_locale_environment())
        env.push_back(std::move(variable));
    // Fixed values, not taken from the caller, so the caller's own settings of these names have no
    // effect on the list.
    for (const char* fixed : {"GTK_IM_MODULE=gtk-im-context-simple", "NO_AT_BRIDGE=1", "GTK_THEME=Adwaita",
                              "GSETTINGS_BACKEND=memory"})
        env.emplace_back(fixed);
    return env;
}

// The member names are the protocol with the prompt program and must change on both sides
// together. The caller adds the newline that ends the message.
std::string pin_window_message(const detail::PinWindow& window) {
    ct::base::json::Json line = ct::base::json::Json::object();
    line["mode"] = window.mode == PinEntryMode::enrol ? "enrol" : "verify";
    line["title"] = window.title;
    line["purpose"] = window.purpose;
    line["first"] = window.first_caption;
    line["second"] = window.second_caption;
    line["note"] = window.note;
    line["ok"] = window.ok_label;
    line["cancel"] = window.cancel_label;
    return ct::base::json::to_std(ct::base::json::write_compact(line));
}

// Returns null when the program cannot be started or does not take its window description; both
// cases are logged here.
std::unique_ptr<PinSession> start_pin_prompt(const DialogProgram& run, const detail::PinWindow& window,
                                             DialogClock::time_point deadline) {
    auto started = start_dialog_process(run, {"ct-pin-prompt"}, pin_prompt_environment(), true);
    if (!started) {
        log_dialog_failure("ct-pin-prompt", "could not be started", "");
        return nullptr;
    }
    // The session takes over the process before the first write, so a failed open leaves the
    // process to the session's destruction.
    auto session = std::make_unique<ProgramPinSession>(std::move(*started), deadline, window.mode);
    if (!session->open(window)) {
        log_dialog_failure("ct-pin-prompt", "ended before it took its window", "");
        return nullptr;
    }
    return session;
}

}  // namespace ct::platform::os
