/*
 * Brings up the remote runtime by two roads: a start from the vault on disk or from a request, and
 * the first set-up of a machine that has none. Both check under the start-up lock that no runtime
 * is installed, load the approval configuration, gather services, run the bootstrap and end in
 * install_bootstrapped, which installs the runtime before publishing the vault. The awaitable
 * functions run these blocking ones on the blocking lane and turn an exception into an empty
 * result or an error code. The checks of a configuration path and a JSON integer stand apart.
 */
#include "ct-remote/startup/startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/utf.hpp"
#include "ct-proxy/proxy_ca.hpp"
#include "ct-remote/identity/directory_store.hpp"
#include "ct-remote/runtime/proxy_authority.hpp"
#include "ct-remote/remote_ids.hpp"
#include "ct-remote/startup/runtime_engine.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::platform::DeviceKeyRole;

namespace {

constexpr std::string_view kAlreadyInitialized = "remote_already_initialized";

// Anything at the name counts, a dangling link too; a failed query counts as nothing there.
bool something_at(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::filesystem::path vault_file(const RemoteHostState& host) {
    return ct::vault::build_data_dir_paths(host.state_dir).vault_path;
}

// The TPM's roles outside software mode (quick in the TPM, strong the agent's key); a helper
// without a key factory offers none. Sessions unlock for the configuration's time unless the
// store's setting says otherwise.
BootstrapServices start_up_services(const RemoteHostState& host, bool software, const ApprovalConfig& approval,
                                    std::shared_ptr<HelperProduction> production) {
    // Left empty in software mode or without a factory; the provider is told of software mode
    // separately by its last argument.
    std::vector<DeviceKeyRole> roles;
    if (!software && host.device_keys)
        roles = {DeviceKeyRole::quick, DeviceKeyRole::strong};
    BootstrapServices services;
    services.keys = std::make_shared<const DeviceKeyProvider>(host.device_keys, std::move(roles), software);
    services.identity_keys = std::make_shared<IdentityKeyStore>(services.keys);
    services.production = std::move(production);
    services.clock = host.clock;
    services.default_unlock_ttl_s = approval.unlock_ttl_s;
    return services;
}

std::shared_ptr<HelperProduction> new_production(const RemoteHostState& host) {
    if (!host.make_production)
        return nullptr;
    // A host without a clock gets the system's, so the factory is not handed a null one.
    return host.make_production(host.clock ? host.clock : std::make_shared<const SystemClock>());
}

// The steps every start-up ends with once its bootstrap succeeded: the session-proxy
// authority from the remote vault, the runtime's installation, then the vault published.
Status install_bootstrapped(RemoteHostState& host, const BootstrapOutcome& outcome,
                            std::shared_ptr<HelperProduction> production) {
    const std::shared_ptr<const ct::base::Clock> clock =
        host.tasks.clock ? host.tasks.clock : std::make_shared<const ct::base::SystemClock>();
    // Loaded before the runtime is installed, so a certificate failure returns with no runtime in
    // place.
    auto ca = ct::proxy::load_or_create_proxy_ca(*outcome.vault, *clock);
    if (!ca)
        return ct::base::coded_error("proxy_certificate_unavailable");
    auto authority = std::make_shared<VaultProxyAuthority>(std::move(*ca), clock);
    // The engine routes the live sessions of this production object; without one there is
    // nothing for it to route.
    std::shared_ptr<ApprovalEngine> engine;
    // The engine shares ownership of the object as its session registry, and must take its
    // reference before `production` is moved into the call below.
    if (production)
        engine = std::make_shared<RuntimeEngine>(production);
    CT_TRY(start_remote_runtime(outcome.runtime, std::move(production), std::move(authority), host.tasks,
                                std::move(engine)));
    return host.remote_vault.publish(outcome.vault);
}

Status write_relay_url(RemoteRuntime& runtime, std::string_view relay_url, std::int64_t now) {
    // Every trailing slash goes: "relay//" is stored as "relay", and "/" alone as an empty text.
    while (!relay_url.empty() && relay_url.back() == '/')
        relay_url.remove_suffix(1);
    // The guard lives to the end of the function, so the setting is written under the remote state
    // lock.
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    return store::put_setting_text(*sqlite->database(), "relay_url", relay_url, "local", now);
}

std::int64_t host_now(const RemoteHostState& host) {
    return host.clock ? host.clock->now_unix_secs() : SystemClock().now_unix_secs();
}

// Runs a start-up on the blocking lane; none when it never ran or left by an exception
// (which poisons the start-up lock on its way).
template <class T, class Fn>
boost::asio::awaitable<std::optional<T>> on_start_up_lane(const Fn& start_up) {
    // An error that start_up returns comes back as a value, so none is left to mean that no answer
    // was produced.
    const auto guarded = [&]() -> std::optional<T> {
        try {
            return start_up();
        } catch (...) {
            return std::nullopt;
        }
    };
    // `guarded` refers to start_up, which refers to the caller's locals, so both coroutine frames
    // must outlive the run.
    auto done = co_await ct::async::run_blocking(guarded, ct::async::LaneWork::write);
    if (!done)
        co_return std::nullopt;
    co_return std::move(*done);
}

}  // namespace

Status start_remote_approval_blocking(RemoteHostState& host, const std::optional<BootstrapRequest>& request) {
    return host.startup_lock.hold([&]() -> Status {
        // Tested inside the lock, which is held until installation is over, so of two concurrent
        // starts the second sees the first one's runtime.
        if (remote_runtime_handle())
            return ct::base::coded_error(kAlreadyInitialized);
        CT_ASSIGN_OR_RETURN(ApprovalConfig approval, load_approval_config());
        auto production = new_production(host);
        const BootstrapServices services =
            start_up_services(host, request && request->software, approval, production);
        // `approval` is moved only here, after start_up_services has read its unlock time.
        BootstrapConfig config{std::move(approval), std::nullopt, host.state_dir};
        if (request)
            config.params = BootstrapParams{request->account_id, request->label, request->recovery_password, host.os};
        auto outcome = bootstrap_remote_state(config, services, nullptr);
        // Dropped before the outcome is examined, so these parameters and their recovery password
        // are released on failure as well as success, ahead of the installation.
        config.params.reset();
        if (!outcome)
            return std::move(outcome).error();
        return install_bootstrapped(host, *outcome, std::move(production));
    });
}

Result<BootstrapOutcome> set_up_remote_approval_blocking(RemoteHostState& host, DeviceRegistrar& registrar,
                                                         std::string_view relay_url, bool software) {
    return host.startup_lock.hold([&]() -> Result<BootstrapOutcome> {
        // An existing vault is refused before a password is drawn or anything is made, so the
        // set-up does not go on over one.
        if (remote_runtime_handle() || something_at(vault_file(host)))
            return ct::base::coded_error(kAlreadyInitialized);
        auto production = new_production(host);
        CT_ASSIGN_OR_RETURN(std::string drawn, random_token());
        ct::base::SecretString password(drawn);
        // The password now lives in the SecretString; this wipes the characters left in the plain
        // string.
        ct::base::secure_wipe(drawn.data(), drawn.size());
        CT_ASSIGN_OR_RETURN(ApprovalConfig approval, load_approval_config());
        const BootstrapServices services = start_up_services(host, software, approval, production);
        BootstrapConfig config{std::move(approval),
                               BootstrapParams{"", device_label_for_state_dir(host.state_dir), std::move(password),
                                               host.os},
                               host.state_dir};
        auto outcome = bootstrap_remote_state(config, services, &registrar);
        config.params.reset();
        if (!outcome)
            return std::move(outcome).error();
        // Written before the installation, so a failed write returns with no runtime installed.
        CT_TRY(write_relay_url(*outcome->runtime, relay_url, host_now(host)));
        CT_TRY(install_bootstrapped(host, *outcome, std::move(production)));
        return std::move(*outcome);
    });
}

boost::asio::awaitable<Status> start_remote_approval(std::shared_ptr<RemoteHostState> host,
                                                     std::optional<BootstrapRequest> request) {
    // Captures by reference: the host pointer and the request are parameters kept in this
    // coroutine's frame across the await.
    const auto start_up = [&] { return start_remote_approval_blocking(*host, request); };
    auto ended = co_await on_start_up_lane<Status>(start_up);
    if (!ended)
        co_return ct::base::coded_error(kRemoteMetadataUnavailable);
    co_return std::move(*ended);
}

boost::asio::awaitable<std::optional<Result<BootstrapOutcome>>> set_up_remote_approval(
    std::shared_ptr<RemoteHostState> host, std::shared_ptr<DeviceRegistrar> registrar, std::string relay_url,
    bool software) {
    const auto set_up = [&] { return set_up_remote_approval_blocking(*host, *registrar, relay_url, software); };
    co_return co_await on_start_up_lane<Result<BootstrapOutcome>>(set_up);
}

boost::asio::awaitable<Status> check_vault_present_for_remote(std::shared_ptr<RemoteHostState> host) {
    // Tested without the start-up lock. If another start wins after this, the one below finds the
    // runtime installed and returns "remote_already_initialized".
    if (!something_at(vault_file(*host)) || remote_runtime_handle())
        co_return Status{};
    co_return co_await start_remote_approval(std::move(host), std::nullopt);
}

std::string device_label_for_state_dir(const std::filesystem::path& state_dir) {
    // "/srv/box/remote" gives "box"; with a trailing slash the parent is "/srv/box/remote" and the
    // label "remote"; a bare "remote" has no parent name and takes the fallback.
    const std::string name = state_dir.parent_path().filename().string();
    if (name.empty() || !ct::base::is_valid_utf8(name))
        return std::string(kFallbackDeviceLabel);
    return name;
}

RemoteAnswer check_relay_config_presence(bool refused, const Json& params, const std::filesystem::path& config) {
    if (refused)
        return RemoteAnswer::failure("forbidden", "forbidden");
    if (!params.is_object() || !params.empty())
        return RemoteAnswer::failure("invalid_params", "invalid_params");
    struct stat info {};
    // stat follows links, so a dangling link reads as absent here, though something_at counts one
    // as present.
    if (::stat(config.c_str(), &info) == 0) {
        Json result = Json::object();
        result["exists"] = true;
        return RemoteAnswer::success(std::move(result));
    }
    const int error = errno;
    // ENOTDIR means a parent in the path is not a folder, so nothing can be there; a denied search
    // (EACCES) leaves the answer unknown and is reported as a failure.
    if (error != ENOENT && error != ENOTDIR)
        return RemoteAnswer::failure("relay_config_unavailable", "relay_config_unavailable");
    Json result = Json::object();
    result["exists"] = false;
    return RemoteAnswer::success(std::move(result));
}

std::optional<std::int64_t> json_signed_integer(const Json& value) {
    // Tested first because is_number_integer is true for unsigned values too, and reading 2^63 as
    // signed there would give a negative number.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace ct::remote
