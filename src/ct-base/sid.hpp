// Security identifiers held as byte strings in the binary SID layout: revision 1, a count n
// of sub-authorities (at most 15), a 48-bit big-endian identifier authority and n 32-bit
// little-endian sub-authorities. On Linux a user is S-1-22-1-<uid>; root started by a
// service (no login uid) is LocalSystem S-1-5-18.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ct::base {

using SidBytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kLocalSystemSidText = "S-1-5-18";
inline constexpr std::string_view kTrustedInstallerSidText =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

enum class WellKnownSid {
    local_system,            // S-1-5-18
    builtin_administrators,  // S-1-5-32-544
};

// Length at least 8, revision 1, count n at most 15 and length exactly 8 + 4n.
bool is_valid_sid(std::span<const std::uint8_t> sid) noexcept;

// Equal only when both are valid SIDs with identical bytes.
bool sids_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// "S-1-<authority>-<sub>..." of a valid SID; nothing otherwise.
std::optional<std::string> convert_sid_to_string(std::span<const std::uint8_t> sid);

// The binary SID of its "S-1-..." text form; nothing when the text is not one.
std::optional<SidBytes> convert_string_to_sid(std::string_view text);

std::optional<SidBytes> create_well_known_sid(WellKnownSid type);

// S-1-22-1-<uid>: the SID of a Linux user.
SidBytes sid_for_uid(uid_t uid);

// The uid of a Linux user SID S-1-22-1-<uid>; nothing for any other SID.
std::optional<uid_t> uid_of_user_sid(std::span<const std::uint8_t> sid);

// The uid a process of this SID acts for: a Linux user's uid, 0 for LocalSystem; nothing for
// any other SID.
std::optional<uid_t> uid_acting_for_sid(std::span<const std::uint8_t> sid);

}  // namespace ct::base
