/*
 * Converts SIDs between their binary layout, their text form and Linux uids. Both the text reader
 * and the fixed SIDs end in build_sid, which alone writes the layout, while the readers of bytes
 * first pass is_valid_sid and may then index without further bounds checks. The authority is
 * big-endian and the sub-authorities little-endian, so the two are coded by different loops.
 */
#include "ct-base/sid.hpp"
#include "ct-base/whole_number.hpp"

#include <charconv>

namespace ct::base {
namespace {

// One byte of revision, one of count and six of authority.
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMaxSubAuthorities = 15;
constexpr std::uint64_t kMaxAuthority = (std::uint64_t{1} << 48) - 1;

// Callers keep the authority within 48 bits and the count within 15, as neither is checked here.
// Authority 5 with the single sub-authority 18 gives 01 01, 00 00 00 00 00 05, 12 00 00 00: 12
// bytes.
SidBytes build_sid(std::uint64_t authority, std::span<const std::uint32_t> subs) {
    SidBytes sid;
    sid.reserve(kHeaderSize + 4 * subs.size());
    sid.push_back(1);
    sid.push_back(static_cast<std::uint8_t>(subs.size()));
    for (int shift = 40; shift >= 0; shift -= 8)
        sid.push_back(static_cast<std::uint8_t>(authority >> shift));
    for (std::uint32_t sub : subs)
        for (int shift = 0; shift < 32; shift += 8)
            sid.push_back(static_cast<std::uint8_t>(sub >> shift));
    return sid;
}

// Decimal, or "0x" and up to 12 hexadecimal digits (the form written for large values).
std::optional<std::uint64_t> parse_authority(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        // Twelve digits are exactly 48 bits, so this length limit also keeps the value within
        // kMaxAuthority.
        if (text.size() > 12)
            return std::nullopt;
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
        // from_chars stops at the first character that is no digit, so the end must be compared
        // too: "0x12G" is refused.
        if (ec != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return value;
    }
    return read_whole_number(text, kMaxAuthority);
}

}  // namespace

bool is_valid_sid(std::span<const std::uint8_t> sid) noexcept {
    if (sid.size() < kHeaderSize || sid[0] != 1 || sid[1] > kMaxSubAuthorities)
        return false;
    // sid[1] is widened before the sum; the exact match refuses trailing bytes as well as a short
    // buffer.
    return sid.size() == kHeaderSize + 4 * std::size_t{sid[1]};
}

bool sids_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (!is_valid_sid(a) || !is_valid_sid(b) || a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

std::optional<std::string> convert_sid_to_string(std::span<const std::uint8_t> sid) {
    if (!is_valid_sid(sid))
        return std::nullopt;
    std::uint64_t authority = 0;
    for (std::size_t i = 2; i < kHeaderSize; ++i)
        authority = (authority << 8) | sid[i];
    std::string text = "S-1-";
    if (authority <= 0xFFFFFFFFu) {
        text += std::to_string(authority);
    } else {
        // Authorities beyond 32 bits are written in hexadecimal, as Windows does.
        static constexpr char kHex[] = "0123456789ABCDEF";
        text += "0x";
        // Writes the six authority bytes with their leading zeros: 2^32 becomes "0x000100000000",
        // which parse_authority accepts with its 12 digits.
        for (std::size_t i = 2; i < kHeaderSize; ++i) {
            text.push_back(kHex[sid[i] >> 4]);
            text.push_back(kHex[sid[i] & 0xF]);
        }
    }
    for (std::size_t i = 0; i < sid[1]; ++i) {
        const std::size_t at = kHeaderSize + 4 * i;
        const std::uint32_t sub = std::uint32_t{sid[at]} | (std::uint32_t{sid[at + 1]} << 8) |
                                  (std::uint32_t{sid[at + 2]} << 16) | (std::uint32_t{sid[at + 3]} << 24);
        text += '-';
        text += std::to_string(sub);
    }
    return text;
}

std::optional<SidBytes> convert_string_to_sid(std::string_view text) {
    constexpr std::string_view prefix = "S-1-";
    if (text.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    text.remove_prefix(prefix.size());
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t dash = text.find('-');
        // With no dash left, npos as the length takes the whole rest as the last part.
        // "S-1-5-32-544" yields "5", "32" and "544".
        parts.push_back(text.substr(0, dash));
        if (dash == std::string_view::npos)
            break;
        text.remove_prefix(dash + 1);
    }
    // The first part is the authority, hence the one on top of the sub-authority limit. Beyond 15
    // the count would give bytes that is_valid_sid refuses.
    if (parts.size() > 1 + kMaxSubAuthorities)
        return std::nullopt;
    const auto authority = parse_authority(parts[0]);
    if (!authority)
        return std::nullopt;
    std::vector<std::uint32_t> subs;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto sub = read_whole_number(parts[i], 0xFFFFFFFFu);
        if (!sub)
            return std::nullopt;
        subs.push_back(static_cast<std::uint32_t>(*sub));
    }
    return build_sid(*authority, subs);
}

std::optional<SidBytes> create_well_known_sid(WellKnownSid type) {
    switch (type) {
        case WellKnownSid::local_system: {
            const std::uint32_t subs[] = {18};
            return build_sid(5, subs);
        }
        case WellKnownSid::builtin_administrators: {
            const std::uint32_t subs[] = {32, 544};
            return build_sid(5, subs);
        }
    }
    return std::nullopt;
}

SidBytes sid_for_uid(uid_t uid) {
    const std::uint32_t subs[] = {1, static_cast<std::uint32_t>(uid)};
    return build_sid(22, subs);
}

std::optional<uid_t> uid_of_user_sid(std::span<const std::uint8_t> sid) {
    // Any uid serves to build the pattern, as the comparison below leaves out the last four bytes.
    // For uid 1000 the SID has 16 bytes: 0 to 11 are compared and 12 to 15 hold E8 03 00 00.
    const SidBytes user_prefix = sid_for_uid(0);
    if (!is_valid_sid(sid) || sid.size() != user_prefix.size())
        return std::nullopt;
    // Everything but the last sub-authority (the uid) is the S-1-22-1 prefix.
    for (std::size_t i = 0; i + 4 < sid.size(); ++i)
        if (sid[i] != user_prefix[i])
            return std::nullopt;
    const std::size_t at = sid.size() - 4;
    const std::uint32_t uid = std::uint32_t{sid[at]} | (std::uint32_t{sid[at + 1]} << 8) |
                              (std::uint32_t{sid[at + 2]} << 16) | (std::uint32_t{sid[at + 3]} << 24);
    // This value is (uid_t)-1, which calls such as setresuid and chown take as "leave unchanged",
    // so it must not come out as a user.
    if (uid == 0xFFFFFFFFu)  // "no user"
        return std::nullopt;
    return static_cast<uid_t>(uid);
}

std::optional<uid_t> uid_acting_for_sid(std::span<const std::uint8_t> sid) {
    if (const auto uid = uid_of_user_sid(sid))
        return uid;
    // The dereference relies on create_well_known_sid having a case for local_system. A user SID
    // for uid 0 and the LocalSystem SID thus both lead to uid 0.
    if (sids_equal(sid, *create_well_known_sid(WellKnownSid::local_system)))
        return uid_t{0};
    return std::nullopt;
}

}  // namespace ct::base
