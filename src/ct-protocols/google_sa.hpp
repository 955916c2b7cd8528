// Credentials of kind google_service_account: the setup check that reads a key file once,
// keeps what token requests need and stores the key and its id as secret fields (the key file
// itself is never stored).
#pragma once

#include <string_view>

#include "ct-base/result.hpp"
#include "ct-protocols/records.hpp"

namespace ct::protocols {

inline constexpr std::string_view kGoogleTokenEndpoint = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGoogleCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";

// Reads config `scopes` and `subject` and the secret `key_json`; gives an SaConfig and
// {private_key, private_key_id} ("" when the key file has no id).
ct::base::Result<CheckedCredential<SaConfig>> validate_service_account_credential(const Json& config,
                                                                                 const Json& secrets);

}  // namespace ct::protocols
