/*
 * Maps HTTP statuses to the names of failure codes, and looks failure texts up among those names
 * to get a code. Input with no match ends as relay_unreachable in both directions.
 */
#include "ct-relay-client/records/control_codes.hpp"

namespace ct::relay_client {

using ct::records::RelayControlError;

RelayControlError relay_control_error_from_text(std::string_view failure_text) noexcept {
    const auto& names = ct::records::EnumTexts<RelayControlError>::texts;
    // The index of the matching text is cast straight to the code, so the table must follow the
    // enumerators' values, counted from 0 without gaps.
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (names[i] == failure_text)
            return static_cast<RelayControlError>(i);
    return RelayControlError::relay_unreachable;
}

ct::base::Error relay_control_failure(RelayControlError code) {
    return ct::base::coded_error(ct::records::enum_text(code));
}

std::optional<std::string_view> status_failure_text(std::uint16_t status) noexcept {
    RelayControlError code;
    switch (status) {
        case 400: code = RelayControlError::bad_envelope; break;
        case 401: code = RelayControlError::unauthorized; break;
        case 403: code = RelayControlError::forbidden; break;
        case 404: code = RelayControlError::unknown_token; break;
        case 409: code = RelayControlError::replay; break;
        case 410: code = RelayControlError::expired; break;
        case 413: code = RelayControlError::payload_too_large; break;
        case 429: code = RelayControlError::rate_limited; break;
        default:
            // Tested after the listed statuses: 204 yields no text, while 302 and 500 fall through
            // to relay_unreachable.
            if (status >= 200 && status <= 299)
                return std::nullopt;
            code = RelayControlError::relay_unreachable;
    }
    return ct::records::enum_text(code);
}

}  // namespace ct::relay_client
