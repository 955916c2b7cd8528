// A JSON value held as a record member. The records' header cannot see the full JSON
// library, so the tree sits behind a pointer; copies are deep, as records are.
#pragma once

#include <memory>

#include "ct-base/json.hpp"

namespace ct::vault {

class JsonValue {
  public:
    JsonValue();  // null
    explicit JsonValue(const base::json::Json& value);
    explicit JsonValue(base::json::Json&& value);
    JsonValue(const JsonValue& other);
    JsonValue& operator=(const JsonValue& other);
    JsonValue(JsonValue&& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    const base::json::Json& get() const noexcept { return *value_; }
    base::json::Json& get() noexcept { return *value_; }

    friend bool operator==(const JsonValue& a, const JsonValue& b);

  private:
    // Never null; a moved-from value holds JSON null.
    std::unique_ptr<base::json::Json> value_;
};

}  // namespace ct::vault
