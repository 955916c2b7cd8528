#include "ct-relay-client/config/toml_strings.hpp"

#include <toml++/toml.h>

namespace ct::relay_client {

std::optional<std::map<std::string, std::string>> read_toml_strings(std::string_view text) {
    // The library reports malformed text by exception; it is caught here and nowhere else.
    try {
        const toml::table table = toml::parse(text);
        std::map<std::string, std::string> out;
        for (const auto& [key, value] : table) {
            const auto* string = value.as_string();
            if (string == nullptr)
                return std::nullopt;
            out.emplace(std::string(key.str()), string->get());
        }
        return out;
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

}  // namespace ct::relay_client
