// The vault document reader; what it accepts is written and read back the same, and what its
// direct reader accepts the tree reader accepts with the same records.
#include "ct-vault/document_reader.hpp"
#include "ct-vault/records.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = ct::fuzz::as_text(data, size);
    if (auto direct = ct::vault::read_vault_document(text)) {
        auto tree = ct::vault::decode_vault_data_through_tree(text);
        if (!tree.ok())
            ct::fuzz::finding("the direct reader accepts a document the tree reader refuses");
        if (ct::vault::encode_vault_data_through_tree(*direct).view() !=
            ct::vault::encode_vault_data_through_tree(*tree).view())
            ct::fuzz::finding("the direct reader and the tree reader read different records");
    }
    auto read = ct::vault::decode_vault_data(text);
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
