// The relay client as the systemd service corsanth-relay.service: installing it (the system
// account, its folders, the unit, enabled for the next boot), removing it, and the --service
// run with its readiness and stopping reports.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-async/shutdown_signal.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/service_manager.hpp"

namespace ct::relay_client {

inline constexpr std::string_view kRelayUnitName = "corsanth-relay.service";
inline constexpr std::string_view kHelperUnitName = "corsanth-helper.service";
inline constexpr std::string_view kRelayAccountName = "corsanth-relay";
inline constexpr std::string_view kRelaySysusersLine =
    "u corsanth-relay - \"Corsanth relay client\" /nonexistent /usr/sbin/nologin\n";
inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
inline constexpr std::string_view kSystemdSysusers = "/usr/bin/systemd-sysusers";
inline constexpr std::string_view kUnitWrittenWithoutSystemd =
    "corsanth-relay.service written; systemd is not running, so it is not enabled";

// packaging/corsanth-relay.service, as it was when the program was built.
std::string_view relay_unit_text();

// Where the service's files go.
struct ServiceLayout {
    std::filesystem::path sysusers_file;  // the account's sysusers.d line
    std::filesystem::path unit_file;      // in systemd's folder for the administrator's units
    std::filesystem::path relay_dir;      // relay-client.toml and the queue
    std::filesystem::path queue_dir;
    std::filesystem::path config_file;
};

// The machine's layout, under the paths module's root.
ServiceLayout system_service_layout();

// `service install`: as root, the account (its sysusers.d line, then systemd-sysusers), its
// folders, the unit created new, then the unit enabled for the next boot and the helper
// restarted if it runs, so that it makes its relay socket for the account. The first step
// that fails ends it with invalid_relay_configuration; what was done before stays. Without
// systemd the unit is written and the operator told it is not enabled.
RelayStatus install_service(ServiceManager& manager, const ServiceLayout& layout);

// `service uninstall`: the service asked to stop (not waited for), disabled, its unit removed
// and systemd reloaded. The account, its folders and their files stay. The first step that
// fails ends it with invalid_relay_configuration; a refused stop removes nothing.
RelayStatus uninstall_service(ServiceManager& manager, const ServiceLayout& layout);

// The status reports of a service run.
class ServiceStatus {
  public:
    virtual ~ServiceStatus() = default;
    // READY=1; false when it could not be sent.
    virtual bool ready() = 0;
    // STOPPING=1; a report that cannot be sent is dropped.
    virtual void stopping() = 0;
};

using RelayRun = std::function<boost::asio::awaitable<RelayStatus>(ct::async::ShutdownObserver)>;

// The service body, on a strand: `run` with `run_observer` raced against the stop wait on
// `stop_observer`. A run that ends first is the outcome, with no stopping report. A stop wait
// that ends first (the flag set or its setter gone) reports stopping once; the run is then
// awaited to its end, with no time limit, and is the outcome.
boost::asio::awaitable<RelayStatus> run_service(const RelayRun& run, ct::async::ShutdownObserver run_observer,
                                                ct::async::ShutdownObserver stop_observer, ServiceStatus& status);

// `--service`: the run under systemd. invalid_relay_configuration when systemd did not start
// it (no NOTIFY_SOCKET); else the exit status of the service run: 0 after a clean stop, 1 when
// the runtime or the control handling could not be set up, READY=1 could not be sent, or the
// run ended with an error (then reported as event 1003).
RelayResult<int> run_service_dispatcher();

}  // namespace ct::relay_client
