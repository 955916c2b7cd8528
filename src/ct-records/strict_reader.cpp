#include "ct-records/strict_reader.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::records {

ct::base::Result<ct::base::json::Json> parse_json_strict(std::string_view text) {
    auto doc = ct::base::json::parse(text);
    if (!doc.ok()) {
        // ct-base names a number beyond a double "number out of range at byte N".
        if (doc.error().message.starts_with("number out of range"))
            return ct::base::Error::invalid("invalid number");
        return std::move(doc).error();
    }
    if (doc->any_key_repeated())
        return ct::base::Error::invalid("duplicate JSON field");
    return doc->release();
}

}  // namespace ct::records
