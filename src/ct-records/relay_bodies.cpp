#include "ct-records/relay_bodies.hpp"

namespace ct::records {

std::span<const Member<SendMessagesRequest>> SendMessagesRequest::members() {
    static constexpr Member<SendMessagesRequest> table[] = {member<&SendMessagesRequest::envelopes>("envelopes")};
    return table;
}

std::span<const Member<AckMessagesRequest>> AckMessagesRequest::members() {
    static constexpr Member<AckMessagesRequest> table[] = {
        member<&AckMessagesRequest::ids>("ids"),
        member<&AckMessagesRequest::type, Rule::optional_omitted>("type"),
    };
    return table;
}

}  // namespace ct::records
