/*
 * Makes text harmless to print in two steps: ill-formed UTF-8 is replaced first, then one pass
 * over the bytes escapes control characters.
 */
#include "ct-base/display_text.hpp"

#include "ct-base/utf.hpp"

namespace ct::base {
namespace {

void append_escape(std::string& out, unsigned code) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out.push_back(kHex[(code >> 4) & 0xF]);
    out.push_back(kHex[code & 0xF]);
}

}  // namespace

std::string escape_display_text(std::string_view text, LineFeeds line_feeds) {
    const std::string clean = utf8_lossy(text);
    std::string out;
    out.reserve(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const auto b = static_cast<unsigned char>(clean[i]);
        if (b == '\n' && line_feeds == LineFeeds::keep) {
            out.push_back('\n');
        } else if (b < 0x20 || b == 0x7F) {
            append_escape(out, b);
        } else if (b == 0xC2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) <= 0x9F) {
            // U+0080 to U+009F: in well-formed UTF-8 the only two-byte forms starting C2 80..C2 9F.
            append_escape(out, static_cast<unsigned char>(clean[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

}  // namespace ct::base
