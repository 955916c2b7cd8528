// A machine on which remote approval was never set up: the service's start-up state over a
// remote folder that does not exist yet, in a staged install root, at the road's time. The
// installed runtime's own tasks stay queued on a context that never runs; the owner's local
// confirmations are answered at the strong level and recorded by operation.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-base/paths.hpp"
#include "ct-remote/runtime/helper_production.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/runtime/startup_context.hpp"
#include "ct-vault/vault_handle.hpp"
#include "role_key_backend.hpp"
#include "scripted_inspector.hpp"
#include "support/real_remote_runtime.hpp"
#include "support/staged_root.hpp"

namespace ct::remote::testing {

class FirstSetUpHost {
  public:
    explicit FirstSetUpHost(std::shared_ptr<const RemoteClock> clock) {
        reset_remote_for_tests();
        forget_helper_device_id_for_tests();
        root.use_as_corsanth_root();
        host = std::make_shared<RemoteHostState>(ct::base::paths::remote_dir(), AgentKeyAccess{});
        host->tasks.executor = tasks.get_executor();
        host->clock = std::move(clock);
        host->make_production = [this](std::shared_ptr<const RemoteClock>) {
            ProductionSlots slots;
            slots.confirm_locally = [this](std::string operation, JsonBox) { return confirm(this, std::move(operation)); };
            return std::make_shared<HelperProduction>(std::make_shared<ct::test::ScriptedInspector>(), std::move(slots));
        };
    }
    FirstSetUpHost(const FirstSetUpHost&) = delete;
    FirstSetUpHost& operator=(const FirstSetUpHost&) = delete;
    ~FirstSetUpHost() {
        reset_remote_for_tests();
        forget_helper_device_id_for_tests();
    }

    // Device keys outside software mode: every role a software key of the test backend.
    void with_platform_keys() { host->device_keys = std::make_shared<ct::test::RoleKeyBackend>(); }

    bool vault_exists() const {
        struct stat info {};
        return ::lstat(ct::vault::build_data_dir_paths(host->state_dir).vault_path.c_str(), &info) == 0;
    }

    std::vector<std::string> confirmations() const {
        std::lock_guard lock(mutex_);
        return confirmed_;
    }

    // Whether `secret` is in the installed runtime's audit chain or in any file of the install.
    bool keeps(std::string_view secret) const {
        if (auto installed = remote_runtime_handle())
            for (const ct::base::json::Json& entry : ct::test::real_audit_entries(*installed))
                if (ct::base::json::to_std(ct::base::json::write_compact(entry)).find(secret) != std::string::npos)
                    return true;
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path(), error)) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes(std::istreambuf_iterator<char>(in), {});
            if (bytes.find(secret) != std::string::npos)
                return true;
        }
        return false;
    }

    ct::test::StagedRoot root;
    boost::asio::io_context tasks;
    std::shared_ptr<RemoteHostState> host;

  private:
    static boost::asio::awaitable<ct::base::Result<ct::core::ApprovalLevel>> confirm(FirstSetUpHost* self,
                                                                                     std::string operation) {
        {
            std::lock_guard lock(self->mutex_);
            self->confirmed_.push_back(std::move(operation));
        }
        co_return ct::core::ApprovalLevel::strong;
    }

    mutable std::mutex mutex_;
    std::vector<std::string> confirmed_;
};

}  // namespace ct::remote::testing
