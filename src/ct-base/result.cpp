#include "ct-base/result.hpp"

#include <cstring>

namespace ct::base {

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

Error Error::from_errno(std::string context) {
    const int err = errno;
    if (!context.empty())
        context += ": ";
    context += errno_text(err);
    return Error::os(err, std::move(context));
}

}  // namespace ct::base
