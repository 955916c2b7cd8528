// The forms of the ids that become part of a relay path or of an envelope's text, checked where
// a peer's record, the relay's answer or the relay client's configuration brings them in, by the
// helper and the relay client alike. An id that passes needs no escaping in a URL path segment
// or a JSON string and can never name "." or "..".
#pragma once

#include <cstddef>
#include <string_view>

namespace ct::records {

// The longest account or device id the relay may assign.
inline constexpr std::size_t kRelayIdMaxBytes = 256;

// A device id: 1 to kRelayIdMaxBytes characters of the base64url alphabet (A-Z a-z 0-9 - _),
// which holds both the ULIDs this system draws and ids derived as unpadded base64url.
bool is_device_id(std::string_view text) noexcept;

// An account id as the relay assigns it: 1 to kRelayIdMaxBytes bytes of printable ASCII
// (space to tilde) without `"`, `\` and `/`, and neither "." nor "..".
bool is_account_id(std::string_view text) noexcept;

// Whom a grant or a directive is for: a device id, or "*" for every device of the account.
bool is_device_audience(std::string_view text) noexcept;

// The forms of record members holding these ids (see `member` in record.hpp).
struct DeviceIdForm {
    static constexpr std::string_view expected = "a device id";
    static bool accepts(std::string_view text) noexcept { return is_device_id(text); }
};
struct AccountIdForm {
    static constexpr std::string_view expected = "an account id";
    static bool accepts(std::string_view text) noexcept { return is_account_id(text); }
};
struct DeviceAudienceForm {
    static constexpr std::string_view expected = "a device id or `*`";
    static bool accepts(std::string_view text) noexcept { return is_device_audience(text); }
};

}  // namespace ct::records
