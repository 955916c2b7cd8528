// The remote approval runtime as the sockets see it. No runtime is installed yet: remote
// start-up and the first set-up from the command line answer "remote_unavailable", and the
// handle is always none. What the runtime will store for others is kept here already.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-helper/remote/startup_context.hpp"

namespace ct::helper::remote {

class RemoteRuntime;

// The installed runtime, or none (before remote approval has started).
std::shared_ptr<RemoteRuntime> remote_runtime_handle();

// The helper's remote device id once the runtime has started (replacing any earlier one;
// nothing clears it). Read by the reply to an accepted agent hello.
std::optional<std::string> helper_device_id();
void store_helper_device_id(std::string device_id);

// Remote start-up over the context's data folder; fails with the code to print.
ct::base::Status start_remote_runtime(const RemoteStartupContext& context);

struct BootstrapRequest {
    std::string account_id;
    std::string label;
    ct::base::SecretString recovery_password;
    bool software = false;
};

// The first set-up of remote approval; fails with its code.
ct::base::Status bootstrap_remote_runtime(const RemoteStartupContext& context, const BootstrapRequest& request);

}  // namespace ct::helper::remote
