/*
 * Reads the decrypted vault document, and the encrypted file around it, from JSON text straight
 * into records without building a tree of the whole. One Reader cursor moves forward through the
 * text; object() walks the braces and hands each key to a function that must consume exactly its
 * value. Unknown members and values of free shape go to the general JSON parser on their own piece
 * of text. A single false unwinds the whole read to an empty result, which means "not read here"
 * and not always "ill-formed", since repeated keys and unusual numbers are refused too. vault_data
 * and vault_credential walk the same grammar and have to be changed together.
 */
#include "ct-vault/document_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/json_unescape.hpp"
#include "ct-vault/key_metadata.hpp"

namespace ct::vault {

namespace {

using base::json::Json;
using base::json::String;

// The limit for the document as a whole. A value handed to the tree parser gets what its enclosing
// objects leave: a member of a credential record lies inside four objects and gets kMaxDepth - 4.
constexpr std::size_t kMaxDepth = base::json::kDefaultMaxDepth;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed UTF-8 sequence (RFC 3629) that starts with the byte at `p`
// (0x80 or above), or 0 when it is ill-formed or cut off by `end`.
// Whether any of the 8 bytes at `p` ends or escapes a string or needs a closer look: a quote,
// a backslash, a control character or a byte of a multi-byte sequence. Exact, so the plain
// bytes before a hit are skipped 8 at a time (a vault's ciphertext member is megabytes of them).
bool needs_a_look(const unsigned char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t w;
    // Copied because `p` can have any alignment. The byte order of the machine does not matter, as
    // only the presence of a hit is used, not its place.
    std::memcpy(&w, p, sizeof w);
    // A zero byte borrows and sets its high bit, which `~v` lets through. For a quote, 0x22 ^ 0x22
    // = 0 and 0 - 1 = 0xFF, a hit; for 'a', 0x61 ^ 0x22 = 0x43 and 0x42 has no high bit. A borrow
    // can wrongly flag a byte only above a real hit, so the yes or no stays exact.
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    // 0x1F - 0x20 wraps to 0xFF and is flagged, while 0x20 - 0x20 = 0 is not, so a space stays a
    // plain byte. Bytes of 0x80 and above are masked out here and caught by `w & kHigh`.
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned lead = p[0];
    // Tests the end before it reads the byte, so a sequence cut off by the end of the text gives 0
    // without reading past it.
    auto in = [&](std::size_t i, unsigned lo, unsigned hi) { return p + i < end && p[i] >= lo && p[i] <= hi; };
    // Leads 0xC0 and 0xC1 could only start overlong forms. They fall through to 0, as do stray
    // continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF)
        return in(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The second byte has a narrower range after two leads: E0 9F BF would be an overlong
        // U+07FF, and ED A0 80 would be the surrogate U+D800.
        const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last one there is.
        const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// A cursor over the text. Every reading function skips the white space JSON allows before a
// token and returns false, leaving the position undefined, on anything it does not accept.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Consumes `c` when it is the next token.
    bool eat(char c) {
        // A failed eat moves over white space only, so the caller can try another token at the
        // same place, as object() does with '}' and then a key.
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool at_end() {
        skip_space();
        return pos_ == text_.size();
    }

    // Whether the next token starts with `c`, which is not consumed; the position is then
    // that character's offset.
    bool next_is(char c) {
        skip_space();
        return pos_ < text_.size() && text_[pos_] == c;
    }
    std::size_t position() const noexcept { return pos_; }

    // Consumes the literal when it is the next token; what follows it is for the caller's
    // next token to accept or refuse.
    bool literal(std::string_view word) {
        skip_space();
        // Near the end substr gives a shorter piece, which cannot equal the word, so nothing past
        // the text is read.
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    // On anything but null the next token is left in place. The `in.null() || ...` calls below
    // depend on that to read the real value afterwards.
    bool null() { return literal("null"); }

    bool boolean(bool& out) {
        if (literal("true")) {
            out = true;
            return true;
        }
        if (literal("false")) {
            out = false;
            return true;
        }
        return false;
    }

    // An integer without sign, fraction or exponent, at most `max`. Other number forms are
    // left to the tree reader.
    bool small_unsigned(std::uint64_t max, std::uint64_t& out) {
        skip_space();
        std::size_t i = pos_;
        std::uint64_t value = 0;
        // A leading zero is the whole integer: "0" is read, while "07" is refused by the digit
        // test below.
        if (i < text_.size() && text_[i] == '0') {
            ++i;
        } else {
            for (; i < text_.size() && is_digit(text_[i]); ++i) {
                // Tested after each digit, so the value never grows far past `max`. With 255,
                // "256" is refused at its third digit, when 25 * 10 + 6 = 256. `max` has to leave
                // room for one more digit in 64 bits.
                value = value * 10 + static_cast<std::uint64_t>(text_[i] - '0');
                if (value > max)
                    return false;
            }
            if (i == pos_)
                return false;
        }
        // "1.0" and "1e0" are refused here although they equal 1. Other characters, such as a
        // comma, end the number and stay for the next token.
        if (i < text_.size() && (is_digit(text_[i]) || text_[i] == '.' || text_[i] == 'e' || text_[i] == 'E'))
            return false;
        out = value;
        pos_ = i;
        return true;
    }

    // A JSON string. The view points into the text (no escapes) or into the reader's wiping
    // scratch text, and holds until the next string is read.
    bool string(std::string_view& out) {
        skip_space();
        const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
        const std::size_t n = text_.size();
        if (pos_ >= n || p[pos_] != '"')
            return false;
        const std::size_t start = pos_ + 1;
        std::size_t i = start;
        // First pass: looks for the closing quote without copying, so a string without escapes
        // costs no memory. The position moves only when the string is complete.
        for (;;) {
            // Stops short of the last 7 bytes, where an 8-byte read would pass the end. Those
            // bytes, and each one that needs a look, go through the tests below.
            while (i + 8 <= n && !needs_a_look(p + i))
                i += 8;
            if (i >= n)
                return false;
            const unsigned c = p[i];
            if (c == '"') {
                out = text_.substr(start, i - start);
                pos_ = i + 1;
                return true;
            }
            if (c == '\\')
                break;
            if (c < 0x20)
                return false;
            if (c < 0x80) {
                ++i;
                continue;
            }
            const std::size_t len = utf8_sequence(p + i, p + n);
            if (len == 0)
                return false;
            i += len;
        }
        // Second pass, from the first backslash on: the plain part is copied and everything after
        // it is appended. For "a\nb" the scratch text gets "a", then the line feed, then "b". It
        // is overwritten by the next string with an escape, which is why callers copy what they
        // keep.
        scratch_.assign(text_.data() + start, i - start);
        for (;;) {
            if (i >= n)
                return false;
            const unsigned c = p[i];
            if (c == '"') {
                out = std::string_view(scratch_.data(), scratch_.size());
                pos_ = i + 1;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                const std::size_t len = utf8_sequence(p + i, p + n);
                if (len == 0)
                    return false;
                scratch_.append(text_.data() + i, len);
                i += len;
                continue;
            }
            if (c != '\\') {
                scratch_.push_back(static_cast<char>(c));
                ++i;
                continue;
            }
            // Gives the offset after the escape, or 0 when it is refused. 0 cannot be a real
            // offset, because the opening quote already lies before `i`.
            i = base::json::append_unescaped(text_, i, scratch_);
            if (i == 0)
                return false;
        }
    }

    // Any JSON value, read by the tree reader on its own text with the depth the
    // `enclosing` containers leave it. `out` may be null when the value is only checked.
    bool tree_value(std::size_t enclosing, Json* out) {
        std::string_view span;
        // The depth test has to come first: both are unsigned, so `kMaxDepth - enclosing` would
        // wrap to a huge allowance.
        if (enclosing >= kMaxDepth || !span_of_value(span))
            return false;
        auto doc = base::json::parse(span, kMaxDepth - enclosing);
        if (!doc.ok())
            return false;
        if (out)
            *out = doc->release();
        return true;
    }

    // The same, kept as a document (which remembers repeated keys for record readers).
    std::optional<base::json::Document> tree_document(std::size_t enclosing) {
        std::string_view span;
        if (enclosing >= kMaxDepth || !span_of_value(span))
            return std::nullopt;
        // The parser sees only this value, so without the reduced limit each nested value would
        // get the full depth again.
        auto doc = base::json::parse(span, kMaxDepth - enclosing);
        if (!doc.ok())
            return std::nullopt;
        return std::move(*doc);
    }

  private:
    void skip_space() {
        while (pos_ < text_.size() && is_space(text_[pos_]))
            ++pos_;
    }

    // The extent of the next value, found loosely (brackets counted, strings skipped): the
    // tree reader then checks that it is exactly one well-formed value.
    bool span_of_value(std::string_view& span) {
        skip_space();
        const std::size_t n = text_.size();
        std::size_t i = pos_;
        if (i >= n)
            return false;
        const char first = text_[i];
        if (first == '"') {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string. A backslash at the very end carries `i` past `n`, which the test below
            // catches.
            for (++i; i < n && text_[i] != '"'; ++i)
                if (text_[i] == '\\')
                    ++i;
            if (i >= n)
                return false;
            ++i;
        } else if (first == '{' || first == '[') {
            std::size_t depth = 0;
            // Brackets inside strings must not count, or a text such as "}" would end the value
            // early. The kind of bracket is not compared: "[}" passes as a span and is then
            // refused by the parser.
            bool in_string = false;
            for (; i < n; ++i) {
                const char c = text_[i];
                if (in_string) {
                    if (c == '\\')
                        ++i;
                    else if (c == '"')
                        in_string = false;
                } else if (c == '"') {
                    in_string = true;
                } else if (c == '{' || c == '[') {
                    // The first character is a bracket and brings the depth to 1, so the decrement
                    // below never starts from zero.
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    break;
                }
            }
            if (i >= n)
                return false;
            ++i;
        } else {
            // These characters cover true, false, null and numbers such as -1.5E+3; a comma, a
            // closing bracket or white space ends the run. "nulltrue" becomes one span, which the
            // parser refuses.
            while (i < n && (is_digit(text_[i]) || (text_[i] >= 'a' && text_[i] <= 'z') || text_[i] == '-' ||
                             text_[i] == '+' || text_[i] == '.' || text_[i] == 'E'))
                ++i;
            if (i == pos_)
                return false;
        }
        span = text_.substr(pos_, i - pos_);
        pos_ = i;
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    String scratch_;
};

// `{ "key": value, ... }`, with `member(key)` reading each value. The key's view holds only
// until the member reads a string.
template <typename Member>
bool object(Reader& in, Member&& member) {
    if (!in.eat('{'))
        return false;
    // The empty object is settled here because the loop demands a key each time round. That also
    // refuses a trailing comma, as in {"a":1,}.
    if (in.eat('}'))
        return true;
    do {
        std::string_view key;
        // Strictly left to right: the key is read, then the colon, then `member` has to consume
        // the whole value, since a comma or the closing brace must come next.
        if (!in.string(key) || !in.eat(':') || !member(key))
            return false;
    } while (in.eat(','));
    return in.eat('}');
}

// Which members of a record have been read; a member met twice is refused.
class Members {
  public:
    // The position in `names` is also the case label in the callers' switches and the number given
    // to first and has, so a name list and its switch have to be reordered together.
    template <std::size_t N>
    static int index(std::string_view key, const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == key)
                return static_cast<int>(i);
        return -1;
    }
    bool first(int i) {
        // `i` has to be between 0 and 31. Callers turn away the -1 of an unknown name first, and
        // the longest list here has 12 names.
        const std::uint32_t bit = 1u << i;
        if (seen_ & bit)
            return false;
        seen_ |= bit;
        return true;
    }
    bool has(int i) const { return (seen_ >> i) & 1u; }

  private:
    std::uint32_t seen_ = 0;
};

bool text(Reader& in, std::string& out) {
    std::string_view s;
    if (!in.string(s))
        return false;
    // Copied at once, because the view may point into scratch text that the next string
    // overwrites.
    out.assign(s);
    return true;
}

bool secret_text(Reader& in, base::SecretString& out) {
    std::string_view s;
    if (!in.string(s))
        return false;
    // Into the record's own buffer: a new text for every credential would double the
    // allocations of a large document.
    out.wipe();
    out.append(s);
    return true;
}

// Null counts as absent.
bool optional_text(Reader& in, std::optional<std::string>& out) {
    if (in.null())
        return true;
    return text(in, out.emplace());
}

// A map of texts; a repeated key (which the tree reader settles by the later entry) is left to it.
bool text_map(Reader& in, TextMap& out) {
    return object(in, [&](std::string_view key) {
        // The key is copied into the map before its value is read, as reading the value can
        // overwrite the key's view. try_emplace leaves an existing entry alone, and `added` then
        // stops the read.
        auto [it, added] = out.try_emplace(std::string(key));
        return added && text(in, it->second);
    });
}

bool optional_text_map(Reader& in, std::optional<TextMap>& out) {
    if (in.null())
        return true;
    return text_map(in, out.emplace());
}

// `depth` counts the objects open around this one's members, itself included; each reader passes
// depth + 1 to the object it nests. Inside a credential record, at 4, the http object is at 5, its
// inject rule at 6 and this one at 7.
bool basic_auth(Reader& in, std::size_t depth, BasicAuth& out) {
    static constexpr std::array<std::string_view, 2> kNames = {"username", "password"};
    Members seen;
    return object(in,
                  [&](std::string_view key) {
                      const int i = Members::index(key, kNames);
                      // An unknown member has to be valid JSON but is then dropped. It never
                      // reaches `seen`, so a repeated unknown name is not noticed.
                      if (i < 0)
                          return in.tree_value(depth, nullptr);
                      if (!seen.first(i))
                          return false;
                      return text(in, i == 0 ? out.username : out.password);
                  }) &&
           seen.has(0) && seen.has(1);
}

// No member is required: an empty object is read as a rule that is present but has nothing set.
bool inject_rule(Reader& in, std::size_t depth, InjectRule& out) {
    static constexpr std::array<std::string_view, 3> kNames = {"headers", "query", "basic"};
    Members seen;
    return object(in, [&](std::string_view key) {
        const int i = Members::index(key, kNames);
        if (i < 0)
            return in.tree_value(depth, nullptr);
        if (!seen.first(i))
            return false;
        switch (i) {
            case 0:
                return optional_text_map(in, out.headers);
            case 1:
                return optional_text_map(in, out.query);
            default:
                // `emplace` runs only when the value is not null, so a null leaves `basic` absent
                // and does not create an empty one.
                return in.null() || basic_auth(in, depth + 1, out.basic.emplace());
        }
    });
}

// `method` and `url` are required and have to be strings. `headers` and `query` may be missing or
// null, and both cases leave them absent.
bool test_request(Reader& in, std::size_t depth, TestRequest& out) {
    static constexpr std::array<std::string_view, 4> kNames = {"method", "url", "headers", "query"};
    Members seen;
    return object(in,
                  [&](std::string_view key) {
                      const int i = Members::index(key, kNames);
                      if (i < 0)
                          return in.tree_value(depth, nullptr);
                      if (!seen.first(i))
                          return false;
                      switch (i) {
                          case 0:
                              return text(in, out.method);
                          case 1:
                              return text(in, out.url);
                          case 2:
                              return optional_text_map(in, out.headers);
                          default:
                              return optional_text_map(in, out.query);
                      }
                  }) &&
           seen.has(0) && seen.has(1);
}

// Appends to `out`, so it relies on starting from an empty list; credential_record provides that
// by creating a new HttpConfig each time. An empty array is accepted, null is not.
bool host_list(Reader& in, std::vector<std::string>& out) {
    if (!in.eat('['))
        return false;
    if (in.eat(']'))
        return true;
    do {
        if (!text(in, out.emplace_back()))
            return false;
    } while (in.eat(','));
    return in.eat(']');
}

// `allowed_hosts` and `proxy_only` have to be present and not null, so a configuration without
// them fails the read and gets no default. `inject` and `test` may be missing or null.
bool http_config(Reader& in, std::size_t depth, HttpConfig& out) {
    static constexpr std::array<std::string_view, 4> kNames = {"inject", "allowed_hosts", "proxy_only", "test"};
    Members seen;
    return object(in,
                  [&](std::string_view key) {
                      const int i = Members::index(key, kNames);
                      if (i < 0)
                          return in.tree_value(depth, nullptr);
                      if (!seen.first(i))
                          return false;
                      switch (i) {
                          case 0:
                              return in.null() || inject_rule(in, depth + 1, out.inject.emplace());
                          case 1:
                              return host_list(in, out.allowed_hosts);
                          case 2:
                              return in.boolean(out.proxy_only);
                          default:
                              return in.null() || test_request(in, depth + 1, out.test.emplace());
                      }
                  }) &&
           seen.has(1) && seen.has(2);
}

// All three members are required strings; a type without a description has to store an empty one.
bool type_record(Reader& in, std::size_t depth, TypeRecord& out) {
    static constexpr std::array<std::string_view, 3> kNames = {"description", "createdAt", "updatedAt"};
    Members seen;
    return object(in,
                  [&](std::string_view key) {
                      const int i = Members::index(key, kNames);
                      if (i < 0)
                          return in.tree_value(depth, nullptr);
                      if (!seen.first(i))
                          return false;
                      return text(in, i == 0 ? out.description : i == 1 ? out.created_at : out.updated_at);
                  }) &&
           seen.has(0) && seen.has(1) && seen.has(2);
}

// For members whose shape is not fixed here: they are kept as a JSON tree. `out` is filled only
// after the parse succeeds, and null leaves it as it was.
bool tree_value_box(Reader& in, std::size_t enclosing, std::optional<base::json::JsonBox>& out) {
    if (in.null())
        return true;
    Json value;
    if (!in.tree_value(enclosing, &value))
        return false;
    out.emplace(std::move(value));
    return true;
}

// Only the two time stamps are required; other members that are missing leave their field as it
// was in `out`. Both document readers come through here, so a new member needs a name, a case and,
// if required, a test at the end. Inserting a name in the middle shifts the numbers 10 and 11
// tested there.
bool credential_record(Reader& in, std::size_t depth, CredentialRecord& out) {
    static constexpr std::array<std::string_view, 12> kNames = {
        "kind",     "value",       "config",     "secrets",   "state",     "generation",
        "http",     "template",    "description", "attributes", "createdAt", "updatedAt"};
    Members seen;
    return object(in,
                  [&](std::string_view key) {
                      const int i = Members::index(key, kNames);
                      if (i < 0)
                          return in.tree_value(depth, nullptr);
                      if (!seen.first(i))
                          return false;
                      switch (i) {
                          case 0: {
                              if (in.null())
                                  return true;
                              std::string_view name;
                              if (!in.string(name))
                                  return false;
                              // An unknown kind name fails the whole read, so it is not mistaken
                              // for a record without a kind, which a missing or null member gives.
                              out.kind = parse_kind(name);
                              return out.kind.has_value();
                          }
                          case 1:
                              return secret_text(in, out.value);
                          case 2:
                              return tree_value_box(in, depth, out.config);
                          case 3: {
                              if (in.null())
                                  return true;
                              // An empty object gives a map that is present and empty, which
                              // differs from the absent map of a null.
                              auto& secrets = out.secrets.emplace();
                              return object(in, [&](std::string_view name) {
                                  auto [it, added] = secrets.try_emplace(std::string(name));
                                  return added && secret_text(in, it->second);
                              });
                          }
                          case 4:
                              return tree_value_box(in, depth, out.state);
                          case 5:
                              return optional_text(in, out.generation);
                          case 6:
                              return in.null() || http_config(in, depth + 1, out.http.emplace());
                          case 7:
                              return optional_text(in, out.template_id);
                          case 8:
                              return text(in, out.description);
                          case 9:
                              return text_map(in, out.attributes);
                          case 10:
                              return text(in, out.created_at);
                          default:
                              return text(in, out.updated_at);
                      }
                  }) &&
           seen.has(10) && seen.has(11);
}

bool document_version(Reader& in, std::uint8_t& out) {
    std::uint64_t version = 0;
    // The limit makes the narrowing below exact: 256 is refused here, where the cast alone would
    // turn it into 0. Whether the version is a supported one is not decided here.
    if (!in.small_unsigned(255, version))
        return false;
    out = static_cast<std::uint8_t>(version);
    return true;
}

// The members of the document.
constexpr std::array<std::string_view, 4> kDocumentMembers = {"version", "types", "credentials", "private_metadata"};

// Only `version` is required; without `types` or `credentials` their maps stay empty. The two are
// not compared, so credentials under a type that `types` does not list are still read. The fixed
// depths count the open objects: 1 for the document's members, 2 inside private_metadata, 3 inside
// a type record and 4 inside a credential record.
bool vault_data(Reader& in, VaultData& out) {
    Members seen;
    return object(in,
                  [&](std::string_view key) {
                      const int i = Members::index(key, kDocumentMembers);
                      if (i < 0)
                          return in.tree_value(1, nullptr);
                      if (!seen.first(i))
                          return false;
                      switch (i) {
                          case 0:
                              return document_version(in, out.version);
                          case 1:
                              return object(in, [&](std::string_view name) {
                                  auto [it, added] = out.types.try_emplace(std::string(name));
                                  return added && type_record(in, 3, it->second);
                              });
                          case 2:
                              return object(in, [&](std::string_view type) {
                                  // A type that appears twice is refused even when its two groups
                                  // share no credential name; they are never merged.
                                  auto [bucket, added] = out.credentials.try_emplace(std::string(type));
                                  return added && object(in, [&](std::string_view name) {
                                      auto [it, new_name] = bucket->second.try_emplace(std::string(name));
                                      return new_name && credential_record(in, 4, it->second);
                                  });
                              });
                          default:
                              return object(in, [&](std::string_view ns) {
                                  const std::string name(ns);
                                  Json value;
                                  // The value is parsed before the map is asked, so a repeated
                                  // name is found by `emplace` afterwards and still fails the
                                  // read.
                                  if (!in.tree_value(2, &value))
                                      return false;
                                  return out.private_metadata.emplace(name, base::json::JsonBox(std::move(value)))
                                      .second;
                              });
                      }
                  }) &&
           seen.has(0);
}

// Whether `piece` is a view into `whole` (rather than into the reader's scratch text).
bool views_into(std::string_view whole, std::string_view piece) {
    // std::less orders pointers into different buffers, for which the plain operator promises no
    // order. A piece that ends exactly where the text ends is still inside.
    const std::less<const char*> before;
    return !before(piece.data(), whole.data()) && !before(whole.data() + whole.size(), piece.data() + piece.size());
}

// The repeated-key check of a read that keeps no map: the keys of one object, as views into
// the document.
bool all_distinct(std::vector<std::string_view>& keys) {
    // Sorting brings equal keys together, so one pass over neighbours finds a repeat. The document
    // order is lost, which is fine because the lists serve this check only.
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// vault_data's grammar and checks, member for member, keeping only the asked credential: the
// other records are read into one scratch record, their keys into lists checked for repeats.
// A key with escapes is not read here (its view would not outlast the next string).
bool vault_credential(Reader& in, std::string_view text, std::string_view type, std::string_view name,
                      DocumentCredential& out) {
    Members seen;
    // `keys` is reused for each object and cleared before it. `buckets` has to be separate: it
    // collects type names while `keys` is refilled for the credentials of each type.
    std::vector<std::string_view> keys;
    std::vector<std::string_view> buckets;
    TypeRecord type_scratch;
    // Keeps values from one record to the next, as missing and null members leave a field alone.
    // That is harmless only because nothing looks at its contents.
    CredentialRecord scratch;
    const auto key_of = [&](std::string_view key, std::vector<std::string_view>& list) {
        // Refuses the whole read and does not skip the key: a skipped one could be a repeat, or
        // the very name asked for.
        if (!views_into(text, key))
            return false;
        list.push_back(key);
        return true;
    };
    return object(in,
                  [&](std::string_view key) {
                      const int i = Members::index(key, kDocumentMembers);
                      if (i < 0)
                          return in.tree_value(1, nullptr);
                      if (!seen.first(i))
                          return false;
                      switch (i) {
                          case 0:
                              return document_version(in, out.version);
                          case 1:
                              keys.clear();
                              return object(in,
                                            [&](std::string_view t) {
                                                if (!key_of(t, keys))
                                                    return false;
                                                // Recorded apart from the record, so that the caller
                                                // can tell an unknown type from an unknown name
                                                // within a known type.
                                                if (t == type)
                                                    out.type_known = true;
                                                return type_record(in, 3, type_scratch);
                                            }) &&
                                     all_distinct(keys);
                          case 2:
                              return object(in,
                                            [&](std::string_view t) {
                                                if (!key_of(t, buckets))
                                                    return false;
                                                const bool asked_type = t == type;
                                                // Names have to be distinct within one type only;
                                                // the same name under two types is allowed, so the
                                                // list starts again here.
                                                keys.clear();
                                                return object(in,
                                                              [&](std::string_view n) {
                                                                  if (!key_of(n, keys))
                                                                      return false;
                                                                  if (asked_type && n == name) {
                                                                      // A second match would replace the first record, so
                                                                      // it is refused at once. Repeats of other names come
                                                                      // out when their object ends.
                                                                      if (out.record)
                                                                          return false;
                                                                      return credential_record(in, 4,
                                                                                               out.record.emplace());
                                                                  }
                                                                  // The only member a record reads
                                                                  // by adding to what is there.
                                                                  scratch.attributes.clear();
                                                                  return credential_record(in, 4, scratch);
                                                              }) &&
                                                       all_distinct(keys);
                                            }) &&
                                     all_distinct(buckets);
                          // Values are checked and dropped, but repeated names still fail the
                          // read, as they do in vault_data.
                          default:
                              keys.clear();
                              return object(in,
                                            [&](std::string_view ns) {
                                                return key_of(ns, keys) && in.tree_value(2, nullptr);
                                            }) &&
                                     all_distinct(keys);
                      }
                  }) &&
           seen.has(0);
}

}  // namespace

std::optional<VaultData> read_vault_document(std::string_view bytes) {
    Reader in(bytes);
    VaultData out;
    // The end test refuses text after the closing brace, which the object reader itself does not
    // look at.
    if (!vault_data(in, out) || !in.at_end())
        return std::nullopt;
    return out;
}

std::optional<DocumentCredential> read_vault_document_credential(std::string_view text, std::string_view type,
                                                                 std::string_view name) {
    Reader in(text);
    DocumentCredential out;
    // Reading goes on to the end even after the credential is found, so damage or a repeated key
    // later in the document still gives no result.
    if (!vault_credential(in, text, type, name, out) || !in.at_end())
        return std::nullopt;
    return out;
}

// `head` may be just the beginning of a file: only the members before `ct` have to be complete,
// and nothing after its opening quote is looked at. For {"v":1,"ct":"AB"} the result is 12, the
// offset of the quote that opens AB.
std::optional<std::size_t> find_encrypted_file_ct(std::string_view head) {
    Reader in(head);
    if (!in.eat('{') || in.eat('}'))
        return std::nullopt;
    do {
        std::string_view key;
        if (!in.string(key) || !in.eat(':'))
            return std::nullopt;
        // next_is skips white space first, so position() is the quote itself and not the place
        // after the colon. A `ct` that is not a string gives nothing.
        if (key == "ct")
            return in.next_is('"') ? std::optional<std::size_t>(in.position()) : std::nullopt;
        if (!in.tree_value(1, nullptr))
            return std::nullopt;
    } while (in.eat(','));
    return std::nullopt;
}

// With `ct_text` the ciphertext is handed out as a view and `out.ct` stays empty, which spares a
// copy of the largest member; `bytes` then has to outlive the view. The view may be set before a
// later member fails, so it counts only when a result is returned.
std::optional<EncryptedFile> read_encrypted_file(std::string_view bytes, std::string_view* ct_text) {
    static constexpr std::array<std::string_view, 6> kNames = {"v", "alg", "iv", "tag", "ct", "master_key"};
    Reader in(bytes);
    EncryptedFile out;
    Members seen;
    const bool read = object(in, [&](std::string_view key) {
        const int i = Members::index(key, kNames);
        if (i < 0)
            return in.tree_value(1, nullptr);
        if (!seen.first(i))
            return false;
        switch (i) {
            case 0: {
                std::uint64_t v = 0;
                if (!in.small_unsigned(255, v))
                    return false;
                out.v = static_cast<std::uint8_t>(v);
                return true;
            }
            case 1:
                return text(in, out.alg);
            case 2:
                return text(in, out.iv);
            case 3:
                return text(in, out.tag);
            case 4: {
                if (!ct_text)
                    return text(in, out.ct);
                std::string_view ct;
                // A `ct` written with escapes would lie in the scratch text, which ends with this
                // function's Reader, so its view cannot be handed out.
                if (!in.string(ct) || ct.data() < bytes.data() || ct.data() + ct.size() > bytes.data() + bytes.size())
                    return false;
                *ct_text = ct;
                return true;
            }
            default: {
                if (in.null())
                    return true;
                // Kept as a document because the metadata reader also needs to know about repeated
                // keys, which a plain tree no longer shows.
                const auto doc = in.tree_document(1);
                if (!doc)
                    return false;
                auto metadata = read_master_key_metadata_json(*doc, doc->root());
                // The reader's own error is dropped: the caller learns only that the file was not
                // read here.
                if (!metadata.ok())
                    return false;
                out.master_key = std::move(*metadata);
                return true;
            }
        }
    });
    if (!read || !in.at_end())
        return std::nullopt;
    // Covers the first five names, `v` to `ct`. `master_key`, number 5, is left out because a file
    // may lack it, which reads the same as null.
    for (int i = 0; i < 5; ++i)
        if (!seen.has(i))
            return std::nullopt;
    return out;
}

}  // namespace ct::vault
