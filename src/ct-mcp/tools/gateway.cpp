#include "ct-mcp/tools/gateway.hpp"

#include "ct-i18n/language.hpp"

namespace ct::mcp {

std::vector<EnvEntry> provider_env_vars(const std::optional<std::string>&, const Json&, const ct::base::SecretString&) {
    return {};
}

ct::base::Result<std::string> write_gateway_env_script(const std::string&, const std::string&, const std::string&,
                                                       const std::vector<EnvEntry>&) {
    return ct::base::Error::other(ct::i18n::pick_text("此功能尚不可用", "This function is not available yet"));
}

}  // namespace ct::mcp
