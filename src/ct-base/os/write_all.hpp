// Writing a whole text to a descriptor that may take it in parts.
#pragma once

#include <string>
#include <string_view>

#include "ct-base/result.hpp"

namespace ct::base::os {

// Writes every byte, looping over partial writes and interruptions. Failure: an os error
// with the errno and `what` followed by ": " and the system's text (the system's text alone
// when `what` is empty); a descriptor that takes no byte gives EIO.
Status write_all(int fd, std::string_view bytes, std::string what = {});

}  // namespace ct::base::os
