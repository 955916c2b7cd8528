// What the child of `run` is given: a CA file to trust (the system bundle and the helper's
// proxy CA) in a folder of its own for the length of the run, and the environment that points
// its HTTP clients at the session proxy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::cli {

inline constexpr std::uintmax_t kMaxCaBundleBytes = 4'194'304;
inline constexpr std::size_t kNoticeLabelChars = 100;
inline constexpr std::string_view kKeyPlaceholder = "corsanth-session-proxy";

// $TMPDIR when set and not empty, else /tmp, made absolute against the current folder.
std::filesystem::path user_temporary_folder();

// /etc/ssl/cert.pem, then /etc/ssl/certs/ca-certificates.crt.
std::vector<std::filesystem::path> default_bundle_candidates();

// Makes <temp>/corsanth-<session id> (mode 0700; an existing entry fails) holding "ca.pem"
// (0600): the first usable bundle candidate, then the CA text. Gives the folder; on a
// failure nothing is left behind.
base::Result<std::filesystem::path> write_proxy_ca_file(const std::filesystem::path& temporary_folder,
                                                        std::string_view session_id, std::string_view ca_text,
                                                        const std::vector<std::filesystem::path>& candidates);

// http://<token>:@127.0.0.1:<port>: the token as user name with an empty password, which
// every client library sends as proxy credentials.
base::SecretString proxy_url(const base::SecretString& token, std::uint16_t port);

// The inherited environment (`NAME=value` entries) without any name that equals one of the
// child's variables when ASCII case is ignored, then the child's variables in their order:
// the key placeholder for each template variable, the proxy URL, the CA file path, the empty
// no-proxy lists.
std::vector<base::SecretString> child_environment(const char* const* inherited,
                                                  const std::vector<std::string>& template_variables,
                                                  const base::SecretString& proxy_url,
                                                  const std::filesystem::path& ca_file);

// A label from the helper as it may reach the owner's terminal: control characters and the
// marks that hide or reorder text removed, then its first 100 characters.
std::string sanitize_notice_label(std::string_view label);

}  // namespace ct::cli
