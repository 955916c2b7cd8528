// Keeping a credential's secret values out of whatever is handed back to an AI session: each
// secret value becomes the redaction strings of every textual form a server or a library could
// echo it in, and every occurrence of one in a text becomes "[REDACTED]". Letters are compared
// without regard to ASCII case, since servers and libraries echo keys upper-cased as often as
// not (and Base64 or hex text changes case freely).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
// no two equal, longest first (equal lengths in byte order). Wiped when released. Built only by
// redaction_needles and never changed afterwards: `by_first_byte` indexes `strings`.
struct RedactionStrings {
    std::vector<base::SecretBuffer> strings;
    // For each folded first byte, the indexes of the strings that begin with it, in list
    // order; most positions of a text are rejected with one look-up here.
    std::array<std::vector<std::uint32_t>, 256> by_first_byte;
    // For each byte as it stands (either case of a letter), 1 when some string begins with it:
    // the scan skips the bytes that begin none with one small table.
    std::array<std::uint8_t, 256> begins{};
    // The bytes that `begins` marks, when there are at most 16 of them (`begin_count`): the
    // scan then tests sixteen bytes of the text at a time against each.
    std::array<std::uint8_t, 16> begin_bytes{};
    std::size_t begin_count = 0;

    bool empty() const noexcept { return strings.empty(); }
    // The length of the longest string (0 for none).
    std::size_t longest() const noexcept { return strings.empty() ? 0 : strings.front().size(); }
};

// The redaction strings of the secret values (their UTF-8 bytes): for every value of at least
// four bytes its nine forms (raw, percent-encoded, percent-encoded with "+" for space, JSON
// string content, the same with "\/", Base64 padded and unpadded, URL-safe Base64, lower-case
// hex). Every intermediate encoding lives in wiped storage.
RedactionStrings redaction_needles(std::span<const std::string_view> secrets);

// The text with every byte that lies inside an occurrence of a redaction string replaced: each
// run of overlapping occurrences becomes one "[REDACTED]", so no part of any secret survives
// when two occurrences share bytes. Matching folds the ASCII letters A–Z to a–z and compares
// every other byte as it is; a valid UTF-8 string therefore only ever matches whole characters
// of the text. The result is wiped when released, like every text taken in for redaction.
base::SecretBuffer replace_secret_variants(std::string_view text, const RedactionStrings& needles);

// Whether any redaction string occurs in the text (same matching rule).
bool contains_secret_variant(std::string_view text, const RedactionStrings& needles);

// Redaction of a body that arrives in chunks, where a secret form may be split between two
// chunks: the tail of the redacted output that could still grow into a form is held back (at
// most the longest form minus one byte) and redacted together with the next chunk.
class StreamRedactor {
  public:
    explicit StreamRedactor(RedactionStrings needles);

    // The bytes that may be emitted now, redacted.
    base::SecretBuffer push(std::string_view chunk);
    // The same for a chunk the caller gives up: when nothing is held back and nothing matches,
    // its own buffer comes back (less the held-back tail) instead of a copy.
    base::SecretBuffer push(base::SecretBuffer chunk);
    // The last bytes of the stream: whatever was held back, redacted. Holds nothing afterwards.
    base::SecretBuffer finish();

    // How many bytes are held back at the moment, and at most.
    std::size_t held() const noexcept { return carry_.size(); }
    std::size_t holdback() const noexcept { return holdback_; }

  private:
    RedactionStrings needles_;
    base::SecretBuffer carry_;
    std::size_t holdback_ = 0;
};

}  // namespace ct::proxy
