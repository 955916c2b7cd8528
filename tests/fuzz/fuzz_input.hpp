// The libFuzzer entry every reader's harness defines, and the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace ct::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A finding: ends the run where a fuzzer or the replay sees it.
[[noreturn]] void finding(const char* what);

}  // namespace ct::fuzz
