// The strict JSON reader and the record reader over what it accepts.
#include "ct-base/json_strict.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto doc = ct::base::json::parse(ct::fuzz::as_text(data, size));
    if (!doc.ok())
        return 0;
    auto record = ct::base::json::RecordReader::open(&*doc, doc->root(), "struct Fuzz", {"a", "b", "c"}, 0);
    if (record.ok()) {
        (void)record->unknown_members();
        (void)record->opt_u64("a");
        (void)record->opt_str("b");
        (void)record->opt_f64("c");
    }
    return 0;
}
