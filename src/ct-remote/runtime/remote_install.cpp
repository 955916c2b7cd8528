/*
 * Puts an opened runtime into its process-wide slot and starts the work that runs beside it.
 * start_remote_runtime gathers everything into one record and hands it over; only once that
 * succeeds does it spawn the announcement and the sweep, while the timer starts through a callback
 * the record carries. The coroutines are detached, so they keep what they use through shared or
 * weak pointers, and the periodic ones end when the object they serve is gone or a wait is
 * refused.
 */
#include "ct-remote/runtime/remote_install.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/paths.hpp"
#include "ct-remote/store/settings_backend.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Status;
using ct::base::json::Json;

namespace {

// Owns what the timer task borrows, for as long as it runs.
asio::awaitable<void> owned_timer_task(std::weak_ptr<RemoteRuntime> runtime,
                                       std::shared_ptr<const ct::base::Clock> clock,
                                       std::shared_ptr<const ct::base::Sleeper> sleeper) {
    co_await remote_timer_task(std::move(runtime), *clock, *sleeper);
}

// The one announcement of this helper's identity to the owner's agent; the answer, whatever it
// is, is dropped.
asio::awaitable<void> announce_identity(std::shared_ptr<RemoteRuntime> runtime,
                                        std::shared_ptr<HelperProduction> production) {
    Json payload = Json::object();
    payload["device_id"] = ct::base::json::text(runtime->own_device_id());
    JsonBox boxed(std::move(payload));
    std::string kind = "remote_identity";
    (void)co_await production->open_remote_ui(std::move(kind), std::move(boxed));
}

}  // namespace

asio::awaitable<void> session_sweep_task(std::weak_ptr<HelperProduction> production,
                                         std::shared_ptr<const ct::base::Sleeper> sleeper,
                                         std::chrono::milliseconds period) {
    for (;;) {
        {
            // The strong reference lives only in this inner block and is released before the
            // sleep. Held across the wait, it would keep the production object alive and the loop
            // would never find it gone.
            const std::shared_ptr<HelperProduction> held = production.lock();
            if (!held)
                co_return;
            // The purge reads /proc and may lock vaults: lane work.
            const auto sweep = [&] {
                held->sweep_sessions();
                return true;
            };
            (void)co_await ct::async::run_blocking(sweep, ct::async::LaneWork::read);
        }
        if (!co_await sleeper->sleep(period))
            co_return;
    }
}

Status start_remote_runtime(std::shared_ptr<RemoteRuntime> runtime, std::shared_ptr<HelperProduction> production,
                            std::shared_ptr<ProxyAuthority> proxy_authority, RemoteTasks tasks,
                            std::shared_ptr<ApprovalEngine> engine) {
    if (!runtime || !tasks.executor || tasks.executor->context().stopped())
        return ct::base::coded_error("runtime_unavailable");
    const asio::io_context::executor_type executor = *tasks.executor;
    std::shared_ptr<const ct::base::Clock> clock =
        tasks.clock ? tasks.clock : std::make_shared<const ct::base::SystemClock>();
    std::shared_ptr<const ct::base::Sleeper> sleeper =
        tasks.sleeper ? tasks.sleeper : std::make_shared<const ct::base::TimerSleeper>();

    InstalledRemote installed;
    if (production) {
        auto registration = install_local_settings(runtime, ct::base::paths::data_dir());
        if (!registration)
            return std::move(registration).error();
        installed.settings_registration.emplace(std::move(*registration));
    }
    installed.runtime = runtime;
    installed.engine = std::move(engine);
    installed.sessions = production;
    installed.production = production;
    installed.proxy_authority = std::move(proxy_authority);
    // The callback is kept in the installed record and can outlive this call, so it owns copies of
    // the executor, clock and sleeper instead of referring to locals.
    installed.start_timer = [executor, clock, sleeper](std::weak_ptr<RemoteRuntime> weak) {
        asio::co_spawn(executor, owned_timer_task(std::move(weak), clock, sleeper), asio::detached);
    };
    // Starts the first timer task too, once the slot is taken.
    CT_TRY(install_remote_runtime(std::move(installed)));

    // Reached only with the slot taken: a refused installation has returned above, so it records
    // no device id and spawns neither task below.
    store_helper_device_id(runtime->own_device_id());
    if (production && production->agent_connected())
        asio::co_spawn(executor, announce_identity(runtime, production), asio::detached);
    // The shared pointer turns into the task's weak parameter, so the sweep does not own the
    // production object; the announcement above does hold both of its objects until it has its
    // answer.
    if (production)
        asio::co_spawn(executor, session_sweep_task(production, sleeper, tasks.sweep_period), asio::detached);
    return {};
}

}  // namespace ct::remote
