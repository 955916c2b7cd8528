#include "ct-base/unicode_case.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <climits>
#include <new>

#include "ct-base/utf.hpp"

namespace ct::base {

std::string unicode_lower(std::string_view utf8) {
    const std::u16string in = encode_utf16(utf8);
    if (in.size() > INT_MAX / 2)
        throw std::bad_alloc();
    std::u16string out(in.size() + 16, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(),
                               static_cast<int32_t>(in.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && len > 0) {
        // A few characters lower-case to longer sequences: try again with the size asked for.
        out.assign(static_cast<std::size_t>(len), u'\0');
        status = U_ZERO_ERROR;
        len = u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()),
                           "", &status);
    }
    if (U_FAILURE(status) || len < 0)
        throw std::bad_alloc();
    out.resize(static_cast<std::size_t>(len));
    return decode_utf16_lossy(out);
}

}  // namespace ct::base
