// Base64: what decodes encodes back to a text that decodes the same.
#include "ct-base/base64.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = ct::base::base64_decode(ct::fuzz::as_text(data, size));
    if (!decoded)
        return 0;
    const std::string encoded = ct::base::base64_encode(*decoded);
    const auto again = ct::base::base64_decode(encoded);
    if (!again || *again != *decoded)
        ct::fuzz::finding("base64 does not round-trip");
    (void)ct::base::base64_decode_secret(ct::fuzz::as_text(data, size));
    return 0;
}
