#include "ct-base/json_box.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/secret.hpp"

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

void wipe_texts(Json& value) noexcept {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        // Zeros up to the capacity first, so bytes a shorter text left behind are reached too.
        text.resize(text.capacity());
        ct::base::secure_wipe(text.data(), text.size());
        return;
    }
    if (value.is_structured())
        for (auto& item : value)
            wipe_texts(item);
}

}  // namespace ct::base::json
