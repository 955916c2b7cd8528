// The helper-pipe records a client sends: requests, the handshake and the protection probe.
#include "ct-ipc/records.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = ct::fuzz::as_text(data, size);
    (void)ct::ipc::deserialize_request(line);
    (void)ct::ipc::deserialize_auth_message(line);
    (void)ct::ipc::deserialize_protection_probe(line);
    return 0;
}
