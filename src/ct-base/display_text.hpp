// Text bound for the owner's terminal or a dialog. Descriptions, names, purposes and other
// texts that an AI session can set would otherwise carry escape sequences that repaint or
// forge what the owner reads, so every such text goes through here before it is shown.
#pragma once

#include <string>
#include <string_view>

namespace ct::base {

enum class LineFeeds {
    keep,    // a message whose own line breaks are part of its layout
    escape,  // a text printed as one field of a line (tables, lists)
};

// The text with every control character written as "\u" and four lowercase hexadecimal
// digits (ESC becomes "\u001b"): C0 (U+0000 to U+001F, tab and carriage return included),
// DEL and C1 (U+0080 to U+009F). Line feeds stay when `line_feeds` is keep. Ill-formed
// UTF-8 is shown as U+FFFD, since a terminal may read a stray byte 0x9B as a control
// sequence introducer. Everything else passes unchanged.
std::string escape_display_text(std::string_view text, LineFeeds line_feeds = LineFeeds::keep);

}  // namespace ct::base
