// The signing bytes of a grant read from a stored text, taken from that text where they can be.
#pragma once

#include <string>
#include <string_view>

#include "ct-records/grant.hpp"

namespace ct::records {

// The same bytes and the same errors as grant_signing_bytes, for a grant that
// parse_grant_json read from `text`: cut from `text` itself when it is plainly canonical and
// holds just what the grant writes (the stored form of an installed grant), else built by
// grant_signing_bytes.
Result<std::string> grant_signing_bytes_read_from(const Grant& grant, std::string_view text);

}  // namespace ct::records
