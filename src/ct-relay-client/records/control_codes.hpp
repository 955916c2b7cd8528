// How a failed relay exchange of a control job becomes one of the eleven failure codes the
// helper is told: the exchange reports a failure text, and only the codes' own names pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-records/relay.hpp"

namespace ct::relay_client {

// The failure texts of the exchanges that are not themselves failure codes; each reaches the
// helper as relay_unreachable.
inline constexpr std::string_view kInvalidJsonText = "invalid_json";
inline constexpr std::string_view kInvalidRelayUrlText = "invalid_relay_url";

// The code of the failure text: the eleven names byte for byte, any other text
// relay_unreachable.
ct::records::RelayControlError relay_control_error_from_text(std::string_view failure_text) noexcept;

// The error that carries the code's own name as its failure text.
ct::base::Error relay_control_failure(ct::records::RelayControlError code);

// The failure text of a relay answer's status; none for 200 to 299.
std::optional<std::string_view> status_failure_text(std::uint16_t status) noexcept;

}  // namespace ct::relay_client
