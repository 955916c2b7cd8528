// The vault document reader; what it accepts is written and read back the same.
#include "ct-vault/records.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = ct::vault::decode_vault_data(ct::fuzz::as_text(data, size));
    if (!read.ok())
        return 0;
    const ct::base::SecretBuffer written = ct::vault::encode_vault_data(*read);
    auto again = ct::vault::decode_vault_data(written.view());
    if (!again.ok())
        ct::fuzz::finding("a written vault document does not read back");
    if (ct::vault::encode_vault_data(*again).view() != written.view())
        ct::fuzz::finding("a vault document changes when written again");
    return 0;
}
