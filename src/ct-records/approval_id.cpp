/*
 * Checks an approval id by length, first digit and alphabet, without decoding it.
 */
#include "ct-records/approval_id.hpp"

namespace ct::records {

bool is_approval_id(std::string_view text) noexcept {
    // The length is tested first, so text[0] is never read from an empty view.
    if (text.size() != 26 || text[0] < '0' || text[0] > '7')
        return false;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
        if (!digit && !letter)
            return false;
    }
    return true;
}

}  // namespace ct::records
