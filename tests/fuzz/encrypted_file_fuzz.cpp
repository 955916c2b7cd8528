// The encrypted vault file's outer form; what its direct reader accepts the tree reader
// accepts with the same record.
#include "ct-vault/document_reader.hpp"
#include "ct-vault/vault_file.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = ct::fuzz::as_text(data, size);
    if (auto direct = ct::vault::read_encrypted_file(text)) {
        auto tree = ct::vault::parse_encrypted_file_through_tree(text);
        if (!tree.ok() || !(*tree == *direct))
            ct::fuzz::finding("the direct reader and the tree reader read different outer records");
    }
    (void)ct::vault::parse_encrypted_file(text);
    return 0;
}
