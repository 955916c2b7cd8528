// The settings file's text.
#include "ct-core/settings.hpp"
#include "fuzz_input.hpp"

// The result is dropped: only a crash or an escaping exception fails the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)ct::core::read_settings_file_text(ct::fuzz::as_text(data, size));
    return 0;
}
