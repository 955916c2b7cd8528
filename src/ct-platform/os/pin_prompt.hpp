// The PIN window program (ct-pin-prompt) and the protocol spoken with it over its standard
// input and output. The agent writes JSON lines: first the window
//   {"mode":"verify"|"enrol","title":…,"purpose":…,"first":…,"second":…,"note":…,"ok":…,"cancel":…}
// then one answer per entry: {"answer":"wrong","message":…} (show the message, clear the
// fields, wait for another entry) or {"answer":"done"} (close and exit).
// The prompt writes binary records, never JSON, so a PIN never passes a JSON lexer: a kind
// byte, a two-byte big-endian length and that many UTF-8 bytes. Kinds: 'P' an entry (the
// first field), 'R' the repeated entry of an enrolment (right after its 'P'), 'C' cancel
// (length 0).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ct-platform/dialog_backend.hpp"
#include "ct-platform/os/dialog_process.hpp"

namespace ct::platform::os {

inline constexpr char kPinEntryRecord = 'P';
inline constexpr char kPinRepeatRecord = 'R';
inline constexpr char kPinCancelRecord = 'C';

// The prompt's whole environment: the display variables of this process, a UTF-8 locale
// (utf8_locale_environment) and the fixed GTK
// settings that keep input methods, accessibility buses and user themes out of the window
// (in test builds also CORSANTH_ROOT, which a test build needs to start at all).
std::vector<std::string> pin_prompt_environment();

// The window's first line.
std::string pin_window_message(const detail::PinWindow& window);

// Starts the prompt and sends it the window; nothing when it cannot be started. At the
// deadline the prompt is killed and the session reports a time-out.
std::unique_ptr<detail::PinSession> start_pin_prompt(const DialogProgram& run, const detail::PinWindow& window,
                                                     DialogClock::time_point deadline);

}  // namespace ct::platform::os
