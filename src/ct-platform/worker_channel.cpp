#include "ct-platform/worker_channel.hpp"

#include "ct-base/random.hpp"

namespace ct::platform {

bool is_worker_channel_name(std::string_view name) {
    return name.starts_with(kWorkerChannelPrefix) &&
           name.size() == kWorkerChannelPrefix.size() + kWorkerChannelDigits &&
           ct::base::from_hex(name.substr(kWorkerChannelPrefix.size())).has_value();
}

}  // namespace ct::platform
