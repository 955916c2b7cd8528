/*
 * Turns JSON text into a Document and reads typed records out of it, with errors that say what was
 * wrong without quoting values from the input. parse() drives the library's parser with a
 * DocumentBuilder, which fills the Document's tree and notes in it every repeated key, filed under
 * the address of the object that holds it. RecordReader::open then checks the shape of one value,
 * asks the Document about repeats, and keeps a pointer to the value for the typed getters. The
 * value must therefore outlive the reader, and must be the one inside the Document, not a copy,
 * for repeats to be found.
 */
#include "ct-base/json_strict.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace ct::base::json {

namespace {

using ObjectT = Json::object_t;
using ArrayT = Json::array_t;

std::string at_byte(std::size_t pos) { return " at byte " + std::to_string(pos); }

// Byte offset (1-based, like the parser's) of the first container opening deeper than
// max_depth, or nothing. Only called on text that is well-formed JSON up to that point.
std::optional<std::size_t> find_too_deep(std::string_view text, std::size_t max_depth) {
    // With max_depth 2, the text [[[ takes depth to 3 at offset 2, so the answer is byte 3.
    // Siblings do not add up: [[],[]] never goes past 2.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                return i + 1;
        } else if (c == ']' || c == '}') {
            // A closer without an opener leaves the depth at 0; an unsigned count would otherwise
            // wrap round and make the next opener look too deep.
            if (depth)
                --depth;
        }
    }
    return std::nullopt;
}

}  // namespace

// Counts brackets only and builds nothing, so success says nothing about the syntax. The error has
// the same wording as the one parse() gives for text nested too deep.
Status check_depth(std::string_view text, std::size_t max_depth) {
    if (const auto at = find_too_deep(text, max_depth))
        return Error::invalid("recursion limit exceeded" + at_byte(*at));
    return {};
}

// Null means either that the value is no object or that the member is absent. A member whose value
// is JSON null still gives a pointer. The pointer leads into the object and lasts only as long as
// that member does.
const Json* find_member(const Json& object, std::string_view name) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The view points at the string inside the object, without a copy, so it must not be kept past a
// change to that member.
std::optional<std::string_view> text_member(const Json& object, std::string_view name) {
    const Json* found = find_member(object, name);
    if (found == nullptr || !found->is_string())
        return std::nullopt;
    const auto& text = found->get_ref<const String&>();
    return std::string_view(text.data(), text.size());
}

// An indent of -1 puts everything on one line, and text above ASCII is written as it is. With the
// replace handler, ill-formed UTF-8 in a string comes out as U+FFFD, where the library's default
// would throw.
String write_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

String write_compact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

String write_indented(const Json& value) { return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace); }

Document::Document() : root_(std::make_unique<Json>()) {}
// Moving hands over the pointer to the root, so the tree stays where it is and the addresses that
// repeated_ is keyed by remain right. The Document moved from has no root left, and release() must
// not be called on it.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

bool Document::key_repeated(const Json& object, std::string_view key) const {
    if (!object.is_object())
        return false;
    // The lookup goes by the object's address, not its content: an equal copy of the object is not
    // found and counts as having no repeats.
    const auto it = repeated_.find(&object.get_ref<const ObjectT&>());
    if (it == repeated_.end())
        return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const String& k) { return std::string_view(k.data(), k.size()) == key; });
}

Json Document::release() {
    // The notes on repeated keys go first, since the objects they point to leave with the value.
    // Afterwards the Document holds a JSON null and key_repeated() answers false for the released
    // objects.
    repeated_.clear();
    Json out = std::move(*root_);
    *root_ = Json();
    return out;
}

// Builds the value through the parser's event interface, which lets it see each key as it
// arrives (a DOM parse would have silently kept one of two repeated keys).
class DocumentBuilder : public nlohmann::json_sax<Json> {
  public:
    // The builder writes straight into the Document, which must outlive it. When parsing fails,
    // the Document is left with the part built so far.
    DocumentBuilder(Document& doc, std::size_t max_depth) : doc_(doc), max_depth_(max_depth) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    // The parser hands over only integers written with a minus sign here (the others arrive
    // unsigned), so a 0 is "-0": minus zero is a double, as every peer's reader takes it.
    bool number_integer(number_integer_t v) override { return v == 0 ? put(Json(-0.0)) : put(Json(v)); }
    // An integer too large for 64 bits does not come here: the library passes it on as a double,
    // so read_unsigned() and read_signed() later refuse it.
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    // Strings and keys are copied out of the lexer's buffer rather than moved: a copy is one
    // allocation of the text's size, and the buffer keeps its room for the next token.
    bool string(string_t& v) override { return put(Json(v)); }
    bool binary(binary_t&) override { return fail_plain("binary values are not JSON"); }

    bool start_object(std::size_t) override {
        // The stack holds the containers already open, so a limit of 2 lets two in and refuses the
        // third, the same one find_too_deep() points at. Returning false stops the parser without
        // a parse_error event, hence the flag.
        if (stack_.size() >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        Json* slot = place(Json(nlohmann::detail::value_t::object));
        stack_.push_back(slot);
        return true;
    }
    bool key(string_t& k) override {
        // The library keeps an object's map in its own allocation. Its address stays the same when
        // the Json holding it moves, for instance when a surrounding array grows, so it can serve
        // as the key into repeated_.
        auto& obj = stack_.back()->get_ref<ObjectT&>();
        // A new key starts out as null and gets its value from the next event. For a repeated key
        // the old value stays until that event overwrites it, so the last value wins. A key seen
        // three times is noted twice, which key_repeated() does not mind.
        const auto [it, added] = obj.try_emplace(k);
        if (!added) {
            // This has to run while the old value is still there, as it walks that value to find
            // the objects inside.
            forget_objects_in(it->second);
            doc_.repeated_[&obj].push_back(k);
        }
        member_slot_ = &it->second;
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (stack_.size() >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        Json* slot = place(Json(nlohmann::detail::value_t::array));
        stack_.push_back(slot);
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        error_position_ = position;
        error_id_ = ex.id;
        // The exception text quotes the input; only its class is looked at, never passed on.
        invalid_utf8_ = std::strstr(ex.what(), "UTF-8") != nullptr;
        return false;
    }

    // True once a whole value has been read, be it a scalar or a container closed again. An error
    // after that point can only concern what follows the value.
    bool root_complete() const { return root_set_ && stack_.empty(); }
    bool too_deep() const { return too_deep_; }
    std::size_t error_position() const { return error_position_; }
    int error_id() const { return error_id_; }
    bool invalid_utf8() const { return invalid_utf8_; }
    const std::string& plain_error() const { return plain_error_; }

  private:
    // Puts a value where the parser now stands and gives its final address: the root when nothing
    // is open, else the end of the open array or the slot of the last key. The address stays good
    // while a container is filled, because its parent gets no further elements until it is closed.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            *doc_.root_ = std::move(v);
            root_set_ = true;
            return doc_.root_.get();
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            auto& arr = top.get_ref<ArrayT&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *member_slot_ = std::move(v);
        return member_slot_;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool fail_plain(std::string text) {
        plain_error_ = std::move(text);
        return false;
    }
    // A repeated key replaces the earlier value; facts about objects inside it must go, or a
    // later object allocated at the same address would inherit them.
    void forget_objects_in(const Json& v) {
        // The object's own note goes, then those of its children, through arrays as well. Scalars
        // hold no objects and end the descent.
        if (v.is_object()) {
            doc_.repeated_.erase(&v.get_ref<const ObjectT&>());
            for (const auto& [k, child] : v.get_ref<const ObjectT&>())
                forget_objects_in(child);
        } else if (v.is_array()) {
            for (const auto& child : v.get_ref<const ArrayT&>())
                forget_objects_in(child);
        }
    }

    Document& doc_;
    std::size_t max_depth_;
    // The open containers, outermost first; they are owned by the tree in doc_, not by the stack.
    std::vector<Json*> stack_;
    // Set by key() and used by the very next value. After a nested object closes it is stale, but
    // the outer object's next event is then a key, which sets it again, or its end.
    Json* member_slot_ = nullptr;
    bool root_set_ = false;
    bool too_deep_ = false;
    bool invalid_utf8_ = false;
    std::size_t error_position_ = 0;
    int error_id_ = 0;
    std::string plain_error_;
};

Result<Document> parse(std::string_view text, std::size_t max_depth) {
    // A byte-order mark is not JSON white space; the parser would skip it silently.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0)
        return Error::invalid("syntax error" + at_byte(1));

    // The builder holds a reference to doc, so doc is declared first and destroyed last.
    Document doc;
    DocumentBuilder builder(doc, max_depth);
    // The text parser is used directly: the generic entry point also instantiates the binary
    // format readers, which do not accept a custom string type.
    auto input = nlohmann::detail::input_adapter(text.begin(), text.end());
    nlohmann::detail::parser<Json, decltype(input)> parser(std::move(input), nullptr,
                                                           /*allow_exceptions=*/false, /*skip_comments=*/false);
    // In strict mode the parser also asks for the end of the input after the value, so anything
    // but white space there is an error.
    const bool ok = parser.sax_parse(&builder, /*strict=*/true);
    if (ok) {
        // The library's lexer takes a NUL byte for the end of the input, so a value followed by
        // NUL and more text parses. A raw NUL is never valid inside a value, so one left in an
        // accepted text lies after the value.
        if (const auto nul = text.find('\0'); nul != std::string_view::npos)
            return Error::invalid("trailing characters" + at_byte(nul + 1));
        return doc;
    }
    // The builder's own refusals are tested before the error position is read, since no
    // parse_error event came with them and the position is still 0. The text is scanned again here
    // because the start events carry no offset.
    if (builder.too_deep())
        return Error::invalid("recursion limit exceeded" + at_byte(find_too_deep(text, max_depth).value_or(text.size())));
    if (!builder.plain_error().empty())
        return Error::invalid(builder.plain_error());
    const std::size_t pos = builder.error_position();
    // A number such as 1e400 is well-formed but fits no finite double; the library reports it with
    // this id of its own.
    if (builder.error_id() == 406)
        return Error::invalid("number out of range" + at_byte(pos));
    // In `{} x` the root is whole when byte 4 fails, so the message speaks of trailing characters.
    // Tested before the UTF-8 case, this also covers ill-formed bytes after the value.
    if (builder.root_complete())
        return Error::invalid("trailing characters" + at_byte(pos));
    if (builder.invalid_utf8())
        return Error::invalid("invalid UTF-8" + at_byte(pos));
    // The lexer counts the read that finds the end as one more byte. For `[1` the error stands at
    // 3, one past the size of 2, which tells text cut short from a bad byte within it.
    if (pos >= text.size() + 1 || text.empty())
        return Error::invalid("unexpected end of input" + at_byte(pos));
    return Error::invalid("syntax error" + at_byte(pos));
}

// Goes by how the number is stored: 5 parsed from text is unsigned, while 5.0 and -5 are not and
// give nothing. A Json made in code from a signed int is refused too, even when positive.
std::optional<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max) {
    if (!value.is_number_unsigned())
        return std::nullopt;
    const auto v = value.get<std::uint64_t>();
    if (v > max)
        return std::nullopt;
    return v;
}

std::optional<std::int64_t> read_signed(const Json& value) {
    // The unsigned case must come first, because the library's is_number_integer() is true for
    // unsigned numbers as well and get() would then wrap. 9223372036854775808, one above the
    // largest int64, gives nothing. So does -0, which the builder stores as a double.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// ---- RecordReader ----

Result<RecordReader> RecordReader::open(const Document* doc, const Json& value, std::string_view record,
                                        std::initializer_list<std::string_view> members, std::size_t min_array) {
    // The reader keeps the address of value but its own copies of the record and member names, so
    // the caller's name list may be temporary.
    RecordReader r;
    r.value_ = &value;
    r.record_ = std::string(record);
    for (auto m : members)
        r.members_.emplace_back(m);
    if (value.is_array()) {
        r.array_form_ = true;
        const std::size_t n = value.size();
        // In array form the elements stand for the members in their listed order, and only the
        // tail may be left out. With three members and min_array 2, lengths 2 and 3 pass while 1
        // and 4 fail. A min_array above the member count asks for the full length.
        const std::size_t least = std::min(min_array, r.members_.size());
        if (n < least || n > r.members_.size())
            return Error::invalid("invalid length " + std::to_string(n) + ", expected " + r.record_ + " with " +
                                  std::to_string(r.members_.size()) +
                                  (r.members_.size() == 1 ? " element" : " elements"));
        return r;
    }
    if (!value.is_object())
        return Error::invalid("invalid type: expected " + r.record_);
    // Without a Document nothing is known of repeats and the check is skipped. Only the listed
    // members are asked about; a repeated key that is not listed is left to refuse_unknown().
    if (doc) {
        for (const auto& m : r.members_)
            if (doc->key_repeated(value, m))
                return Error::invalid("duplicate field `" + m + "` in " + r.record_);
    }
    return r;
}

const Json* RecordReader::get(std::string_view member) const {
    if (array_form_) {
        const auto it = std::find(members_.begin(), members_.end(), member);
        if (it == members_.end())
            return nullptr;
        // The place in the member list is the place in the array. An index past the end is a tail
        // member left out, which open() allowed, and reads as absent.
        const auto index = static_cast<std::size_t>(it - members_.begin());
        const auto& arr = value_->get_ref<const ArrayT&>();
        return index < arr.size() ? &arr[index] : nullptr;
    }
    const auto& obj = value_->get_ref<const ObjectT&>();
    const auto it = obj.find(member);
    return it == obj.end() ? nullptr : &it->second;
}

// Treats null like an absent member. The typed getters all come through here, so an optional one
// gives empty for null and a required one reports the field as missing.
const Json* RecordReader::get_present(std::string_view member) const {
    const Json* v = get(member);
    return (v && !v->is_null()) ? v : nullptr;
}

std::vector<std::string> RecordReader::unknown_members() const {
    std::vector<std::string> out;
    // Array elements have no names, and open() has already refused an array that is too long.
    if (array_form_)
        return out;
    for (const auto& [k, v] : value_->get_ref<const ObjectT&>()) {
        const std::string_view key(k.data(), k.size());
        if (std::find(members_.begin(), members_.end(), key) == members_.end())
            out.emplace_back(key);
    }
    return out;
}

std::string expected_names(const std::vector<std::string_view>& names) {
    // Piece by piece: GCC 12 at -O3 reports a false -Wrestrict for `"`" + string`.
    auto q = [](std::string_view n) {
        std::string quoted(1, '`');
        quoted += n;
        quoted += '`';
        return quoted;
    };
    // The wording follows the count: one name stands alone, two are joined as `a` or `b`, and
    // three give one of `a`, `b`, `c`.
    if (names.empty())
        return "there are no fields";
    if (names.size() == 1)
        return q(names[0]);
    if (names.size() == 2)
        return q(names[0]) + " or " + q(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i ? ", " : "") + q(names[i]);
    return out;
}

std::string quote_input_name(std::string_view name) {
    // A name from the input is repeated in an error only when short, printable ASCII and free of
    // backticks, so it cannot break the line or the quoting. Bytes above 0x7e fail whether char is
    // signed or not: they are then either negative or too large.
    const bool plain = name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
                           return c >= 0x20 && c <= 0x7e && c != '`';
                       });
    return plain ? "`" + std::string(name) + "`" : std::string("(name not shown)");
}

Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> names) {
    // Only the name received comes from the input and goes through quote_input_name(); the
    // expected ones are the caller's own.
    return Error::invalid("unknown variant " + quote_input_name(got) + ", expected " +
                          expected_names(std::vector<std::string_view>(names.begin(), names.end())));
}

Status RecordReader::refuse_unknown() const {
    const auto unknown = unknown_members();
    if (unknown.empty())
        return {};
    // Names just one unknown member, the first in the object's own iteration order, which need not
    // be the order of the text.
    return Error::invalid("unknown field " + quote_input_name(unknown.front()) + " in " + record_ + ", expected " +
                          expected_names(std::vector<std::string_view>(members_.begin(), members_.end())));
}

Error RecordReader::missing(std::string_view member) const {
    return Error::invalid("missing field `" + std::string(member) + "` in " + record_);
}

Error RecordReader::invalid_type(std::string_view member, std::string_view expected) const {
    return Error::invalid("invalid type for field `" + std::string(member) + "` in " + record_ + ": expected " +
                          std::string(expected));
}

namespace {

// Three outcomes: an absent or null member is a success holding an empty optional, a value that
// `read` accepts is returned, and one it refuses is an error. `read` cannot say why it refused, so
// a number out of range is also reported as an invalid type.
template <typename T, typename Read>
Result<std::optional<T>> read_optional(const RecordReader& r, std::string_view member, std::string_view expected,
                                       Read read) {
    const Json* v = r.get_present(member);
    if (!v)
        return std::optional<T>();
    std::optional<T> out = read(*v);
    if (!out)
        return r.invalid_type(member, expected);
    return out;
}

// Makes a required getter out of an optional one: an error passes through unchanged, and an empty
// result becomes a missing field.
template <typename T>
Result<T> require(const RecordReader& r, std::string_view member, Result<std::optional<T>> read) {
    if (!read.ok())
        return std::move(read).error();
    if (!read.value().has_value())
        return r.missing(member);
    return std::move(*read.value());
}

}  // namespace

Result<std::optional<std::uint64_t>> RecordReader::opt_u64(std::string_view member) const {
    return read_optional<std::uint64_t>(*this, member, "u64", [](const Json& v) { return read_unsigned(v); });
}
Result<std::uint64_t> RecordReader::u64(std::string_view member) const {
    return require(*this, member, opt_u64(member));
}
Result<std::optional<std::uint32_t>> RecordReader::opt_u32(std::string_view member) const {
    return read_optional<std::uint32_t>(*this, member, "u32", [](const Json& v) -> std::optional<std::uint32_t> {
        // The bound makes the cast below lossless; 4294967296 is refused rather than cut down to
        // 0.
        const auto u = read_unsigned(v, UINT32_MAX);
        if (!u)
            return std::nullopt;
        return static_cast<std::uint32_t>(*u);
    });
}
Result<std::uint32_t> RecordReader::u32(std::string_view member) const {
    return require(*this, member, opt_u32(member));
}
Result<std::optional<std::string>> RecordReader::opt_str(std::string_view member) const {
    return read_optional<std::string>(*this, member, "a string", [](const Json& v) -> std::optional<std::string> {
        if (!v.is_string())
            return std::nullopt;
        return to_std(v.get_ref<const String&>());
    });
}
Result<std::string> RecordReader::str(std::string_view member) const {
    return require(*this, member, opt_str(member));
}
// Does not build on opt_str(), which would put the text into a std::string on the way; the
// SecretString is made directly from a view of the parsed string.
Result<SecretString> RecordReader::secret_str(std::string_view member) const {
    const Json* v = get_present(member);
    if (!v)
        return missing(member);
    if (!v->is_string())
        return invalid_type(member, "a string");
    const auto& s = v->get_ref<const String&>();
    return SecretString(std::string_view(s.data(), s.size()));
}
Result<std::optional<bool>> RecordReader::opt_boolean(std::string_view member) const {
    return read_optional<bool>(*this, member, "a boolean", [](const Json& v) -> std::optional<bool> {
        if (!v.is_boolean())
            return std::nullopt;
        return v.get<bool>();
    });
}
Result<bool> RecordReader::boolean(std::string_view member) const {
    return require(*this, member, opt_boolean(member));
}
Result<std::optional<double>> RecordReader::opt_f64(std::string_view member) const {
    return read_optional<double>(*this, member, "f64", [](const Json& v) -> std::optional<double> {
        // Integers are accepted too and converted, so those beyond 2^53 may be rounded:
        // 9007199254740993 reads as 9007199254740992.
        if (!v.is_number())
            return std::nullopt;
        const double d = v.get<double>();
        if (!std::isfinite(d))
            return std::nullopt;
        return d;
    });
}
Result<double> RecordReader::f64(std::string_view member) const {
    return require(*this, member, opt_f64(member));
}
Result<std::optional<std::int64_t>> RecordReader::opt_i64(std::string_view member) const {
    return read_optional<std::int64_t>(*this, member, "i64", [](const Json& v) { return read_signed(v); });
}
Result<std::int64_t> RecordReader::i64(std::string_view member) const {
    return require(*this, member, opt_i64(member));
}
// Same direct path as secret_str(), but an absent or null member gives an empty optional.
Result<std::optional<SecretString>> RecordReader::opt_secret_str(std::string_view member) const {
    const Json* v = get_present(member);
    if (!v)
        return std::optional<SecretString>();
    if (!v->is_string())
        return invalid_type(member, "a string");
    const auto& s = v->get_ref<const String&>();
    return std::optional<SecretString>(SecretString(std::string_view(s.data(), s.size())));
}
Result<std::vector<std::string>> RecordReader::str_list(std::string_view member) const {
    const Json* v = get_present(member);
    if (!v)
        return missing(member);
    if (!v->is_array())
        return invalid_type(member, "a sequence of strings");
    std::vector<std::string> out;
    // An empty array gives an empty list. One item that is not a string, null included, refuses
    // the whole member, and the error does not say which item it was.
    for (const auto& item : *v) {
        if (!item.is_string())
            return invalid_type(member, "a sequence of strings");
        out.push_back(to_std(item.get_ref<const String&>()));
    }
    return out;
}
Result<std::map<std::string, std::string>> RecordReader::text_map(std::string_view member) const {
    const Json* v = get_present(member);
    if (!v)
        return missing(member);
    if (!v->is_object())
        return invalid_type(member, "a map of strings");
    std::map<std::string, std::string> out;
    // The values must all be strings, so a null value is an error here, not an absent entry.
    for (const auto& [key, item] : v->get_ref<const ObjectT&>()) {
        if (!item.is_string())
            return invalid_type(member, "a map of strings");
        out.emplace(to_std(key), to_std(item.get_ref<const String&>()));
    }
    return out;
}
Result<std::optional<Json>> RecordReader::opt_any(std::string_view member) const {
    const Json* v = get_present(member);
    if (!v)
        return std::optional<Json>();
    // A deep copy, independent of the Document. Objects in it have new addresses, so
    // key_repeated() knows nothing of them; to open a nested record with the check for repeats,
    // use the pointer from get() instead.
    return std::optional<Json>(*v);
}
Result<Json> RecordReader::object(std::string_view member) const {
    const Json* v = get_present(member);
    if (!v)
        return missing(member);
    if (!v->is_object())
        return invalid_type(member, "a map");
    // Copied as in opt_any(), with the same effect on the check for repeated keys.
    return Json(*v);
}

}  // namespace ct::base::json
