// How the spool drain cuts the oldest entry into uploads: each envelope's class comes from its
// header, and the leading run of envelopes that one relay request can carry is the group sent
// next. A decision or a cancellation goes alone; approval envelopes go together only when they
// are the same approval sealed for several devices; other envelopes go together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ct-relay-client/errors.hpp"

namespace ct::relay_client {

enum class EnvelopeClass : std::uint8_t { approval, decision, cancel, other };

// An envelope's class with what of its header the class keeps: all three keys for an approval,
// the approval id for a decision or a cancellation, nothing for the others.
struct ClassifiedEnvelope {
    EnvelopeClass kind = EnvelopeClass::other;
    std::string id;
    std::string type;
    std::int64_t exp = 0;
};

// relay_protocol_error when the text is not an object holding the header keys in their types.
RelayResult<ClassifiedEnvelope> classify_envelope(std::string_view text);

// The leading group: the first envelope's classification and how many envelopes belong.
struct EnvelopeGroup {
    ClassifiedEnvelope first;
    std::size_t count = 0;
};

// queue_corrupt for no envelopes; the classification error of any envelope walked over.
RelayResult<EnvelopeGroup> group(std::span<const std::string> envelopes);

}  // namespace ct::relay_client
