/*
 * Edits a hidden line one byte at a time: feed offers each byte to in_escape first, and only a
 * byte that it declines acts as a key or is appended. The escape state and the too-long flag last
 * between calls, so a key sequence may arrive in pieces.
 */
#include "ct-platform/hidden_line_editor.hpp"

namespace ct::platform {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Whether the byte belongs to an escape sequence in progress (and so is swallowed).
bool HiddenLineEditor::in_escape(unsigned char byte) {
    switch (escape_) {
        case Escape::none:
            return false;
        case Escape::started:
            if (byte == '[') {
                escape_ = Escape::csi;
                return true;
            }
            if (byte == 'O') {
                escape_ = Escape::ss3;
                return true;
            }
            escape_ = Escape::none;  // a lone ESC: the byte is a key of its own
            return false;
        case Escape::csi:
            if (byte >= 0x20 && byte <= 0x3F)  // parameter and intermediate bytes
                return true;
            escape_ = Escape::none;
            // A byte outside the final range ends the sequence without being swallowed, so Enter
            // after an unfinished sequence still ends the entry.
            return byte >= 0x40 && byte <= 0x7E;
        case Escape::ss3:
            escape_ = Escape::none;
            return byte >= 0x40 && byte <= 0x7E;
    }
    return false;
}

void HiddenLineEditor::remove_character() noexcept {
    std::size_t n = entry_.size();
    // Steps back over continuation bytes, then cuts the lead byte too: for 61 C3 A9, n goes from 3
    // to 2 and one byte stays.
    while (n > 0 && is_continuation(entry_.data()[n - 1]))
        --n;
    entry_.truncate(n > 0 ? n - 1 : 0);
}

void HiddenLineEditor::remove_word() noexcept {
    // For "ab cd" followed by two blanks, n goes from 7 to 5 to 3, which leaves "ab" and its
    // blank.
    std::size_t n = entry_.size();
    while (n > 0 && is_blank(entry_.data()[n - 1]))
        --n;
    while (n > 0 && !is_blank(entry_.data()[n - 1]))
        --n;
    entry_.truncate(n);
}

HiddenLineEditor::Step HiddenLineEditor::feed(unsigned char byte) {
    if (in_escape(byte))
        return Step::more;
    switch (byte) {
        case '\r':
        case '\n':
            return too_long_ ? Step::failed : Step::done;
        case 0x7F:
        case 0x08:
            remove_character();
            return Step::more;
        case 0x15:  // Ctrl-U
            entry_.truncate(0);
            return Step::more;
        case 0x17:  // Ctrl-W
            remove_word();
            return Step::more;
        case 0x03:  // Ctrl-C
        case 0x04:  // Ctrl-D
            return entry_.empty() && !too_long_ ? Step::failed : Step::more;
        case 0x1B:
            escape_ = Escape::started;
            return Step::more;
        default:
            break;
    }
    // Bytes from 0x80 up pass, since the value is unsigned, and are stored without a UTF-8 check.
    if (byte < 0x20)
        return Step::more;
    if (entry_.size() >= kHiddenLineLimit) {
        // Nothing clears this flag, so shortening the entry afterwards does not make Enter
        // succeed.
        too_long_ = true;
        return Step::more;
    }
    entry_.push_back(static_cast<char>(byte));
    return Step::more;
}

}  // namespace ct::platform
