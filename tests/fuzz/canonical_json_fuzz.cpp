// The canonical writer: what it writes reads back and is written the same again.
#include "ct-base/canonical_json.hpp"
#include "ct-base/json_strict.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto doc = ct::base::json::parse(ct::fuzz::as_text(data, size));
    if (!doc.ok())
        return 0;
    auto written = ct::base::json::write_canonical(doc->root());
    if (!written.ok())
        return 0;
    // Refusing the fuzz input above is normal, but the strict parser must accept whatever the
    // writer produced.
    auto again = ct::base::json::parse(*written);
    if (!again.ok())
        ct::fuzz::finding("canonical text does not read back");
    // The texts are compared, not the trees, so the writer has to reach its fixed form in one
    // pass.
    auto rewritten = ct::base::json::write_canonical(again->root());
    if (!rewritten.ok() || *rewritten != *written)
        ct::fuzz::finding("canonical text is not written the same again");
    return 0;
}
