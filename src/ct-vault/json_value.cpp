/*
 * Gives the JSON holder deep copies through a heap tree of its own, which each constructor
 * allocates so that the other members can dereference the pointer without a null test.
 */
#include "ct-vault/json_value.hpp"

#include <nlohmann/json.hpp>

namespace ct::vault {

using base::json::Json;

JsonValue::JsonValue() : value_(std::make_unique<Json>()) {}
JsonValue::JsonValue(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonValue::JsonValue(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other) : value_(std::make_unique<Json>(*other.value_)) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other)
        *value_ = *other.value_;
    return *this;
}
// Moves the tree's content into a new allocation instead of taking the pointer, which would leave
// the other value null.
JsonValue::JsonValue(JsonValue&& other) : value_(std::make_unique<Json>(std::move(*other.value_))) {}
// Swapping needs no allocation, so it can be noexcept, and neither side becomes null.
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this != &other)
        std::swap(value_, other.value_);
    return *this;
}
JsonValue::~JsonValue() = default;

bool operator==(const JsonValue& a, const JsonValue& b) { return *a.value_ == *b.value_; }

}  // namespace ct::vault
