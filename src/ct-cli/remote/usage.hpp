// The usage texts of the remote commands: the header, the body for the command word and the
// footer, joined by empty lines.
#pragma once

#include <string>
#include <string_view>

namespace ct::cli {

// Never fails; a word without a body of its own (remote included) gets the overview.
std::string usage_text(std::string_view word);

}  // namespace ct::cli
