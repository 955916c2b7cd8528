// The folder of persisted device-key files: a root folder 0700 holding files 0600 of root,
// each named by its key name. A new file appears only whole (written under a temporary name,
// synced, then linked to its name, which fails when the name exists); names reach the file
// system only after the device-key name check.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::platform::os {

inline constexpr std::size_t kPlatformKeyFileLimit = 8192;

class PlatformKeyFiles {
  public:
    explicit PlatformKeyFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }
    // Writes a new file; already_exists when the name is taken.
    ct::base::Status create(std::string_view name, std::span<const std::uint8_t> content) const;
    // Owner root, mode 0600, checked after it is set.
    ct::base::Status protect(std::string_view name) const;
    ct::base::Result<ct::base::SecretBuffer> read(std::string_view name) const;
    ct::base::Status remove(std::string_view name) const;
    // Every entry of the folder but "." and "..", at most `limit`; none when it does not exist.
    ct::base::Result<std::vector<std::string>> names(std::size_t limit) const;

  private:
    ct::base::Status ensure_dir() const;
    ct::base::Result<std::filesystem::path> path_of(std::string_view name) const;
    std::filesystem::path dir_;
};

}  // namespace ct::platform::os
