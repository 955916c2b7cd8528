// How a remote record is read and written. A record is a plain struct plus one member table
// (name, presence rule, and the reader and writers its member type brings); the generic
// functions below make the two read forms and the three written forms from that table:
//   to_value           a value tree (keys in byte order at every depth)
//   to_json            compact text: named members in table order, then the extras in byte order
//   to_canonical_json  canonical text of the compact text ("invalid_json" on failure)
//   from_value         reading a value tree (the first fault ends the read, nothing partial)
//   from_json          parse_json_strict, then from_value
// Enumerations, lists and the other member types offer the same five operations.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/json_equal.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-records/canonical_text.hpp"
#include "ct-records/compact_writer.hpp"
#include "ct-records/read_error.hpp"
#include "ct-records/record_fwd.hpp"
#include "ct-records/strict_reader.hpp"
#include "ct-records/tristate.hpp"

namespace ct::base::json {
class Document;
}

namespace ct::records {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;

// What the reader knows about where it reads. `buffered`: the value of a relay control
// result, where a closed enumeration also accepts {} in place of the null of its one-member
// object form. `doc`: the document the value lies in, for readers of text parsed with
// ct::base::json::parse (which keeps the later of two equal keys): a member a record names
// that stood twice in its object is then refused, while a repeated extra keeps its later value.
struct ReadContext {
    bool buffered = false;
    const ct::base::json::Document* doc = nullptr;
};


enum class Rule {
    required,          // key must be there; its value read by the member type
    nullable,          // key must be there; null is "none" and none is written as null
    optional_omitted,  // missing or null is "none"; none is left out
    optional_null,     // missing or null is "none"; none is written as null
    optional_value,    // missing is "none" and left out; null is a value like any other
    tristate,          // missing, null and a value stay apart (Tristate<T>)
    defaulted,         // missing takes the member's initial value; null is refused
};

// ---- member types ----

template <class T>
struct Codec;  // read / to_value / write of one member type


template <class E>
concept ClosedEnum = std::is_enum_v<E> && requires {
    EnumTexts<E>::texts;
    requires !EnumTexts<E>::open;
};

template <class E>
std::string_view enum_text(E value) {
    return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

// An enumeration that keeps any text it does not name, written back unchanged.
template <class Named>
class Open {
  public:
    using named_type = Named;
    Open() = default;
    Open(Named value) : named_(value) {}
    static Open parse(std::string_view text) {
        Open out;
        const auto& texts = EnumTexts<Named>::texts;
        for (std::size_t i = 0; i < std::size(texts); ++i)
            if (texts[i] == text) {
                out.named_ = static_cast<Named>(i);
                return out;
            }
        out.named_.reset();
        out.other_ = std::string(text);
        return out;
    }
    // The named value, or none for a retained text.
    std::optional<Named> named() const noexcept { return named_; }
    std::string_view text() const { return named_ ? enum_text(*named_) : std::string_view(other_); }
    bool operator==(const Open&) const = default;

  private:
    std::optional<Named> named_ = Named{};
    std::string other_;
};

template <class T>
struct IsOpen : std::false_type {};
template <class N>
struct IsOpen<Open<N>> : std::true_type {};

// Non-template parts of the member readers.
namespace detail {
Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view width);
Result<std::int64_t> read_signed(const Json& v, std::string_view width);
Result<std::size_t> read_closed(const Json& v, std::span<const std::string_view> texts, const ReadContext& ctx);
Result<std::string_view> read_text(const Json& v);
Json text_value(std::string_view text);
std::string_view key_view(const ct::base::json::String& key);
// Whether `key` stood twice in `object`, by the context's document (never without one).
bool key_repeated(const ReadContext& ctx, const Json& object, std::string_view key);
}  // namespace detail

template <>
struct Codec<std::string> {
    static Result<std::string> read(const Json& v, const ReadContext&) {
        CT_ASSIGN_OR_RETURN(const std::string_view text, detail::read_text(v));
        return std::string(text);
    }
    static Json to_value(const std::string& s) { return detail::text_value(s); }
    static void write(const std::string& s, CompactWriter& w) { w.string(s); }
};

template <>
struct Codec<ct::base::SecretString> {
    static Result<ct::base::SecretString> read(const Json& v, const ReadContext&) {
        CT_ASSIGN_OR_RETURN(const std::string_view text, detail::read_text(v));
        return ct::base::SecretString(text);
    }
    static Json to_value(const ct::base::SecretString& s) { return detail::text_value(s.view()); }
    static void write(const ct::base::SecretString& s, CompactWriter& w) { w.string(s.view()); }
};

template <>
struct Codec<bool> {
    static Result<bool> read(const Json& v, const ReadContext&) {
        if (!v.is_boolean())
            return read_error::invalid_type(v, "a boolean");
        return v.get<bool>();
    }
    static Json to_value(bool b) { return Json(b); }
    static void write(bool b, CompactWriter& w) { w.boolean(b); }
};

template <>
struct Codec<Json> {
    static Result<Json> read(const Json& v, const ReadContext&) { return v; }
    static Json to_value(const Json& v) { return v; }
    static void write(const Json& v, CompactWriter& w) { w.value(v); }
};

// A value held behind a pointer by records declared in light headers.
template <>
struct Codec<ct::base::json::JsonBox> {
    static Result<ct::base::json::JsonBox> read(const Json& v, const ReadContext&) { return ct::base::json::JsonBox(v); }
    static Json to_value(const ct::base::json::JsonBox& v) { return *v; }
    static void write(const ct::base::json::JsonBox& v, CompactWriter& w) { w.value(*v); }
};

// A member that must be a JSON object, its members of any type (kept in byte order).
struct JsonObject {
    Json value = Json::object();
    bool operator==(const JsonObject&) const = default;
};

template <>
struct Codec<JsonObject> {
    static Result<JsonObject> read(const Json& v, const ReadContext&) {
        if (!v.is_object())
            return read_error::invalid_type(v, "a map");
        return JsonObject{v};
    }
    static Json to_value(const JsonObject& o) { return o.value; }
    static void write(const JsonObject& o, CompactWriter& w) { w.value(o.value); }
};

template <class T>
constexpr std::string_view integer_width() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "i64";
}

template <class T>
    requires(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
             std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>)
struct Codec<T> {
    static Result<T> read(const Json& v, const ReadContext&) {
        if constexpr (std::is_signed_v<T>) {
            return detail::read_signed(v, integer_width<T>());
        } else {
            CT_ASSIGN_OR_RETURN(const std::uint64_t n,
                                detail::read_unsigned(v, std::numeric_limits<T>::max(), integer_width<T>()));
            return static_cast<T>(n);
        }
    }
    static Json to_value(T n) { return Json(n); }
    static void write(T n, CompactWriter& w) {
        if constexpr (std::is_signed_v<T>)
            w.integer(n);
        else
            w.unsigned_integer(n);
    }
};

template <ClosedEnum E>
struct Codec<E> {
    static Result<E> read(const Json& v, const ReadContext& ctx) {
        CT_ASSIGN_OR_RETURN(const std::size_t index, detail::read_closed(v, EnumTexts<E>::texts, ctx));
        return static_cast<E>(index);
    }
    static Json to_value(E e) { return detail::text_value(enum_text(e)); }
    static void write(E e, CompactWriter& w) { w.string(enum_text(e)); }
};

template <class N>
struct Codec<Open<N>> {
    static Result<Open<N>> read(const Json& v, const ReadContext&) {
        CT_ASSIGN_OR_RETURN(const std::string_view text, detail::read_text(v));
        return Open<N>::parse(text);
    }
    static Json to_value(const Open<N>& e) { return detail::text_value(e.text()); }
    static void write(const Open<N>& e, CompactWriter& w) { w.string(e.text()); }
};

template <class T>
concept Readable = requires(const Json& v, const ReadContext& ctx) {
    { Codec<T>::read(v, ctx) };
};

template <class T>
concept Writable = requires(const T& t, CompactWriter& w) {
    { Codec<T>::to_value(t) } -> std::convertible_to<Json>;
    Codec<T>::write(t, w);
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>> read(const Json& v, const ReadContext& ctx) {
        if (!v.is_array())
            return read_error::invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& element : v) {
            CT_ASSIGN_OR_RETURN(T item, Codec<T>::read(element, ctx));
            out.push_back(std::move(item));
        }
        return out;
    }
    static Json to_value(const std::vector<T>& list)
        requires Writable<T>
    {
        Json out = Json::array();
        for (const auto& item : list)
            out.push_back(Codec<T>::to_value(item));
        return out;
    }
    static void write(const std::vector<T>& list, CompactWriter& w)
        requires Writable<T>
    {
        w.begin_array();
        for (const auto& item : list)
            Codec<T>::write(item, w);
        w.end_array();
    }
};

// An object whose every member value is a T, keyed by the member names (byte order).
template <class T>
struct Codec<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(const Json& v, const ReadContext& ctx) {
        if (!v.is_object())
            return read_error::invalid_type(v, "a map");
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            CT_ASSIGN_OR_RETURN(T item, Codec<T>::read(it.value(), ctx));
            out.emplace(std::string(detail::key_view(it.key())), std::move(item));
        }
        return out;
    }
    static Json to_value(const std::map<std::string, T>& map)
        requires Writable<T>
    {
        Json out = Json::object();
        for (const auto& [key, item] : map)
            out[ct::base::json::String(key.data(), key.size())] = Codec<T>::to_value(item);
        return out;
    }
    static void write(const std::map<std::string, T>& map, CompactWriter& w)
        requires Writable<T>
    {
        w.begin_object();
        for (const auto& [key, item] : map) {
            w.key(key);
            Codec<T>::write(item, w);
        }
        w.end_object();
    }
};

// ---- records ----

template <class R>
struct Member {
    std::string_view name;
    Rule presence;
    // Null when the member type has no reader (only in records offered for writing alone).
    Status (*read)(R& record, const Json& value, const ReadContext& ctx);
    // Insert / write the member when its presence rule writes it; null when the member type
    // has no writer.
    void (*to_value)(const R& record, Json& object, std::string_view name);
    void (*write)(const R& record, CompactWriter& w, std::string_view name);
};

template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
    using record = R;
    using type = T;
};

template <class T>
struct SlotInner {
    using type = T;
};
template <class T>
struct SlotInner<std::optional<T>> {
    using type = T;
};
template <class T>
struct SlotInner<Tristate<T>> {
    using type = T;
};

// One member of a record's table: `member<&R::field, Rule::…>("name")`. The slot type
// follows the presence: T for required and defaulted, std::optional<T> for nullable and the
// two-state optionals, Tristate<T> for tristate. `Form`, for a text member, is a type whose
// `accepts(text)` says whether a read value has the member's form (and `expected` how the
// refusal names it): an id that another device or the relay hands over is refused where it
// is read rather than where it is used.
template <auto Ptr, Rule P = Rule::required, class Form = void>
constexpr Member<typename MemberPointer<decltype(Ptr)>::record> member(std::string_view name) {
    using R = typename MemberPointer<decltype(Ptr)>::record;
    using Slot = typename MemberPointer<decltype(Ptr)>::type;
    using T = typename SlotInner<Slot>::type;
    constexpr bool optional_slot = P == Rule::nullable || P == Rule::optional_omitted || P == Rule::optional_null ||
                                   P == Rule::optional_value;
    constexpr bool omitted_when_none = P == Rule::optional_omitted || P == Rule::optional_value;
    static_assert(optional_slot == std::is_same_v<Slot, std::optional<T>>);
    static_assert((P == Rule::tristate) == std::is_same_v<Slot, Tristate<T>>);

    Member<R> m{name, P, nullptr, nullptr, nullptr};
    if constexpr (Readable<T>) {
        m.read = +[](R& r, const Json& v, const ReadContext& ctx) -> Status {
            Slot& slot = r.*Ptr;
            if constexpr (P == Rule::tristate || (optional_slot && P != Rule::optional_value)) {
                if (v.is_null()) {
                    if constexpr (P == Rule::tristate)
                        slot = Slot::null();
                    else
                        slot.reset();
                    return {};
                }
            }
            CT_ASSIGN_OR_RETURN(T value, Codec<T>::read(v, ctx));
            if constexpr (!std::is_void_v<Form>) {
                if (!Form::accepts(value))
                    return read_error::invalid_value(describe_found(v), Form::expected);
            }
            slot = std::move(value);
            return {};
        };
    }
    if constexpr (Writable<T>) {
        m.to_value = +[](const R& r, Json& object, std::string_view key) {
            const Slot& slot = r.*Ptr;
            const ct::base::json::String k(key.data(), key.size());
            if constexpr (P == Rule::tristate) {
                if (slot.absent())
                    return;
                object[k] = slot.is_null() ? Json(nullptr) : Codec<T>::to_value(*slot);
            } else if constexpr (optional_slot) {
                if (!slot && omitted_when_none)
                    return;
                object[k] = slot ? Codec<T>::to_value(*slot) : Json(nullptr);
            } else {
                object[k] = Codec<T>::to_value(slot);
            }
        };
        m.write = +[](const R& r, CompactWriter& w, std::string_view key) {
            const Slot& slot = r.*Ptr;
            if constexpr (P == Rule::tristate) {
                if (slot.absent())
                    return;
                w.key(key);
                if (slot.is_null())
                    w.null();
                else
                    Codec<T>::write(*slot, w);
            } else if constexpr (optional_slot) {
                if (!slot && omitted_when_none)
                    return;
                w.key(key);
                if (slot)
                    Codec<T>::write(*slot, w);
                else
                    w.null();
            } else {
                w.key(key);
                Codec<T>::write(slot, w);
            }
        };
    }
    return m;
}

// A record: `kName` (the name its errors carry), `kExtras`, `members()` (its table in
// declaration order); `extra_fields` (a Json object) when it keeps extras; `kArrayForm` when
// it also reads an array of its member values in declaration order.
template <class R>
concept TableRecord = requires {
    { R::kName } -> std::convertible_to<std::string_view>;
    { R::kExtras } -> std::convertible_to<Extras>;
    { R::members() } -> std::convertible_to<std::span<const Member<R>>>;
};

template <class R>
constexpr bool has_array_form() {
    if constexpr (requires { R::kArrayForm; })
        return R::kArrayForm;
    else
        return false;
}

// How many leading elements the array form requires whatever their presence rule (a record
// whose object form lets every key be left out may still want them in its array form).
template <class R>
constexpr std::size_t array_required() {
    if constexpr (requires { R::kArrayRequired; })
        return R::kArrayRequired;
    else
        return 0;
}

// The extra members of a record, held as a value or behind a pointer.
template <class R>
Json& extras_of(R& r) {
    if constexpr (std::is_same_v<decltype(r.extra_fields), ct::base::json::JsonBox>)
        return *r.extra_fields;
    else
        return r.extra_fields;
}
template <class R>
const Json& extras_of(const R& r) {
    if constexpr (std::is_same_v<decltype(r.extra_fields), ct::base::json::JsonBox>)
        return *r.extra_fields;
    else
        return r.extra_fields;
}

template <class R>
std::vector<std::string_view> member_names() {
    std::vector<std::string_view> names;
    for (const auto& m : R::members())
        names.push_back(m.name);
    return names;
}

inline bool must_be_given(Rule p) { return p == Rule::required || p == Rule::nullable; }

template <TableRecord R>
Result<R> read_record(const Json& v, const ReadContext& ctx) {
    const std::span<const Member<R>> table = R::members();
    // R() and not R{}: optimising GCC 12 takes the braced form's members for uninitialised where
    // they are destroyed on an early return (the two are the same value-initialisation).
    R out = R();
    if (v.is_object()) {
        std::vector<bool> seen(table.size(), false);
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string_view key = detail::key_view(it.key());
            std::size_t i = 0;
            while (i < table.size() && table[i].name != key)
                ++i;
            if (i < table.size()) {
                if (detail::key_repeated(ctx, v, key))
                    return read_error::duplicate_field(key);
                CT_TRY(table[i].read(out, it.value(), ctx));
                seen[i] = true;
                continue;
            }
            if constexpr (R::kExtras == Extras::keep) {
                extras_of(out)[it.key()] = it.value();
            } else if constexpr (R::kExtras == Extras::refuse) {
                const auto names = member_names<R>();
                return read_error::unknown_field(key, names);
            }
        }
        for (std::size_t i = 0; i < table.size(); ++i)
            if (!seen[i] && must_be_given(table[i].presence))
                return read_error::missing_field(table[i].name);
        return out;
    }
    if constexpr (has_array_form<R>()) {
        if (v.is_array()) {
            const std::size_t n = v.size();
            for (std::size_t i = 0; i < table.size(); ++i) {
                if (i < n) {
                    CT_TRY(table[i].read(out, v[i], ctx));
                } else if (must_be_given(table[i].presence) || i < array_required<R>()) {
                    return read_error::too_few(i, R::kName, table.size());
                }
            }
            if (n > table.size())
                return read_error::too_many(n);
            return out;
        }
    }
    return read_error::invalid_type(v, "struct " + std::string(R::kName));
}

template <TableRecord R>
void record_members_to_value(const R& r, Json& object) {
    for (const auto& m : R::members())
        if (m.to_value)
            m.to_value(r, object, m.name);
    if constexpr (R::kExtras == Extras::keep) {
        const Json& extras = extras_of(r);
        if (extras.is_object())
            for (auto it = extras.begin(); it != extras.end(); ++it)
                object[it.key()] = it.value();
    }
}

template <TableRecord R>
void write_record_members(const R& r, CompactWriter& w) {
    for (const auto& m : R::members())
        if (m.write)
            m.write(r, w, m.name);
    if constexpr (R::kExtras == Extras::keep) {
        const Json& extras = extras_of(r);
        if (extras.is_object())
            for (auto it = extras.begin(); it != extras.end(); ++it) {
                w.key(detail::key_view(it.key()));
                w.value(it.value());
            }
    }
}

template <TableRecord R>
struct Codec<R> {
    static Result<R> read(const Json& v, const ReadContext& ctx) { return read_record<R>(v, ctx); }
    static Json to_value(const R& r) {
        Json object = Json::object();
        record_members_to_value(r, object);
        return object;
    }
    static void write(const R& r, CompactWriter& w) {
        w.begin_object();
        write_record_members(r, w);
        w.end_object();
    }
};

// ---- the five operations ----

// Records that offer no value form, no written form at all or no reader say so with
// kValueForm / kWritable / kReadable = false.
template <class T>
constexpr bool offers_writer() {
    if constexpr (requires { T::kWritable; })
        return T::kWritable;
    else
        return true;
}
template <class T>
constexpr bool offers_value_form() {
    if constexpr (requires { T::kValueForm; })
        return T::kValueForm && offers_writer<T>();
    else
        return offers_writer<T>();
}
template <class T>
constexpr bool offers_reader() {
    if constexpr (requires { T::kReadable; })
        return T::kReadable;
    else
        return true;
}

template <class T>
    requires(Writable<T> && offers_value_form<T>())
Json to_value(const T& x) {
    return Codec<T>::to_value(x);
}

// Two records alike member by member, extras included; numbers alike only within one kind, so
// 1 and 1.0 differ.
template <class T>
    requires(Writable<T> && offers_value_form<T>())
bool same_value(const T& a, const T& b) {
    return ct::base::json::same_json_value(to_value(a), to_value(b));
}

template <class T>
    requires(Writable<T> && offers_writer<T>())
ct::base::json::String to_json(const T& x) {
    CompactWriter w;
    Codec<T>::write(x, w);
    return w.take();
}

template <class T>
    requires(Writable<T> && offers_writer<T>())
Result<std::string> to_canonical_json(const T& x) {
    CompactWriter w;
    Codec<T>::write(x, w);
    if (w.canonical_unfit())
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json, "text unfit for canonical form");
    return canonical_text(std::string_view(w.text().data(), w.text().size()));
}

// The canonical text of the record without its member `sig`.
template <class T>
    requires(Writable<T> && offers_writer<T>())
Result<std::string> record_signing_input(const T& x) {
    CompactWriter w;
    Codec<T>::write(x, w);
    if (w.canonical_unfit())
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json, "text unfit for canonical form");
    return signing_input(std::string_view(w.text().data(), w.text().size()));
}

template <class T>
    requires(offers_reader<T>())
Result<T> from_value(const Json& v, const ReadContext& ctx = {}) {
    return Codec<T>::read(v, ctx);
}

template <class T>
    requires(offers_reader<T>())
Result<T> from_json(std::string_view text) {
    CT_ASSIGN_OR_RETURN(const Json tree, parse_json_strict(text));
    return Codec<T>::read(tree, ReadContext{});
}

}  // namespace ct::records
