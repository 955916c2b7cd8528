// The form of an approval id: a ULID, 26 characters of the upper-case Crockford base32
// alphabet (no I, L, O, U), the first 0–7 (a 48-bit time fits no larger first digit).
#pragma once

#include <string_view>

namespace ct::records {

bool is_approval_id(std::string_view text) noexcept;

// The form of a record member holding an approval id (see `member` in record.hpp).
struct ApprovalIdForm {
    static constexpr std::string_view expected = "an approval id";
    static bool accepts(std::string_view text) noexcept { return is_approval_id(text); }
};

}  // namespace ct::records
