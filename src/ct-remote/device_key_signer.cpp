/*
 * Forwards signing requests to a shared platform key, translating the records enum into the
 * platform's algorithm value on the way and handing back the key's result as it is.
 */
#include "ct-remote/device_key_signer.hpp"

#include <utility>

namespace ct::remote {

using ct::platform::SignatureAlgorithm;

namespace {

SignatureAlgorithm platform_algorithm(ct::records::SignatureAlgorithm algorithm) {
    switch (algorithm) {
        case ct::records::SignatureAlgorithm::ES256:
            return SignatureAlgorithm::of(SignatureAlgorithm::es256);
        case ct::records::SignatureAlgorithm::RS256:
            return SignatureAlgorithm::of(SignatureAlgorithm::rs256);
    }
    // Reached only by a value outside the two named enumerators, which a cast could produce; the
    // switch has no default, so this return gives such a value ES256.
    return SignatureAlgorithm::of(SignatureAlgorithm::es256);
}

}  // namespace

DeviceKeySigner::DeviceKeySigner(std::shared_ptr<const ct::platform::DeviceKey> key) : key_(std::move(key)) {}

ct::base::Result<std::vector<std::uint8_t>> DeviceKeySigner::sign(ct::records::SignatureAlgorithm algorithm,
                                                                 std::span<const std::uint8_t> message) {
    return key_->sign(platform_algorithm(algorithm), message);
}

}  // namespace ct::remote
