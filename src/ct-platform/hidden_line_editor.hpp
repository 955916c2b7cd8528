// The key handling of hidden console input, apart from the terminal: bytes in, the entry
// out. The entry is secret: it lives in a wiping buffer, and what Backspace, Ctrl-U and
// Ctrl-W remove is overwritten.
#pragma once

#include <cstddef>

#include "ct-base/secret.hpp"

namespace ct::platform {

// An entry longer than this many bytes fails (its remaining keys are still taken up to
// Enter, so that none of them reaches whatever reads the terminal next).
inline constexpr std::size_t kHiddenLineLimit = 262144;

class HiddenLineEditor {
  public:
    enum class Step { more, done, failed };

    // One byte typed. CR or LF ends the entry; DEL and BS remove one UTF-8 character;
    // Ctrl-U clears; Ctrl-W removes the last word and the blanks after it; Ctrl-C and
    // Ctrl-D fail an empty entry and are ignored otherwise; escape sequences (ESC "[" or
    // ESC "O", their parameter and intermediate bytes, a final byte 0x40 to 0x7E; the
    // bracketed-paste markers among them) are swallowed; other control bytes are ignored.
    Step feed(unsigned char byte);

    const ct::base::SecretString& entry() const noexcept { return entry_; }
    ct::base::SecretString take() noexcept { return std::move(entry_); }

  private:
    enum class Escape { none, started, csi, ss3 };
    bool in_escape(unsigned char byte);
    void remove_character() noexcept;
    void remove_word() noexcept;

    ct::base::SecretString entry_;
    Escape escape_ = Escape::none;
    bool too_long_ = false;
};

}  // namespace ct::platform
