// Keeping a credential's secret values out of whatever is handed back to an AI session: the
// secret values become redaction strings, and every occurrence of one in a text becomes
// "[REDACTED]". Letters are compared without regard to ASCII case, since servers and
// libraries echo keys upper-cased as often as not.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "ct-base/secret.hpp"

namespace ct::proxy {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// Values shorter than this are never redacted: they would wipe out ordinary words of every
// message they touch.
inline constexpr std::size_t kMinRedactedLength = 4;

// The redaction strings of a set of secret values: each at least kMinRedactedLength bytes,
// no two equal, longest first (equal lengths in byte order). Wiped when released.
struct RedactionStrings {
    std::vector<base::SecretBuffer> strings;
    bool empty() const noexcept { return strings.empty(); }
};

// The redaction strings of the secret values (their UTF-8 bytes).
RedactionStrings redaction_needles(std::span<const std::string_view> secrets);

// The text with every byte that lies inside an occurrence of a redaction string replaced: each
// run of overlapping occurrences becomes one "[REDACTED]", so no part of any secret survives
// when two occurrences share bytes. Matching folds the ASCII letters A–Z to a–z and compares
// every other byte as it is; a valid UTF-8 string therefore only ever matches whole characters
// of the text. The result is wiped when released, like every text taken in for redaction.
base::SecretBuffer replace_secret_variants(std::string_view text, const RedactionStrings& needles);

}  // namespace ct::proxy
