// The service operations on this machine: systemd's programs started with posix_spawn, files
// and folders touched through descriptors opened without following links.
#pragma once

#include "ct-relay-client/service_manager.hpp"

namespace ct::relay_client::os {

class SystemServiceManager final : public ServiceManager {
  public:
    bool privileged() override;
    bool systemd_running() override;
    bool run(const std::vector<std::string>& argv) override;
    bool write_file(const std::filesystem::path& path, std::string_view text, mode_t mode) override;
    bool create_file(const std::filesystem::path& path, std::string_view text, mode_t mode) override;
    bool remove_file(const std::filesystem::path& path) override;
    bool file_exists(const std::filesystem::path& path) override;
    std::optional<ServiceAccount> find_account(std::string_view name) override;
    bool ensure_folder(const std::filesystem::path& path, mode_t mode, uid_t uid, gid_t gid) override;
    bool set_file_access(const std::filesystem::path& path, mode_t mode, uid_t uid, gid_t gid) override;
    void tell(std::string_view line) override;
};

}  // namespace ct::relay_client::os
