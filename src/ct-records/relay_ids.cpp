#include "ct-records/relay_ids.hpp"

namespace ct::records {

bool is_device_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > kRelayIdMaxBytes)
        return false;
    for (const char c : text) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '_')
            return false;
    }
    return true;
}

bool is_account_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > kRelayIdMaxBytes || text == "." || text == "..")
        return false;
    for (const char c : text)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '/')
            return false;
    return true;
}

bool is_device_audience(std::string_view text) noexcept { return text == "*" || is_device_id(text); }

}  // namespace ct::records
