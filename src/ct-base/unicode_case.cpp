#include "ct-base/unicode_case.hpp"

#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <climits>
#include <new>

#include "ct-base/utf.hpp"

namespace ct::base {

namespace {

// ICU is loaded when the first name is lower-cased, not when a program starts: linked in, its
// code and tables are mapped and relocated in every process (about 0.6 MB resident in an idle
// helper), most of which never lower-cases anything.
#define CT_ICU_TEXT_OF(name) CT_ICU_TEXT_OF_EXPANDED(name)
#define CT_ICU_TEXT_OF_EXPANDED(name) #name

// The soname and the entry point the build's headers name: ICU's headers rename each function
// after the major version (u_strToLower_72), so the library found is the one built against.
constexpr char kIcuSoname[] = "libicuuc.so." U_ICU_VERSION_SHORT;
constexpr char kToLowerName[] = CT_ICU_TEXT_OF(u_strToLower);
#undef CT_ICU_TEXT_OF
#undef CT_ICU_TEXT_OF_EXPANDED

using ToLower = decltype(&u_strToLower);

ToLower load_to_lower() {
    void* handle = ::dlopen(kIcuSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    return reinterpret_cast<ToLower>(::dlsym(handle, kToLowerName));
}

ToLower to_lower_function() {
    static const ToLower function = load_to_lower();
    return function;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
    // Without ICU the text cannot be lower-cased: the call fails as it does when ICU refuses.
    const ToLower to_lower = to_lower_function();
    if (to_lower == nullptr)
        throw std::bad_alloc();
    const std::u16string in = encode_utf16(utf8);
    if (in.size() > INT_MAX / 2)
        throw std::bad_alloc();
    std::u16string out(in.size() + 16, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = to_lower(out.data(), static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()),
                           "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && len > 0) {
        // A few characters lower-case to longer sequences: try again with the size asked for.
        out.assign(static_cast<std::size_t>(len), u'\0');
        status = U_ZERO_ERROR;
        len = to_lower(out.data(), static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()), "",
                       &status);
    }
    if (U_FAILURE(status) || len < 0)
        throw std::bad_alloc();
    out.resize(static_cast<std::size_t>(len));
    return decode_utf16_lossy(out);
}

}  // namespace ct::base
