// Process identity speaks in SIDs; the value type itself lives in ct-base so that the vault,
// which records file owners, does not depend on the platform layer.
#pragma once

#include "ct-base/sid.hpp"

namespace ct::platform {

using base::convert_sid_to_string;
using base::convert_string_to_sid;
using base::create_well_known_sid;
using base::is_valid_sid;
using base::kLocalSystemSidText;
using base::kTrustedInstallerSidText;
using base::sid_for_uid;
using base::SidBytes;
using base::sids_equal;
using base::uid_acting_for_sid;
using base::uid_of_user_sid;
using base::WellKnownSid;

}  // namespace ct::platform
