// The secret detector over any text, with and without its generic rule.
#include "ct-hook/secret_detector.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = ct::fuzz::as_text(data, size);
    (void)ct::hook::find_secrets(text, false);
    for (const auto& found : ct::hook::find_secrets(text, true))
        (void)found;
    (void)ct::hook::mask_secret(text);
    return 0;
}
