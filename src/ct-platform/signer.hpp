// The signer check of installed programs and the marker that waives it. Each program
// carries a detached CMS signature "<program>.sig"; the signing roots of the install are
// the only trust anchors.
#pragma once

#include <filesystem>
#include <string_view>

#include "ct-base/result.hpp"

namespace ct::platform {

// The subject common name of the certificate that signs the installed programs. A build
// with test hooks expects the throw-away test name, so a real install refuses it.
std::string_view expected_publisher_name();

// Success, or "signature check failed (0x........)", "signature has no readable signer" or
// "signed by {}, expected {}". The signature file and the roots file must pass the trust
// rule themselves.
ct::base::Status verify_authenticode_signer(const std::filesystem::path& path,
                                            std::string_view expected_publisher);

// True when the marker exists (links followed) and passes the file trust rule (so a marker
// that is a link, or that an unprivileged user could create or change, does not count).
bool check_marker_file(const std::filesystem::path& path);

// The chain rule, then the signer with the expected publisher or else the installed marker.
bool check_installed_binary_trusted(const std::filesystem::path& path);

}  // namespace ct::platform
