// The agent's layer over its Hello key store: what one request may use (the helper's `hello`
// member), the bound on every PIN prompt, the pre-prompt, and the vault key's creation,
// opening, signatures, master-key derivation and presence proof. Every failure reaches the
// caller as one text, "Corsanth Hello failed: <detail>; no file-key fallback".
#pragma once

#include <chrono>
#include <cstdint>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-agent/hello_key.hpp"
#include "ct-agent/request_outcome.hpp"
#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/dialogs.hpp"
#include "ct-platform/os/hello_store.hpp"
#include "ct-vault/key_metadata.hpp"

namespace ct::agent {

using HelloClock = std::chrono::steady_clock;

inline constexpr auto kHelloRequestTime = std::chrono::seconds(120);
inline constexpr auto kHelloSupportCap = std::chrono::seconds(90);
inline constexpr auto kHelloCreateCap = std::chrono::seconds(90);
inline constexpr auto kHelloOpenCap = std::chrono::seconds(90);
inline constexpr auto kHelloSignCap = std::chrono::seconds(90);

inline constexpr std::string_view kVaultKeyPrefix = "corsanth.vault.";
inline constexpr std::string_view kRemoteStrongKeyPrefix = "corsanth.remote.strong.";

// The `hello` member the helper puts on a request that may ask for the PIN.
struct HelloGrant {
    std::map<std::string, base::SecretBuffer, std::less<>> parts;  // key name -> 32-byte part
    int tries = 0;                                                // 0 to 3
    int left = 0;
    std::optional<base::SecretBuffer> new_part;  // creations only
    bool enrol = false;
};

// Nothing when the request has no `hello`; an error when it is not the helper's form.
base::Result<std::optional<HelloGrant>> read_hello_grant(const base::json::Json& request);

// One request's use of the store: the grant, what the owner did, the deadline.
struct HelloSession {
    const platform::os::HelloStore* store = nullptr;  // none: Hello is unavailable
    std::optional<HelloGrant> grant;
    HelloClock::time_point deadline;
    platform::os::HelloPinTally tally;
    std::optional<std::string> created;  // the key a successful creation made

    // The part for `name`, if the grant holds one.
    std::optional<std::span<const std::uint8_t>> part(std::string_view name) const;
    // The prompt of a call bounded by `cap`, for `purpose`.
    platform::os::HelloPinUse pin_use(std::string purpose, HelloClock::time_point bound) const;
};

// Adds the `hello` report (verified, wrong, enrolled, created) to the reply when the request
// carried a grant.
void add_hello_report(base::json::Json& reply, const HelloSession& session);

// "Corsanth Hello failed: <detail>; no file-key fallback".
std::string hello_failure_text(std::string_view detail);
// The detail of the time-out: "Corsanth Hello timed out".
std::string hello_timeout_detail();

// The bound of a call: the lesser of `cap` and the time left; the time-out (as a detail) at
// once when no time is left.
base::Result<HelloClock::time_point> wait_hello_operation(HelloClock::time_point deadline,
                                                          std::chrono::seconds cap);

// Whether the store can be used and the PIN prompt shown; a failure text when no time is left.
base::Result<bool> hello_is_supported(const HelloSession& session);

// The pre-prompt: `chosen` only when the owner chose `label`; nothing is shown without time
// left (timed_out).
platform::PromptAnswer confirm_before_hello(std::string_view content, std::string_view label,
                                            HelloClock::time_point deadline);

// The recorded public key of a key, at most 1,024 bytes, RSA-2048 (failure details).
base::Result<std::vector<std::uint8_t>> read_platform_buffer(std::span<const std::uint8_t> buffer);
base::Result<std::vector<std::uint8_t>> retrieve_hello_public_key(const HelloSession& session, std::string_view name);

struct OpenedHelloKey {
    vault::HelloMetadata metadata;
    std::array<std::uint8_t, kHelloChallengeSize> challenge{};
    std::vector<std::uint8_t> public_key;  // DER
};
// Failure texts wrapped.
base::Result<OpenedHelloKey> open_vault_hello_key(HelloSession& session, const vault::EnclaveMetadata& metadata);
base::Result<base::SecretBuffer> sign_hello_challenge(HelloSession& session, const OpenedHelloKey& key,
                                                      std::span<const std::uint8_t> challenge,
                                                      const std::string& purpose);
base::Result<base::SecretBuffer> derive_with_hello_key(HelloSession& session, const OpenedHelloKey& key,
                                                       const std::string& purpose);
base::Result<HelloKeyMaterial> derive_vault_master_key(HelloSession& session, const vault::EnclaveMetadata& metadata,
                                                       const std::string& purpose);
base::Status verify_hello_presence(HelloSession& session, const vault::EnclaveMetadata& metadata,
                                   const std::string& purpose);
base::Result<HelloKeyMaterial> create_vault_hello_key(HelloSession& session, const std::string& purpose);

// "corsanth.vault." or another prefix and 32 lower-case hexadecimal digits of 16 random bytes.
base::Result<std::string> new_hello_key_name(std::string_view prefix);

// A new key of this request, sealed under the owner's PIN: an enrolment when the grant asks
// for one, else the PIN is verified with the grant's part first. The store's error codes are
// kept for the caller to map.
base::Result<platform::os::CreatedHelloKey> create_hello_key(HelloSession& session, std::string_view name,
                                                             const std::string& purpose);
// Records a successful creation in the report; after an enrolment the store's other keys go.
void finish_hello_creation(HelloSession& session, const std::string& name);

void delete_hello_key(const HelloSession& session, std::string_view name);

// Deletes the key it holds when dropped before release().
class CreatedKeyGuard {
  public:
    CreatedKeyGuard(const HelloSession& session, std::string name) : session_(&session), name_(std::move(name)) {}
    CreatedKeyGuard(const CreatedKeyGuard&) = delete;
    CreatedKeyGuard& operator=(const CreatedKeyGuard&) = delete;
    ~CreatedKeyGuard() {
        if (!name_.empty())
            delete_hello_key(*session_, name_);
    }
    void release() { name_.clear(); }

  private:
    const HelloSession* session_;
    std::string name_;
};

// The dispatch point of every request the loop hands on: "device_key" to the device-key
// handler, everything else to the request handler.
RequestOutcome run_agent_request(const platform::os::HelloStore* store, const base::json::Json& request,
                                 const std::optional<vault::EnclaveMetadata>& vault_key);

// The loop's handlers over the running user's store.
RequestHandlers agent_request_handlers();

}  // namespace ct::agent
