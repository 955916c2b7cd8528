// The paired devices an audience reaches: one device by id, or "*" for every peer that did
// not exclude objects sent to all. Only devices that can execute receive grants and directives.
#pragma once

#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-records/device.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// The devices, in their order, that hold `execute` and are the audience (every such device
// for exactly "*"); ids compare byte for byte.
std::vector<ct::records::DeviceRecord> filter_recipient_devices(const std::vector<ct::records::DeviceRecord>& devices,
                                                                std::string_view audience);

// The trusted devices of the account the audience reaches, by id, under the state lock (a
// blocking call). For "*" a device whose `global_excluded:` setting is true is left out (a
// setting that is no boolean: "invalid_json"). None left: "wrong_recipient".
ct::base::Result<std::vector<ct::records::DeviceRecord>> resolve_recipients(RemoteRuntime& runtime,
                                                                            std::string_view audience);

}  // namespace ct::remote
