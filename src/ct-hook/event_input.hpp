// The hook's event input read into a tree of views. An event is read once and only a few of its
// members are looked at, so nothing is copied that is not needed: a string without escapes is a
// view into the input itself (which lives in wiping storage), a string with escapes is written
// out once into the document's own wiping text. The reader accepts exactly the texts the
// project's strict JSON reader accepts for the hook (one value, white space around it, the same
// escapes, surrogates and number range, at most `max_depth` nested containers), and where an
// object repeats a key the later value stands, in the place of the key's byte order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ct-base/secret.hpp"

namespace ct::hook {

struct EventMember;

// One value of the event. Views hold as long as the document that made the value and the text
// it was read from.
class EventValue {
  public:
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

    EventValue() = default;

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::null; }
    bool is_boolean() const noexcept { return kind_ == Kind::boolean; }
    bool is_number() const noexcept { return kind_ == Kind::number; }
    bool is_string() const noexcept { return kind_ == Kind::string; }
    bool is_array() const noexcept { return kind_ == Kind::array; }
    bool is_object() const noexcept { return kind_ == Kind::object; }

    // For a boolean its value, else false.
    bool boolean() const noexcept { return kind_ == Kind::boolean && flag_; }
    // A number written as an integer without sign, fraction or exponent that fits 64 bits:
    // its value. Every other number, and every other value, gives nothing.
    std::optional<std::uint64_t> unsigned_integer() const noexcept;
    // For a string its text, else empty.
    std::string_view text() const noexcept;
    // For an array its elements, else none.
    std::span<const EventValue> elements() const noexcept;
    // For an object its members in ascending byte order of their keys, one per key; else none.
    std::span<const EventMember> members() const noexcept;
    // Member `key` of an object; null when the value is not an object or has no such member.
    const EventValue* find(std::string_view key) const noexcept;

  private:
    friend class EventReader;
    const void* data_ = nullptr;  // the text, the elements or the members
    std::uint64_t size_ = 0;      // their count, or a number's value
    Kind kind_ = Kind::null;
    bool flag_ = false;  // a boolean's value; for a number, whether `size_` holds its value
};

struct EventMember {
    std::string_view key;
    EventValue value;
};

// Storage for the strings of a document that had escapes: made once at the first of them, as
// large as the rest of the text (no string grows when its escapes are written out), so the
// views into it stay valid; wiped, as far as it was written, when it goes.
class UnescapedText {
  public:
    UnescapedText() = default;
    UnescapedText(UnescapedText&& other) noexcept;
    UnescapedText& operator=(UnescapedText&& other) noexcept;
    ~UnescapedText();

    bool made() const noexcept { return bytes_ != nullptr; }
    void make(std::size_t capacity);
    // Where the next string is written, and the end of what has been written.
    char* end() noexcept { return bytes_.get() + size_; }
    void written_to(char* end) noexcept { size_ = static_cast<std::size_t>(end - bytes_.get()); }

  private:
    void wipe() noexcept;
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

// The values of one parsed text and the storage they view.
class EventDocument {
  public:
    EventDocument();
    EventDocument(EventDocument&&) noexcept;
    EventDocument& operator=(EventDocument&&) noexcept;
    ~EventDocument();

    const EventValue& root() const noexcept { return root_; }

  private:
    friend class EventReader;
    EventValue root_;
    UnescapedText unescaped_;
    std::vector<std::unique_ptr<EventValue[]>> arrays_;
    std::vector<std::unique_ptr<EventMember[]>> objects_;
};

// The document of `text`, or none when it is not exactly one JSON value. `text` must outlive
// the document and be valid UTF-8 (the caller checks the event's bytes once).
std::optional<EventDocument> parse_event(std::string_view text, std::size_t max_depth);

}  // namespace ct::hook
