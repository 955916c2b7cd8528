/*
 * Encodes by appending straight to the output container and decodes by splitting the raw text
 * before unescaping it. Both encoders share append_form_encoded, so plain and wiping strings get
 * the same bytes. parse_form cuts at "&" and "=" while the text is still escaped, so a "%26" or
 * "%3D" inside a value stays data.
 */
#include "ct-net/form_urlencoded.hpp"

#include "ct-base/utf.hpp"
#include "ct-net/percent_encoding.hpp"

namespace ct::net {

namespace {

bool stays_as_is(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

template <typename Out>
void append_form_encoded(Out& out, std::string_view text) {
    // A literal "+" is escaped to "%2B", which keeps it apart from the "+" that stands for a
    // space.
    for (char c : text) {
        if (stays_as_is(c))
            out.push_back(c);
        else if (c == ' ')
            out.push_back('+');
        else
            percent::append_escaped(out, static_cast<unsigned char>(c));
    }
}

// Decodes one name or value; a copy with U+FFFD is made only for ill-formed UTF-8, and the
// decoded bytes are wiped either way.
ct::base::SecretString decode_piece(std::string_view piece) {
    ct::base::SecretString bytes;
    bytes.reserve(piece.size());
    percent::append_decoded(bytes, piece, true);
    if (ct::base::is_valid_utf8(bytes.view()))
        return bytes;
    std::string lossy = ct::base::utf8_lossy(bytes.view());
    ct::base::SecretString text(lossy);
    ct::base::secure_wipe(lossy.data(), lossy.size());
    return text;
}

}  // namespace

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_form_encoded(out, text);
    return out;
}

ct::base::SecretString serialize_form(std::span<const FormField> fields) {
    ct::base::SecretString out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0)
            out.push_back('&');
        append_form_encoded(out, fields[i].first);
        out.push_back('=');
        append_form_encoded(out, fields[i].second);
    }
    return out;
}

std::vector<FormPair> parse_form(std::string_view text) {
    std::vector<FormPair> pairs;
    std::size_t start = 0;
    // The bound is inclusive: "a=1&" leaves start equal to size(), where find and substr are still
    // valid. The last piece sets start to size() + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty())
            continue;
        const std::size_t eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        // Without "=" the name is the whole piece, and npos + 1 would wrap to 0 and repeat it as
        // the value. Only the first "=" splits: "a=b=c" gives "a" and "b=c".
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        pairs.push_back(FormPair{std::string(decode_piece(name).view()), decode_piece(value)});
    }
    return pairs;
}

}  // namespace ct::net
