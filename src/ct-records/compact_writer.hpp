// The compact form of a record: no white space, members in the order the caller writes them,
// value trees with their keys in byte order. The writer appends what it is given (a repeated
// key is written twice; the strict re-read of the canonical form then refuses it).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"

namespace ct::records {

class CompactWriter {
  public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void string(std::string_view text);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void boolean(bool value);
    void null();
    // A value tree; objects with their keys in byte order at every depth.
    void value(const ct::base::json::Json& tree);
    // A JSON text the caller holds as it was received, copied byte for byte as one value.
    void raw(std::string_view json_text);

    const ct::base::json::String& text() const noexcept { return out_; }
    ct::base::json::String take() { return std::move(out_); }

    // Whether something was written that the canonical form must refuse: text that is not
    // valid UTF-8 (written with U+FFFD here) or a NaN or infinity (written as null here).
    bool canonical_unfit() const noexcept { return unfit_; }

  private:
    void before_value();
    // The quoted, escaped text; false when it is not valid UTF-8.
    bool escape_text(std::string_view text);

    ct::base::json::String out_;
    // per open container: whether it holds an element already
    std::vector<bool> filled_;
    bool after_key_ = false;
    bool unfit_ = false;
};

}  // namespace ct::records
