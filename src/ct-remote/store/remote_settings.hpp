// The owner's grant settings kept in the remote store, read and changed by the installed
// command line as one compare-and-swap. A change that loosens them needs the owner's
// confirmation and a signature by the helper's strong approval key when it has one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-ipc/settings.hpp"

namespace ct::remote {

// "local_settings" of the store, else the older text setting "mode": none is
// "per_credential"; "remember:" N "h" with N from 0 to 8760 remembers N hours (without end
// for 0, else from the clock's now); another grant-mode name is that mode for 8 hours;
// anything else "invalid_settings". Runs under the state lock.
ct::base::Result<ct::ipc::Settings> read_local_settings(remote::RemoteRuntime& runtime, remote::StateGuard& state);

// Whether `next` widens what `current` allows: a later grant mode, or a remember window
// that becomes endless or longer.
bool loosens_settings(const ct::ipc::Settings& current, const ct::ipc::Settings& next);

// The command with its argument `request`; the new settings or the code to answer.
boost::asio::awaitable<ct::base::Result<ct::ipc::Settings>> change_remote_settings(remote::RemoteRuntime& runtime,
                                                                                   ct::base::json::Json request);

}  // namespace ct::remote
