// A device directory that accepts the rows as they are and stages nothing: for runtimes whose
// tests pair devices by writing their rows.
#pragma once

#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-remote/store/device_directory.hpp"

namespace ct::test {

class AcceptingDirectory final : public remote::store::DeviceDirectoryStore {
  public:
    ct::base::Status verify_directory(std::string_view, const std::vector<remote::store::DeviceListEntry>&) override {
        return {};
    }
    ct::base::Result<bool> stage_directory_update(std::string_view, const std::vector<remote::store::DeviceListEntry>&,
                                                  std::string_view) override {
        return false;
    }
    ct::base::Status finish_directory_update(std::string_view) override { return {}; }
    ct::base::Status abort_directory_update(std::string_view) override { return {}; }
};

}  // namespace ct::test
