// The owner's grant settings once remote approval runs: they move once from settings.json
// into the remote store, and the settings store of the data folder reads and writes them there
// from then on (every change with its remote audit entry); settings.json is left as it was.
#pragma once

#include <filesystem>
#include <memory>

#include "ct-base/result.hpp"
#include "ct-core/settings.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// The settings store's backend over a runtime: the current runtime when it serves the default
// data folder (so it follows a replacement), else the runtime it was made with. Every failure
// is the error "remote settings unavailable".
class RemoteSettingsAccess final : public ct::core::SettingsBackend {
  public:
    RemoteSettingsAccess(std::weak_ptr<RemoteRuntime> runtime, bool follows_current)
        : runtime_(std::move(runtime)), follows_current_(follows_current) {}

    ct::base::Result<ct::ipc::Settings> load() override;
    // The compare with `expected` and the write of `next` in one hold of the state lock and
    // one store transaction; false (nothing written) when the stored settings differ.
    ct::base::Result<bool> store(const ct::ipc::Settings& expected, const ct::ipc::Settings& next) override;

  private:
    struct Held {
        std::shared_ptr<RemoteRuntime> runtime;
        StateGuard state;  // let go before the runtime
    };
    // The chosen runtime under its state lock.
    ct::base::Result<Held> lock_chosen() const;
    std::shared_ptr<RemoteRuntime> chosen() const;
    std::weak_ptr<RemoteRuntime> runtime_;
    bool follows_current_;
};

// Under one hold of the state lock: when the store has no "local_settings" yet, the folder's
// settings (load_settings) with the store's "mode" text laid over them ("per_credential" or
// none keeps them; a remember text sets the window from the clock; another grant-mode name
// sets the mode, keeping the hours; anything else "invalid_settings") are written as
// "local_settings" and "mode" by "local". Then a RemoteSettingsAccess is registered for the
// folder ("settings_unavailable" when that fails; the rows written stay). A blocking call.
ct::base::Result<ct::core::SettingsRegistration> install_local_settings(const std::shared_ptr<RemoteRuntime>& runtime,
                                                                        const std::filesystem::path& data_dir);

}  // namespace ct::remote
