// The bodies of the relay's message endpoints: the batch of envelopes to deliver and the ids
// this device has processed. Both keep the keys they do not name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ct-records/envelope.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

// Body of `v1/messages`: one envelope that does not read fails the whole batch.
struct SendMessagesRequest {
    std::vector<Envelope> envelopes;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "SendMessagesRequest";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<SendMessagesRequest>> members();
    bool operator==(const SendMessagesRequest&) const = default;
};

// Body of `v1/messages/ack`. A `type` that holds no value (missing or null) is left out of
// every written form.
struct AckMessagesRequest {
    std::vector<std::string> ids;
    std::optional<std::string> type;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "AckMessagesRequest";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<AckMessagesRequest>> members();
    bool operator==(const AckMessagesRequest&) const = default;
};

}  // namespace ct::records
