/*
 * Builds the HTTPS client settings from their defaults, lets the test hook amend or reject them
 * when it is compiled in, then moves them into the shared protocol environment.
 */
#include "ct-helper/protocol_env.hpp"

#ifdef CT_TEST_HOOKS
#include "ct-net/test_seam.hpp"
#endif

namespace ct::helper {

ct::base::Result<std::shared_ptr<const protocols::ProtocolEnv>> build_helper_protocol_env(
    [[maybe_unused]] EnvLookup getenv) {
    ct::net::HttpsClientSettings client;
#ifdef CT_TEST_HOOKS
    if (auto seam = ct::net::apply_test_http_seam(client, getenv); !seam)
        return std::move(seam).error();
#endif
    return protocols::make_system_protocol_env(std::move(client));
}

}  // namespace ct::helper
