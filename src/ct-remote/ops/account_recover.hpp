// The owner's recovery of a relay account: a helper that already runs remote approval takes
// the account over with its recovery code, is rebuilt on that account and installed; one that
// never set it up makes its remote identity and takes that into the account. Either records
// the relay. A second call for the account it now holds, with the
// recovery recorded, repeats only the relay exchange, with the replacement code fixed the
// first time.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-remote/caller.hpp"
#include "ct-remote/state/relay_control.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/runtime/startup_context.hpp"

namespace ct::remote {

// For the command line only ("forbidden", before the params are read), params an
// AccountRecoverIntent ("invalid_json"), checked by parse_recovery_request; then one recovery
// or pairing set-up at a time (the host's set-up lock, held across every wait). Unless this is
// a retry (the runtime already in the account and the recorded recovery naming it) the
// runtime must still be on a provisional "unregistered:" account ("remote_already_initialized")
// and unpaired; the exchange and the rebinding run on the blocking lane, a failure there gives
// the reservation back, a success installs the new runtime. Without a session runtime the
// first set-up runs on the blocking lane and takes its new identity into the account (its
// registrar refuses to enroll a device: "forbidden"); a set-up that did not finish is
// "remote_metadata_unavailable", one that failed starts the runtime of the vault it may have
// left (on its provisional account) and answers its own code. The reply: {binding {relay_url
// without trailing "/", device_id, account_id}, recovery_code}, the code in wiped storage and
// nowhere else. `queue` null: the process's relay control queue.
boost::asio::awaitable<ct::base::Result<ct::base::json::Json>> recover_remote_account(
    std::shared_ptr<RemoteHostState> host, RemoteCaller caller, const ct::base::json::Json& params,
    std::shared_ptr<RemoteRuntime> runtime, RelayControlQueue* queue = nullptr);

}  // namespace ct::remote
