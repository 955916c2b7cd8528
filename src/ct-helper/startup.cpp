#include "ct-helper/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "ct-base/paths.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-helper/process_inspector.hpp"
#include "ct-helper/remote/remote_ui.hpp"
#include "ct-platform/elevation.hpp"
#include "ct-platform/hello_parts.hpp"
#include "ct-platform/identity.hpp"
#include "ct-platform/os/accounts.hpp"
#include "ct-platform/os/files.hpp"
#include "ct-platform/trust.hpp"
#include "ct-remote/startup/runtime_engine.hpp"

namespace ct::helper {
namespace fs = std::filesystem;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::platform::SidBytes;
using ct::base::UniqueFd;

namespace {

Error prefixed(Error error, std::string prefix) {
    error.message = std::move(prefix) + error.message;
    return error;
}

Result<std::string> read_text_file(const fs::path& path) {
    CT_ASSIGN_OR_RETURN(std::string text, ct::platform::os::read_regular_file(path, SIZE_MAX));
    if (!ct::base::is_valid_utf8(text))
        return Error::invalid("cannot read " + path.string() + ": stream did not contain valid UTF-8");
    return text;
}

}  // namespace

Result<SidBytes> load_owner_sid(const fs::path& path) {
    if (auto trusted = ct::platform::check_state_file_acl(path); !trusted)
        return Error::denied(i18n::pick_text("owner.sid 不可信：" + trusted.error().message,
                                             "owner.sid is not trustworthy: " + trusted.error().message));
    CT_ASSIGN_OR_RETURN(const std::string text, read_text_file(path));
    auto sid = ct::platform::convert_string_to_sid(ct::base::trim_white_space(text));
    if (!sid)
        return Error::invalid(path.string() + " does not contain a valid SID");
    return std::move(*sid);
}

Status expose_helper_to_owner(std::span<const std::uint8_t> owner_sid) {
    if (!ct::platform::convert_sid_to_string(owner_sid))
        return Error::invalid("invalid owner SID");
    return {};
}

Status require_local_system() {
    const auto own = ct::platform::query_own_identity();
    if (!own)
        return Error::other("helper identity unavailable");
    const auto text = ct::platform::convert_sid_to_string(own->sid);
    if (!text || *text != ct::platform::kLocalSystemSidText)
        return Error::denied("LocalSystem required");
    // Without the relay account there is nobody to grant anything to; with it, nothing
    // needs granting either.
    (void)lookup_service_account_sid(kRelayServiceAccount);
    return {};
}

Result<SidBytes> lookup_service_account_sid(std::string_view account) {
    CT_ASSIGN_OR_RETURN(const auto found, ct::platform::os::lookup_account(std::string(account)));
    if (!found)
        return Error::other("service account unavailable");
    return ct::platform::sid_for_uid(found->uid);
}

Result<SidBytes> well_known_sid(ct::platform::WellKnownSid type) {
    auto sid = ct::platform::create_well_known_sid(type);
    if (!sid)
        return Error::other("cannot build a well-known SID");
    return std::move(*sid);
}

StartupLocations StartupLocations::of_this_process() {
    return StartupLocations{ct::platform::running_image_path(), ct::base::paths::helper_program(),
                            ct::base::paths::data_dir(), ct::base::paths::owner_sid_file()};
}

Result<HelperStartup> run_startup_checks(const StartupLocations& at) {
    CT_TRY(ct::platform::require_elevated_install(at.running_image, at.install_path));
    if (auto dir = ensure_data_directory(at.data_dir); !dir)
        return prefixed(std::move(dir).error(), "vault directory " + at.data_dir.string() + ": ");
    auto owner = load_owner_sid(at.owner_sid_file);
    if (!owner)
        return prefixed(std::move(owner).error(), "cannot load the owner identity: ");
    if (auto exposed = expose_helper_to_owner(*owner); !exposed)
        return prefixed(std::move(exposed).error(), "cannot expose authenticated service identity: ");
    auto agents = std::make_shared<ct::platform::AgentRegistry>();
    agents->set_hello_parts(std::make_shared<ct::platform::HelloParts>(at.data_dir / "hello", at.data_dir / "vault.enc"));
    CT_TRY(require_local_system());
    auto context = std::make_shared<remote::RemoteStartupContext>(
        at.data_dir / "remote",
        remote::AgentKeyAccess{ct::platform::convert_sid_to_string(*owner).value_or(""), agents});
    // Each start-up makes its own production object; only the one installed with the
    // runtime lives on. Its dialogs go to the owner's agent, and it confirms and runs the
    // operations the engine approves.
    context->make_production = [owner_sid_file = at.owner_sid_file](std::shared_ptr<const remote::RemoteClock> clock) {
        auto production =
            remote::make_helper_production(std::make_shared<HelperProcessInspector>(owner_sid_file), std::move(clock));
        (void)production->install_remote_ui(installed_remote_ui());
        return production;
    };
    CT_TRY(remote::install_remote_startup_context(context));
    install_remote_ui(
        std::make_shared<RemoteDialogSender>(agents, ct::platform::convert_sid_to_string(*owner).value_or("")));
    return HelperStartup{std::move(owner).value(), std::move(agents), std::move(context)};
}

Result<HelperStartup> run_startup_checks() { return run_startup_checks(StartupLocations::of_this_process()); }

}  // namespace ct::helper
