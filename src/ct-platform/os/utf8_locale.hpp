// The owner's dialogs (yad, ct-pin-prompt) run in a UTF-8 locale whatever locale their parent
// had: in the C locale GLib cannot convert a non-ASCII argument and yad refuses to start, so a
// dialog whose text holds "·" or Chinese would never reach the owner.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ct::platform::os {

// What a dialog program runs in when nothing better is known; glibc carries it built in.
inline constexpr std::string_view kFallbackUtf8Locale = "C.UTF-8";

// A locale name as the C library takes it ("en_US.UTF-8", "zh_CN.utf8@euro", "C"), never a
// path: a name with "/" would load locale files from wherever it names.
bool is_plain_locale_name(std::string_view value);

// Whether `name` is a plain locale name ("en_US.UTF-8", "zh_CN.utf8@euro", "C.UTF-8") that the
// C library here loads and whose character set is UTF-8. A UTF-8 name that is not installed
// here is not: a program given it would fall back to the C locale.
bool is_utf8_locale(std::string_view name);

// The locale variables ("NAME=value") for a dialog program, from LANG, LC_ALL, LC_CTYPE and
// LC_MESSAGES as `value_of` gives them (empty when unset): each UTF-8 one stays, any other is
// dropped, and LANG becomes kFallbackUtf8Locale when neither LC_ALL nor LC_CTYPE stayed to
// settle the character set and LANG itself is not UTF-8. The effective character set is UTF-8.
std::vector<std::string> utf8_locale_variables(const std::function<std::string(const char*)>& value_of);

// utf8_locale_variables of this process's environment.
std::vector<std::string> utf8_locale_environment();

}  // namespace ct::platform::os
