/*
 * Turns a date into UNIX seconds through the shared libcurl function table; a table that did not
 * load and the parser's failure value of -1 both give none.
 */
#include "ct-net/http_date.hpp"

#include <string>

#include "ct-net/os/curl_library.hpp"

namespace ct::net {

std::optional<std::int64_t> http_date_seconds(std::string_view text) {
    const os::CurlLibrary* curl = os::curl_library();
    if (curl == nullptr)
        return std::nullopt;
    const std::string copy(text);  // the parser wants a terminated string
    const time_t seconds = curl->getdate(copy.c_str(), nullptr);
    if (seconds == static_cast<time_t>(-1))
        return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

}  // namespace ct::net
