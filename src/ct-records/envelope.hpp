// The sealed carrier of every remote message: routing members in the clear (and authenticated
// through the header text), the HPKE payload as base64url text, extra keys kept.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ct-records/enums.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

struct Envelope {
    std::uint32_t v = 1;
    EnvelopeType type;
    std::string id;
    std::string account;
    std::string from;
    std::string to;
    std::int64_t created_at = 0;
    std::int64_t exp = 0;
    std::string enc;
    std::string ct;
    std::string sig;
    Json extra_fields = Json::object();  // part of the authenticated header

    static constexpr std::string_view kName = "Envelope";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<Envelope>> members();
    bool operator==(const Envelope&) const = default;
};

// The canonical text of the envelope's header: `v`, `type`, `id`, `account`, `from`, `to`,
// `created_at`, `exp` and every extra key. "invalid_json" when an extra key is one of the
// eleven envelope names (the header would then say something other than the envelope) or
// the canonical form fails.
Result<std::string> envelope_header_canonical_text(const Envelope& envelope);

}  // namespace ct::records
