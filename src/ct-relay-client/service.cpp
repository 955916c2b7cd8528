#include "ct-relay-client/service.hpp"

#include <signal.h>

#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-base/paths.hpp"
#include "ct-platform/os/service_notify.hpp"
#include "ct-relay-client/app.hpp"
#include "ct-relay-client/events.hpp"
#include "ct-relay-client/run_task.hpp"

namespace ct::embedded {
std::string_view corsanth_relay_unit();
}  // namespace ct::embedded

namespace ct::relay_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Every failure of the service operations is this one code, without its cause.
RelayClientError service_refused() { return RelayClientErrorCode::invalid_relay_configuration; }

std::vector<std::string> systemctl(std::initializer_list<std::string_view> words) {
    std::vector<std::string> argv{std::string(kSystemctl)};
    for (std::string_view word : words)
        argv.emplace_back(word);
    return argv;
}

class NotifySocketStatus final : public ServiceStatus {
  public:
    bool ready() override { return ct::platform::os::notify_ready().ok(); }
    void stopping() override { ct::platform::os::notify_stopping(); }
};

asio::awaitable<void> wait_for_stop(ShutdownObserver stop, ServiceStatus& status) {
    co_await shutdown_wait(std::move(stop));
    status.stopping();
}

// The service control handler: service controls arrive as signals. SIGTERM (Stop and Shutdown
// alike) and SIGINT set the flag; SIGHUP, SIGUSR1 and SIGUSR2 are taken and change nothing,
// so that their default action never ends the service. The setter goes with the runtime.
asio::awaitable<void> service_controls(std::unique_ptr<asio::signal_set> controls, ShutdownFlag setter) {
    for (;;) {
        auto [error, signo] = co_await controls->async_wait(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        if (signo == SIGTERM || signo == SIGINT)
            setter.set();
    }
}

enum class ServiceStart { no_control_handler, not_ready, running };

asio::awaitable<RelayStatus> service_main(ServiceStatus& status, ServiceStart& start) {
    ShutdownFlag flag;
    const ShutdownObserver run_observer = flag.observer();
    const ShutdownObserver stop_observer = flag.observer();
    const auto executor = co_await asio::this_coro::executor;
    // Taken before READY=1, so that a stop sent right after it is never met by the default
    // action of SIGTERM.
    auto controls = std::make_unique<asio::signal_set>(executor);
    for (const int signo : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) {
        boost::system::error_code error;
        controls->add(signo, error);
        if (error) {
            start = ServiceStart::no_control_handler;
            co_return RelayStatus{};
        }
    }
    asio::co_spawn(executor, service_controls(std::move(controls), std::move(flag)), asio::detached);
    if (!status.ready()) {
        start = ServiceStart::not_ready;
        co_return RelayStatus{};
    }
    start = ServiceStart::running;
    const RelayRun run = &run_relay_client;
    co_return co_await run_service(run, run_observer, stop_observer, status);
}

}  // namespace

std::string_view relay_unit_text() { return ct::embedded::corsanth_relay_unit(); }

ServiceLayout system_service_layout() {
    const auto& root = ct::base::paths::root();
    return ServiceLayout{root / "etc/sysusers.d/corsanth-relay.conf", root / "etc/systemd/system" / kRelayUnitName,
                         ct::base::paths::relay_client_dir(), ct::base::paths::relay_queue_dir(),
                         ct::base::paths::relay_client_config()};
}

RelayStatus install_service(ServiceManager& manager, const ServiceLayout& layout) {
    if (!manager.privileged())
        return service_refused();
    if (!manager.write_file(layout.sysusers_file, kRelaySysusersLine, 0644) ||
        !manager.run({std::string(kSystemdSysusers), layout.sysusers_file.string()}))
        return service_refused();
    const auto account = manager.find_account(kRelayAccountName);
    if (!account)
        return service_refused();
    // The account reads its configuration and owns its queue; only root writes the folder.
    if (!manager.ensure_folder(layout.relay_dir, 0750, 0, account->gid) ||
        !manager.ensure_folder(layout.queue_dir, 0700, account->uid, account->gid) ||
        !manager.set_file_access(layout.config_file, 0640, 0, account->gid))
        return service_refused();
    if (!manager.create_file(layout.unit_file, relay_unit_text(), 0644))
        return service_refused();
    if (!manager.systemd_running()) {
        manager.tell(kUnitWrittenWithoutSystemd);
        return {};
    }
    // Enabled for the next boot, not started. The helper makes its relay socket only when the
    // account exists as it starts, so a running one is restarted.
    for (const auto& argv : {systemctl({"daemon-reload"}), systemctl({"enable", kRelayUnitName}),
                             systemctl({"try-restart", kHelperUnitName})})
        if (!manager.run(argv))
            return service_refused();
    return {};
}

RelayStatus uninstall_service(ServiceManager& manager, const ServiceLayout& layout) {
    if (!manager.privileged() || !manager.file_exists(layout.unit_file))
        return service_refused();
    const bool systemd = manager.systemd_running();
    if (systemd && (!manager.run(systemctl({"stop", "--no-block", kRelayUnitName})) ||
                    !manager.run(systemctl({"disable", kRelayUnitName}))))
        return service_refused();
    if (!manager.remove_file(layout.unit_file))
        return service_refused();
    if (systemd && !manager.run(systemctl({"daemon-reload"})))
        return service_refused();
    return {};
}

asio::awaitable<RelayStatus> run_service(const RelayRun& run, ShutdownObserver run_observer,
                                         ShutdownObserver stop_observer, ServiceStatus& status) {
    RunTask task(co_await asio::this_coro::executor, run(std::move(run_observer)));
    // Either way the run is the outcome: after the stop wait it sees the same flag and winds
    // down by itself, however long that takes.
    co_await (task.ended() || wait_for_stop(stop_observer, status));
    co_return co_await task.finished();
}

RelayResult<int> run_service_dispatcher() {
    if (!ct::platform::os::check_service_manager().ok())
        return service_refused();
    NotifySocketStatus status;
    ServiceStart start = ServiceStart::no_control_handler;
    std::optional<RelayStatus> outcome;
    try {
        outcome = run_on_relay_runtime([&status, &start] { return service_main(status, start); });
    } catch (const std::exception&) {
        return 1;
    }
    if (!outcome || start != ServiceStart::running)
        return 1;  // no report beyond what was sent; systemd restarts a unit that failed
    if (!outcome->ok()) {
        StderrEventReporter().report(kEventRunFailed, code_text(outcome->error()));
        return 1;
    }
    return 0;
}

}  // namespace ct::relay_client
