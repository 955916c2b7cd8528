/*
 * Parses text into a Url with a state machine that reads one byte at a time, and writes a Url back
 * to text. The input is first repaired to valid UTF-8 and stripped of blanks at its ends and of
 * tabs and newlines; each state then writes to the Url or gathers text in a buffer, which the
 * host, path or query code takes over when that part ends. A host is read as IPv6, IPv4, a domain
 * or an opaque string, depending on its brackets and on whether the scheme is in a fixed table.
 * Stricter origin parsing, serializing and query building work on the finished Url.
 */
#include "ct-net/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ct-base/ascii_case.hpp"
#include "ct-base/utf.hpp"
#include "ct-net/form_urlencoded.hpp"
#include "ct-net/idna.hpp"
#include "ct-net/percent_encoding.hpp"

namespace ct::net {

namespace {

// The end of the input is handled as one more character. Bytes are widened through unsigned char
// to 0 to 255, so none of them equals this value.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
// The sign test comes first because kEof narrowed to a char would look like the byte 0xFF.
bool is_hex(int c) { return c >= 0 && percent::is_hex_digit(static_cast<char>(c)); }

// Schemes in this table accept a backslash as a slash, get domain and IPv4 handling for their
// hosts, and drop a port equal to the default; file has none to drop.
struct Special {
    std::string_view scheme;
    std::optional<std::uint16_t> default_port;
};
constexpr std::array<Special, 6> kSpecial = {
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", std::nullopt}}};

// The comparison is exact, so the scheme must already be in lower case. Null means the scheme is
// not special; otherwise the pointer refers to the constant table and stays valid.
const Special* find_special(std::string_view scheme) {
    for (const auto& s : kSpecial)
        if (s.scheme == scheme)
            return &s;
    return nullptr;
}

// ---- percent-encode sets ------------------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// True when the byte has to be escaped. The larger sets build on the smaller ones: userinfo
// contains path, which contains query. '%' is in none of them, so an escape already in the input,
// such as %2F, passes through instead of turning into %252F.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query:
            return in_set(c, EncodeSet::query) || c == '\'';
        case EncodeSet::path:
            return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::userinfo:
            return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// Input is UTF-8, so encoding each byte of a character beyond ASCII is its UTF-8
// percent-encoding.
void append_encoded(std::string& out, char ch, EncodeSet set) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set))
        percent::append_escaped(out, c);
    else
        out.push_back(ch);
}

std::string encoded(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
        append_encoded(out, ch, set);
    return out;
}

// ---- hosts --------------------------------------------------------------------------------

bool forbidden_host_code_point(unsigned char c) {
    // The length is given because the literal starts with a NUL: without it the view would end
    // there and forbid nothing.
    constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
    return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Applied after percent-decoding, so a '%' found here is a literal one, as a%25b leaves behind,
// and the host is refused.
bool forbidden_domain_code_point(unsigned char c) {
    return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Gives one part more than there are dots, so the result is never empty and callers may use back()
// unchecked: "" gives one empty part, "a.b." gives "a", "b" and "". The parts are views into
// `host`.
std::vector<std::string_view> split_at_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

// One part of an IPv4 address: decimal, octal after a leading 0, hexadecimal after 0x. Every
// character is checked even once the value is out of range (it saturates), so a long run of
// digits followed by a letter is no number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty())
        return std::nullopt;
    // The prefix decides the radix. A lone "0" is too short for the octal branch and stays
    // decimal, "0x" with nothing after it leaves no digits and counts as 0, and "08" fails because
    // 8 is no octal digit.
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;  // beyond any valid part
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_hex(c))
            digit = percent::hex_value(c);
        else if (is_digit(c) && c - '0' < radix)
            digit = c - '0';
        else
            return std::nullopt;
        // A value below 2^40 grows to less than 2^44 in one step and then stops, so 64 bits cannot
        // wrap, and a saturated value still exceeds the largest valid part, 2^32 - 1.
        if (value < kSaturated)
            value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = split_at_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last)
            digits = digits && is_digit(c);
        if (digits)
            return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = split_at_dots(host);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    // With n parts the last may fill 5 - n bytes: the bound is 2^32 for one part, 2^24 for two and
    // 256 for four.
    if (numbers.back() >= std::uint64_t{1} << (8 * (5 - numbers.size())))
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>((address >> 24) & 0xFF),
                  static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
                  static_cast<unsigned>(address & 0xFF));
    return std::string(buf);
}

// The bracket content of an IPv6 host, read character by character (hex pieces, one "::", an
// IPv4 tail); anything else, a NUL included, is refused.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    // Index of the first piece after the "::", empty until one is met; a second "::" is refused
    // because the split of zeros between the two would be ambiguous.
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return std::nullopt;
        p += 2;
        // The "::" takes up one zero piece itself, so in ::1 the 1 is first stored in piece 1 and
        // moved to the end later.
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8)
            return std::nullopt;
        // The colon that ends a piece is consumed further down, so one met here is the second of a
        // "::".
        if (at(p) == ':') {
            if (compress)
                return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits; a fifth is then neither a colon nor the end, and the address is
        // refused.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(percent::hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return std::nullopt;
            // The digits just read as hexadecimal are really the first decimal number, so go back
            // and read them again as such.
            p -= length;
            // The IPv4 tail fills two pieces, so no more than six may come before it.
            if (piece > 6)
                return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p)))
                    return std::nullopt;
                while (is_digit(at(p))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    // The optional tells "no digit yet" from a first digit 0. That lets a plain 0
                    // through and refuses leading zeros such as 01.
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the very end, as in "1:", has no piece after it.
            if (at(p) == kEof)
                return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces read after "::" to the end, last one first, and leaves zeros in between.
    // For 1::2, piece is 3 and compress is 2, so one swap exchanges pieces 7 and 2 and gives
    // 1:0:0:0:0:0:0:2. Without a "::" all eight pieces must have been written out.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Lower-case hex pieces with the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    std::optional<std::size_t> compress;
    // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison
    // below keeps the first of two equally long runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0)
            ++j;
        if (j - i > best) {
            compress = i;
            best = j - i;
        }
        i = j;
    }
    // The brackets become part of the stored host, so a port can be appended to it directly.
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && pieces[i] == 0)
            continue;
        ignore_zero = false;
        // The piece before the run has already written its own colon, so one more completes the
        // "::"; at index 0 nothing has, so both are written.
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(pieces[i]));
        out += buf;
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// The host of a scheme outside the table is neither decoded nor lower-cased, nor read as IPv4. '%'
// is allowed, so escapes stay as written, and an empty host is accepted here.
std::optional<std::string> parse_opaque_host(std::string_view input) {
    for (char c : input)
        if (forbidden_host_code_point(static_cast<unsigned char>(c)))
            return std::nullopt;
    return encoded(input, EncodeSet::c0_control);
}

// Runs before the domain is lower-cased, hence the comparison in lower case: "XN--" in any label
// counts too.
bool has_xn_label(std::string_view domain) {
    for (std::string_view label : split_at_dots(domain))
        if (label.size() >= 4 && base::ascii_lower(label.substr(0, 4)) == "xn--")
            return true;
    return false;
}

std::optional<std::string> domain_to_ascii(const std::string& domain, HostRule rule) {
    bool ascii = true;
    for (char c : domain)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // Only raw characters beyond ASCII are refused under this rule; an "xn--" label is ASCII and
    // still goes through the IDNA code.
    if (!ascii && rule == HostRule::ascii_only)
        return std::nullopt;
    // ASCII hosts keep the standard's own steps: libidn2 would also apply IDNA2008's hyphen
    // rules, which browsers do not. Hosts beyond ASCII and "xn--" labels need its checks.
    std::optional<std::string> result =
        ascii && !has_xn_label(domain) ? std::optional<std::string>(base::ascii_lower(domain))
                                       : domain_to_ascii_idna(domain);
    if (!result || result->empty())
        return std::nullopt;
    // Tested on the result, not the input, so that characters produced by the IDNA step are
    // covered as well as decoded ones.
    for (char c : *result)
        if (forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return std::nullopt;
    return result;
}

std::optional<std::string> parse_host(std::string_view input, bool special, HostRule rule) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return std::nullopt;
        const auto pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
        if (!pieces)
            return std::nullopt;
        return serialize_ipv6(*pieces);
    }
    if (!special)
        return parse_opaque_host(input);
    std::string bytes;
    percent::append_decoded(bytes, input);
    // Percent escapes may spell bytes that are no UTF-8; they become U+FFFD, which IDNA refuses.
    auto ascii = domain_to_ascii(base::utf8_lossy(bytes), rule);
    if (!ascii)
        return std::nullopt;
    if (ends_in_number(*ascii))
        return parse_ipv4(*ascii);
    return ascii;
}

// ---- paths --------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || base::ascii_lower(s) == "%2e"; }

// An escaped dot counts as a dot, so /a/%2E%2e/b climbs exactly as /a/../b does.
bool is_double_dot(std::string_view s) {
    const std::string lower = base::ascii_lower(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Both "C:" and "C|" count; the path state rewrites the second form to the first.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// ---- the parser ---------------------------------------------------------------------------

enum class State {
    // The states follow the URL Standard; its states for resolving against a base URL have no
    // counterpart here.
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Trims C0 controls and spaces at both ends and removes every tab and newline.
std::string preprocess(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    // Compared as unsigned char: where char is signed, the bytes of characters beyond ASCII are
    // negative and would be trimmed as controls.
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
            out.push_back(text[i]);
    return out;
}

// p_ marks the byte that step() looks at. A state may switch to another one and move p_ back so
// that the new state reads the same byte again. buffer_ is handed over empty between states,
// except for a drive letter going from file_host to path. run() moves the Url out, so a Parser
// serves for one call.
class Parser {
  public:
    Parser(std::string input, HostRule rule) : input_(std::move(input)), rule_(rule) {}

    std::optional<Url> run() {
        // After each step the pointer moves on, unless it rests on the end of the input; a
        // step may move it back (to -1 at most, from the first position).
        for (p_ = 0;; ++p_) {
            // The end of the input is passed on as kEof, and the test for leaving comes after the
            // step: a state that moves back at the end keeps the loop going, so the next state
            // sees kEof as well and can finish its own part.
            if (!step(at(p_)))
                return std::nullopt;
            if (p_ == size())
                break;
        }
        finish_path();
        return std::move(url_);
    }

  private:
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
    int at(std::ptrdiff_t i) const {
        return i >= 0 && i < size() ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)]) : kEof;
    }
    // The text after the current byte. At the end of the input the start would lie beyond size(),
    // where substr throws, hence the empty view.
    std::string_view remaining() const {
        return p_ + 1 <= size() ? std::string_view(input_).substr(static_cast<std::size_t>(p_ + 1))
                                : std::string_view();
    }
    // run() adds one after every step, so back() makes the next step read the current byte again,
    // and back(n + 1) returns to the byte n places earlier.
    void back(std::size_t n = 1) { p_ -= static_cast<std::ptrdiff_t>(n); }
    bool special() const { return special_ != nullptr; }

    // Handles one byte or kEof in the current state; false ends the parse without a URL.
    bool step(int c) {
        switch (state_) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer_.push_back(base::ascii_lower(static_cast<char>(c)));
                    state_ = State::scheme;
                    return true;
                }
                return false;  // no scheme, and no base URL to lean on

            case State::scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer_.push_back(base::ascii_lower(static_cast<char>(c)));
                    return true;
                }
                if (c != ':')
                    return false;
                url_.scheme = std::move(buffer_);
                // A moved-from string has no specified content, so it is emptied explicitly before
                // the next state collects into it.
                buffer_.clear();
                special_ = find_special(url_.scheme);
                if (url_.scheme == "file") {
                    state_ = State::file;
                } else if (special()) {
                    state_ = State::special_authority_slashes;
                } else if (remaining().starts_with('/')) {
                    // The slash after the colon is skipped here, so the next byte decides: a
                    // second slash opens an authority, anything else belongs to the path.
                    state_ = State::path_or_authority;
                    ++p_;
                } else {
                    // Without a slash, as in mailto:a@b, the rest is kept as one string written
                    // straight to url_.path, and finish_path leaves it alone.
                    url_.opaque_path = true;
                    state_ = State::opaque_path;
                }
                return true;

            case State::special_authority_slashes:
                state_ = State::special_authority_ignore_slashes;
                if (c == '/' && remaining().starts_with('/'))
                    ++p_;
                else
                    back();
                return true;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state_ = State::authority;
                    back();
                }
                return true;

            case State::path_or_authority:
                if (c == '/') {
                    state_ = State::authority;
                } else {
                    state_ = State::path;
                    back();
                }
                return true;

            case State::authority:
                // The last '@' ends the credentials. An earlier one turns out to belong to them
                // and is put back as %40: for a@b@host the username grows from "a" to "a%40b".
                if (c == '@') {
                    if (at_sign_seen_)
                        buffer_.insert(0, "%40");
                    at_sign_seen_ = true;
                    for (char ch : buffer_) {
                        // The first colon separates username from password and is dropped; later
                        // ones belong to the password and are escaped.
                        if (ch == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        append_encoded(password_token_seen_ ? url_.password : url_.username, ch, EncodeSet::userinfo);
                    }
                    buffer_.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (at_sign_seen_ && buffer_.empty())
                        return false;
                    back(buffer_.size() + 1);
                    buffer_.clear();
                    state_ = State::host;
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                return true;

            case State::host:
                // A colon within brackets is part of an IPv6 address and does not start a port.
                if (c == ':' && !inside_brackets_) {
                    if (buffer_.empty())
                        return false;
                    if (!take_host())
                        return false;
                    state_ = State::port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    back();
                    if (special() && buffer_.empty())
                        return false;
                    if (!take_host())
                        return false;
                    state_ = State::path_start;
                } else {
                    if (c == '[')
                        inside_brackets_ = true;
                    if (c == ']')
                        inside_brackets_ = false;
                    buffer_.push_back(static_cast<char>(c));
                }
                return true;

            case State::port:
                if (is_digit(c)) {
                    // Leading zeros are allowed; a value past 65535 fails, so stop counting there.
                    if (port_value_ <= 65535)
                        port_value_ = port_value_ * 10 + static_cast<std::uint32_t>(c - '0');
                    port_digits_ = true;
                    return true;
                }
                if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (port_digits_) {
                        if (port_value_ > 65535)
                            return false;
                        const auto port = static_cast<std::uint16_t>(port_value_);
                        if (!special() || special_->default_port != port)
                            url_.port = port;
                    }
                    state_ = State::path_start;
                    back();
                    return true;
                }
                return false;

            case State::file:
                url_.has_host = true;
                url_.host.clear();
                if (c == '/' || c == '\\') {
                    state_ = State::file_slash;
                } else {
                    state_ = State::path;
                    back();
                }
                return true;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state_ = State::file_host;
                } else {
                    state_ = State::path;
                    back();
                }
                return true;

            case State::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    back();
                    if (is_windows_drive_letter(buffer_)) {
                        // The drive letter is the path's first segment, not a host; the buffer
                        // carries it into the path state.
                        state_ = State::path;
                    } else if (buffer_.empty()) {
                        state_ = State::path_start;
                    } else {
                        auto host = parse_host(buffer_, true, rule_);
                        if (!host)
                            return false;
                        url_.host = *host == "localhost" ? std::string() : std::move(*host);
                        buffer_.clear();
                        state_ = State::path_start;
                    }
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                return true;

            case State::path_start:
                if (special()) {
                    state_ = State::path;
                    if (c != '/' && c != '\\')
                        back();
                } else if (c == '?') {
                    url_.query.emplace();
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment.emplace();
                    state_ = State::fragment;
                } else if (c != kEof) {
                    state_ = State::path;
                    if (c != '/')
                        back();
                }
                return true;

            case State::path:
                if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special() && c == '\\');
                    // Dot segments are resolved as soon as they end. If no slash follows, an empty
                    // segment is added to keep the trailing slash: /a/b/.. drops "b" and becomes
                    // /a/, not /a.
                    if (is_double_dot(buffer_)) {
                        shorten_path();
                        if (!slash)
                            segments_.emplace_back();
                    } else if (is_single_dot(buffer_)) {
                        if (!slash)
                            segments_.emplace_back();
                    } else {
                        if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(buffer_))
                            buffer_[1] = ':';
                        segments_.push_back(buffer_);
                    }
                    buffer_.clear();
                    if (c == '?') {
                        url_.query.emplace();
                        state_ = State::query;
                    } else if (c == '#') {
                        url_.fragment.emplace();
                        state_ = State::fragment;
                    }
                } else {
                    append_encoded(buffer_, static_cast<char>(c), EncodeSet::path);
                }
                return true;

            case State::opaque_path:
                if (c == '?') {
                    url_.query.emplace();
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment.emplace();
                    state_ = State::fragment;
                } else if (c != kEof) {
                    // Only control characters and bytes beyond ASCII are escaped here; spaces and
                    // quotes stay as they are.
                    append_encoded(url_.path, static_cast<char>(c), EncodeSet::c0_control);
                }
                return true;

            case State::query:
                // The state that led here has already set the query to an empty string, so it can
                // be dereferenced, and a bare "?" gives an empty query instead of none.
                if (c == '#' || c == kEof) {
                    *url_.query += encoded(buffer_, special() ? EncodeSet::special_query : EncodeSet::query);
                    buffer_.clear();
                    if (c == '#') {
                        url_.fragment.emplace();
                        state_ = State::fragment;
                    }
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                return true;

            case State::fragment:
                if (c != kEof)
                    append_encoded(*url_.fragment, static_cast<char>(c), EncodeSet::fragment);
                return true;
        }
        return false;
    }

    // Used both before a port and before a path. On failure the buffer is left as it is, since the
    // parse ends there.
    bool take_host() {
        auto host = parse_host(buffer_, special(), rule_);
        if (!host)
            return false;
        url_.host = std::move(*host);
        url_.has_host = true;
        buffer_.clear();
        return true;
    }

    void shorten_path() {
        if (url_.scheme == "file" && segments_.size() == 1 && is_normalized_windows_drive_letter(segments_[0]))
            return;
        if (!segments_.empty())
            segments_.pop_back();
    }

    // Each segment brings its own leading slash, so no segments give an empty path and a single
    // empty one gives "/".
    void finish_path() {
        if (url_.opaque_path)
            return;
        url_.path.clear();
        for (const auto& segment : segments_) {
            url_.path.push_back('/');
            url_.path += segment;
        }
    }

    std::string input_;
    HostRule rule_;
    Url url_;
    // Null until the scheme has been read, and afterwards for every scheme outside the table.
    const Special* special_ = nullptr;
    State state_ = State::scheme_start;
    std::ptrdiff_t p_ = 0;
    std::string buffer_;
    std::vector<std::string> segments_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    std::uint32_t port_value_ = 0;
    // Tells a missing port from port 0, since both leave port_value_ at 0.
    bool port_digits_ = false;
};

}  // namespace

// The repair to UTF-8 comes first, so that escaping byte by byte later spells whole characters.
std::optional<Url> parse_url(std::string_view text, HostRule host_rule) {
    return Parser(preprocess(base::utf8_lossy(text)), host_rule).run();
}

bool is_loopback_host(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']'))
        host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']'))
        host.remove_suffix(1);
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

std::optional<Url> parse_origin_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url)
        return std::nullopt;
    const bool loopback = is_loopback_host(url->host);
    if (!(url->scheme == "https" || (url->scheme == "http" && loopback)))
        return std::nullopt;
    // Query and fragment are tested for presence, so even a bare trailing "?" or "#" is refused. A
    // URL typed without a final slash passes, as the parser has made its path "/".
    if (!url->has_host || url->host.empty() || !url->username.empty() || !url->password.empty() || url->query ||
        url->fragment || url->opaque_path || url->path != "/")
        return std::nullopt;
    // The parser leaves out a port equal to the scheme's default, so https with one is not on 443.
    if (url->scheme == "https" && url->port)
        return std::nullopt;
    return url;
}

// An IPv6 host already has its brackets, so the result reads [::1]:8080. A port left out as the
// default does not reappear.
std::string host_and_port(const Url& url) {
    std::string out = url.host;
    if (url.port) {
        out.push_back(':');
        out += std::to_string(*url.port);
    }
    return out;
}

std::string serialize_url(const Url& url) {
    std::string out = url.scheme + ":";
    if (url.has_host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) {
                out.push_back(':');
                out += url.password;
            }
            out.push_back('@');
        }
        out += host_and_port(url);
    } else if (!url.opaque_path && url.path.starts_with("//")) {
        // Without "/." the empty first segment would read back as an authority.
        out += "/.";
    }
    out += url.path;
    // Presence decides, not content, so an empty query still gets its "?"; the fragment works
    // alike.
    if (url.query) {
        out.push_back('?');
        out += *url.query;
    }
    if (url.fragment) {
        out.push_back('#');
        out += *url.fragment;
    }
    return out;
}

// Name and value are form-encoded one by one, so an '&' or '=' inside them cannot be taken for a
// separator. The query already there is kept as it is.
void append_query_pair(Url& url, std::string_view name, std::string_view value) {
    // value_or copies the old query before emplace replaces it; without one, the new query starts
    // empty.
    std::string& query = url.query.emplace(url.query.value_or(std::string()));
    // Separates from an earlier pair only: adding a=1 and then b=2 to an empty query gives
    // a=1&b=2.
    if (!query.empty())
        query.push_back('&');
    query += form_urlencode(name);
    query.push_back('=');
    query += form_urlencode(value);
}

}  // namespace ct::net
