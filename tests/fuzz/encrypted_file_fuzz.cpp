// The encrypted vault file's outer form.
#include "ct-vault/vault_file.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)ct::vault::parse_encrypted_file(ct::fuzz::as_text(data, size));
    return 0;
}
