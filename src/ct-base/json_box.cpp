#include "ct-base/json_box.hpp"

#include <nlohmann/json.hpp>

namespace ct::base::json {

JsonBox::JsonBox() : value_(std::make_unique<Json>()) {}
JsonBox::JsonBox(Json value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other) : value_(std::make_unique<Json>(*other.value_)) {}

JsonBox& JsonBox::operator=(const JsonBox& other) {
    if (this != &other)
        *value_ = *other.value_;
    return *this;
}

// Moving the value (not the pointer) leaves the source holding null, never empty.
JsonBox::JsonBox(JsonBox&& other) noexcept : value_(std::make_unique<Json>(std::move(*other.value_))) {}

JsonBox& JsonBox::operator=(JsonBox&& other) noexcept {
    if (this != &other)
        *value_ = std::move(*other.value_);
    return *this;
}

JsonBox::~JsonBox() = default;

}  // namespace ct::base::json
