// The strict JSON reader. Input comes from other processes and from decrypted vault files,
// so it refuses what a lenient parser would guess at: repeated record members, trailing
// text, invalid UTF-8, excessive nesting, numbers beyond a double. Error texts name a byte
// offset or member and the rule broken, never the input: a line may hold a secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"

namespace ct::base::json {

// Containers may nest this deep; one level more is refused.
inline constexpr std::size_t kDefaultMaxDepth = 127;

// A parsed JSON text. Where an object repeats a key, the value holds the later entry (what a
// map wants) and the document remembers the repetition, so a record reader can refuse it.
class Document {
  public:
    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const Json& root() const noexcept { return *root_; }

    // Whether `key` appeared more than once in `object`, a value inside this document.
    bool key_repeated(const Json& object, std::string_view key) const;
    // Whether any object of the text held some key more than once.
    bool any_key_repeated() const noexcept { return !repeated_.empty(); }

    // Moves the value out; repetition facts are dropped with it.
    Json release();

  private:
    friend class DocumentBuilder;
    std::unique_ptr<Json> root_;
    // object storage address -> keys seen twice there
    std::map<const void*, std::vector<String>> repeated_;
};

// Parses one JSON text; only white space may follow the value.
Result<Document> parse(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// For well-formed JSON text: the error parse gives when a container nests deeper than
// max_depth, without parsing the text.
Status check_depth(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// Reads a JSON value as a record whose members are listed in declaration order, from its
// object form or from an array holding the members in that order.
class RecordReader {
  public:
    // `record` names the record in errors ("struct Request"). `min_array` is the least array
    // length accepted (members with a default may be left off the end); by default every
    // member must be there. `doc` (may be null) supplies repeated-key facts.
    static Result<RecordReader> open(const Document* doc, const Json& value, std::string_view record,
                                     std::initializer_list<std::string_view> members,
                                     std::size_t min_array = SIZE_MAX);

    bool array_form() const noexcept { return array_form_; }
    const Json& value() const noexcept { return *value_; }

    // The member's value, or nullptr when it is absent. A JSON null is returned as such.
    const Json* get(std::string_view member) const;
    // Like get, but null counts as absent.
    const Json* get_present(std::string_view member) const;

    // Members of the object form that the record does not name.
    std::vector<std::string> unknown_members() const;
    // For records that refuse members they do not name: fails on the first such member with
    // "unknown field `x` in struct R, expected one of `a`, `b`".
    Status refuse_unknown() const;

    Result<std::uint64_t> u64(std::string_view member) const;
    Result<std::optional<std::uint64_t>> opt_u64(std::string_view member) const;
    Result<std::uint32_t> u32(std::string_view member) const;
    Result<std::optional<std::uint32_t>> opt_u32(std::string_view member) const;
    Result<std::string> str(std::string_view member) const;
    Result<std::optional<std::string>> opt_str(std::string_view member) const;
    Result<SecretString> secret_str(std::string_view member) const;
    Result<bool> boolean(std::string_view member) const;
    Result<std::optional<bool>> opt_boolean(std::string_view member) const;
    // Any JSON number, integers widened.
    Result<double> f64(std::string_view member) const;
    Result<std::optional<double>> opt_f64(std::string_view member) const;
    // A JSON integer in the signed 64-bit range; fractions and exponents are refused.
    Result<std::int64_t> i64(std::string_view member) const;
    Result<std::optional<std::int64_t>> opt_i64(std::string_view member) const;
    Result<std::optional<SecretString>> opt_secret_str(std::string_view member) const;
    // An array of strings, in array order.
    Result<std::vector<std::string>> str_list(std::string_view member) const;
    // An object whose values are all strings.
    Result<std::map<std::string, std::string>> text_map(std::string_view member) const;
    // Any JSON value; null counts as absent.
    Result<std::optional<Json>> opt_any(std::string_view member) const;
    // A JSON object, copied.
    Result<Json> object(std::string_view member) const;

    Error missing(std::string_view member) const;
    Error invalid_type(std::string_view member, std::string_view expected) const;

  private:
    RecordReader() = default;
    const Json* value_ = nullptr;
    std::string record_;
    std::vector<std::string> members_;
    bool array_form_ = false;
};

// The names part of a reading error: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string_view>& names);

// "unknown variant `x`, expected one of `a`, `b`, …" for an enumeration text outside its names.
Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> names);

// A member name or variant text from the input, back-quoted for an error message when it is
// at most 64 printable ASCII characters; otherwise a placeholder, so that a message never
// carries a long or binary piece of the input.
std::string quote_input_name(std::string_view name);

// Reads an unsigned integer that fits `max`: a JSON integer without sign or fraction.
// Refuses -0, -1, 1.5, 1e3 and 1.0.
std::optional<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max = UINT64_MAX);

// Reads a signed 64-bit integer: a JSON integer without fraction or exponent in that range.
std::optional<std::int64_t> read_signed(const Json& value);

}  // namespace ct::base::json
