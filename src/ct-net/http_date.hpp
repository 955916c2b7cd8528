// HTTP-dates (RFC 9110: IMF-fixdate, rfc850 and asctime) as UNIX seconds, read by libcurl's
// date parser, which the process loads on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ct::net {

// None when the text is not a date libcurl can read, or libcurl cannot be loaded.
std::optional<std::int64_t> http_date_seconds(std::string_view text);

}  // namespace ct::net
