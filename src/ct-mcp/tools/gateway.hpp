// The gateway's environment script: the variables that point a program at an opened gateway,
// written as a private run file the agent can source.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::mcp {

using ct::base::json::Json;

struct EnvEntry {
    std::string name;
    ct::base::SecretString value;
};

// The base-URL and key variables of the API client library that the credential's template
// names, pointed at the gateway: none or two entries.
std::vector<EnvEntry> provider_env_vars(const std::optional<std::string>& template_id, const Json& base_urls,
                                        const ct::base::SecretString& token);

// Writes the entries as a private run file labelled "<session id>-<type>-<name>"; its full path,
// or the error whose message is shown as it stands.
ct::base::Result<std::string> write_gateway_env_script(const std::string& session_id, const std::string& type,
                                                       const std::string& name, const std::vector<EnvEntry>& entries);

}  // namespace ct::mcp
