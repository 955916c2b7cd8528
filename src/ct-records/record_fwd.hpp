// The names of the record kit that a light header needs to declare a record without pulling
// in the JSON library: what a record does with extra keys, its member table type and the
// enumeration text tables. The kit itself is record.hpp.
#pragma once

#include <string_view>

namespace ct::records {

// What a record does with a key it does not name.
enum class Extras { keep, refuse, skip };

template <class R>
struct Member;

template <class E>
struct EnumTexts;  // texts in declaration order; `open` for enumerations that keep other texts

}  // namespace ct::records

#define CT_RECORDS_ENUM_TEXTS(Type, is_open, ...)                            \
    template <>                                                              \
    struct EnumTexts<Type> {                                                 \
        static constexpr bool open = is_open;                                \
        static constexpr std::string_view texts[] = {__VA_ARGS__};           \
    }
