// A JSON value held by a record. Headers see the JSON type only as a declaration, so the
// value lives behind a pointer; the box copies deeply and is never empty (null by default).
#pragma once

#include <memory>

#include "ct-base/json.hpp"

namespace ct::base::json {


class JsonBox {
  public:
    JsonBox();
    JsonBox(Json value);
    JsonBox(const JsonBox& other);
    JsonBox& operator=(const JsonBox& other);
    // A moved-from box holds null again.
    JsonBox(JsonBox&& other) noexcept;
    JsonBox& operator=(JsonBox&& other) noexcept;
    ~JsonBox();

    Json& get() noexcept { return *value_; }
    const Json& get() const noexcept { return *value_; }
    Json& operator*() noexcept { return *value_; }
    const Json& operator*() const noexcept { return *value_; }
    Json* operator->() noexcept { return value_.get(); }
    const Json* operator->() const noexcept { return value_.get(); }

  private:
    std::unique_ptr<Json> value_;
};

}  // namespace ct::base::json
