// A platform key factory for tests: software keys for every role, under their own metadata
// mode, so that a provider outside software mode has approval roles to offer.
#pragma once

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-remote/identity/keys.hpp"
#include "ct-remote/identity/software_identity_key.hpp"

namespace ct::test {

// A key backend that makes software keys for every role (metadata mode "backend"); with
// `one_key` every role gets the same key, and `failing` refuses every creation.
class RoleKeyBackend final : public ct::platform::DeviceKeyFactory {
  public:
    std::unique_ptr<ct::platform::DeviceKeyFactory> copy() const override {
        return std::make_unique<RoleKeyBackend>();
    }
    ct::base::Result<ct::platform::CreatedDeviceKey> create_device_key(ct::platform::DeviceKeyRole role) const override {
        if (failing || failing_role == role)
            return ct::base::coded_error("key_unavailable");
        if (one_key && shared_)
            return ct::platform::CreatedDeviceKey{shared_->key, shared_->metadata};
        auto made = ct::remote::new_software_identity_key();
        if (!made.ok())
            return made.error();
        (*made->metadata)["mode"] = "backend";
        (*made->metadata)["role"] = ct::base::json::text(ct::platform::device_key_role_name(role));
        if (one_key)
            shared_ = *made;
        return made;
    }
    // Reopens what it made (its keys are software keys under another mode name).
    ct::base::Result<std::shared_ptr<ct::platform::DeviceKey>> open_device_key(ct::platform::DeviceKeyRole,
                                                                               const ct::base::json::Json& metadata) const override {
        if (ct::base::json::text_member(metadata, "mode") != "backend")
            return ct::base::coded_error("key_unavailable");
        ct::base::json::Json copy = metadata;
        copy["mode"] = "software";
        copy["role"] = "identity";
        return ct::remote::software_key_from_metadata(ct::platform::DeviceKeyRole::identity, copy);
    }
    bool one_key = false;
    bool failing = false;
    std::optional<ct::platform::DeviceKeyRole> failing_role;

  private:
    mutable std::optional<ct::platform::CreatedDeviceKey> shared_;
};

}  // namespace ct::test
