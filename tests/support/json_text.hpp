// JSON in tests written as text: a value read from a literal, and a value written back compactly
// for comparison with one.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/json_strict.hpp"

namespace ct::test {

// The value of `text`; a text that does not parse fails the test and gives null.
inline ct::base::json::Json parsed(std::string_view text) {
    auto doc = ct::base::json::parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    return doc ? doc->release() : ct::base::json::Json();
}

inline std::string compact(const ct::base::json::Json& value) {
    return ct::base::json::to_std(ct::base::json::write_compact(value));
}
inline std::string compact(const ct::base::json::JsonBox& value) { return compact(*value); }

// What tests compare a refusal by: its code when it has one, else its message.
inline std::string error_code(const ct::base::Error& error) { return error.code.value_or(error.message); }

}  // namespace ct::test
