/*
 * Reads what a request may use from its `hello` member, then opens, signs with, creates or deletes
 * store keys within that grant. HelloSession is the shared state: the grant supplies key parts and
 * PIN attempts, the tally passed to the store reduces what a later prompt may use, and the
 * deadline bounds the steps. An existing vault key is opened, then signs a challenge to yield the
 * master key or prove presence. A creation signs and derives once with the new key, and
 * finish_hello_creation comes last because it can remove the other keys.
 */
#include "ct-agent/hello_operations.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "ct-agent/agent_requests.hpp"
#include "ct-agent/device_key_requests.hpp"
#include "ct-agent/remote_requests.hpp"
#include "ct-base/base64.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/random.hpp"
#include "ct-platform/dialogs.hpp"
#include "ct-platform/hello_parts.hpp"

namespace ct::agent {

using base::Error;
using base::Result;
using base::SecretBuffer;
using base::json::Json;
using base::json::String;
namespace os = platform::os;

namespace {

// An RSA-2048 key in this DER form takes 294 bytes, so the limit leaves ample room and still
// bounds the copy.
constexpr std::size_t kPublicKeyBufferLimit = 1024;

// Wraps a bare detail. A text that already went through here must be passed on as it is, or the
// prefix and suffix would appear twice.
Error failure(std::string_view detail) { return Error::other(hello_failure_text(detail)); }

// A store error as a detail: the store's own kinds by the caller's texts, an operating-system
// error as its message and errno in the form "message (0x%08X)".
std::string store_detail(const Error& error, std::string_view refused_detail) {
    if (error.code == os::kHelloKeyMissing)
        return "key missing or unavailable; use recover-vault";
    if (error.code == os::kHelloTimedOut)
        return hello_timeout_detail();
    if (error.code == os::kHelloUnavailable)
        return "the PIN prompt could not be shown";
    if (error.code == os::kHelloRefused || error.code == os::kHelloExists)
        return std::string(refused_detail);
    // Without an errno there is no code to show. With one, errno 13 gives "message (0x0000000D)".
    if (error.os_errno == 0)
        return error.message;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error.os_errno));
    return error.message + " (" + code + ")";
}

std::optional<int> small_int(const Json* value, int low, int high) {
    if (!value || !value->is_number_integer())
        return std::nullopt;
    // An unsigned value beyond the int64 range turns negative here and then fails the lower bound,
    // as the callers pass 0 or 1. A fraction such as 2.0 was already refused as a non-integer.
    const auto v = value->get<std::int64_t>();
    if (v < low || v > high)
        return std::nullopt;
    return static_cast<int>(v);
}

std::optional<SecretBuffer> read_part(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    auto bytes = base::base64url_decode(base::json::to_std(value.get_ref<const String&>()));
    if (!bytes || bytes->size() != platform::kHelloPartSize)
        return std::nullopt;
    // The part is copied into the wiping buffer first; only then can the decoded bytes in the
    // plain vector be cleared.
    SecretBuffer out(*bytes);
    base::secure_wipe(bytes->data(), bytes->size());
    return out;
}

}  // namespace

// Three outcomes: an empty optional without the member, a grant when each entry has the right
// form, or one common error for any fault. Entries that are left out keep their defaults, so a
// grant without `tries` allows 0 attempts.
Result<std::optional<HelloGrant>> read_hello_grant(const Json& request) {
    const Json* hello = base::json::find_member(request, "hello");
    if (!hello)
        return std::optional<HelloGrant>();
    const Error bad = Error::invalid("invalid hello member");
    if (!hello->is_object())
        return bad;
    HelloGrant grant;
    for (const auto& [key, value] : hello->items()) {
        if (key == "parts") {
            if (!value.is_object())
                return bad;
            for (const auto& [name, text] : value.items()) {
                auto part = read_part(text);
                // The name is checked as well as the part, since it is later used to look up keys
                // and to choose the verifier in the store.
                if (!part || !platform::is_hello_key_name(name))
                    return bad;
                grant.parts.emplace(std::string(name), std::move(*part));
            }
        } else if (key == "tries") {
            const auto tries = small_int(&value, 1, platform::kHelloTriesPerRequest);
            if (!tries)
                return bad;
            grant.tries = *tries;
        } else if (key == "left") {
            const auto left = small_int(&value, 0, platform::kHelloFailureLimit);
            if (!left)
                return bad;
            grant.left = *left;
        } else if (key == "new_part") {
            grant.new_part = read_part(value);
            if (!grant.new_part)
                return bad;
        } else if (key == "enrol") {
            if (!value.is_boolean())
                return bad;
            grant.enrol = value.get<bool>();
        } else {
            // An unknown entry refuses the whole grant, so a new entry has to be handled here
            // before a helper may send it.
            return bad;
        }
    }
    return std::optional<HelloGrant>(std::move(grant));
}

// The span points into the session's grant: it is valid only while that grant and its map entry
// stay in place.
std::optional<std::span<const std::uint8_t>> HelloSession::part(std::string_view name) const {
    if (!grant)
        return std::nullopt;
    const auto found = grant->parts.find(name);
    if (found == grant->parts.end())
        return std::nullopt;
    return found->second.span();
}

os::HelloPinUse HelloSession::pin_use(std::string purpose, HelloClock::time_point bound) const {
    os::HelloPinUse use;
    use.purpose = std::move(purpose);
    // Wrong PINs earlier in the request count against later prompts. With tries 3, left 2 and one
    // wrong PIN, the next prompt gets 2 and 1; after three wrong PINs both stop at 0.
    use.tries = grant ? std::max(grant->tries - tally.wrong, 0) : 0;
    use.left = grant ? std::max(grant->left - tally.wrong, 0) : 0;
    use.deadline = bound;
    return use;
}

void add_hello_report(Json& reply, const HelloSession& session) {
    if (!session.grant || !reply.is_object())
        return;
    Json report = Json::object();
    report["verified"] = session.tally.verified;
    // Clamped before the cast, because a negative count would become a huge unsigned number.
    report["wrong"] = static_cast<std::uint64_t>(std::max(session.tally.wrong, 0));
    report["enrolled"] = session.tally.enrolled;
    // The entry is left out when no creation finished, so its presence tells the reader that a new
    // key exists.
    if (session.created)
        report["created"] = String(session.created->data(), session.created->size());
    reply["hello"] = std::move(report);
}

std::string hello_failure_text(std::string_view detail) {
    return "Corsanth Hello failed: " + std::string(detail) + "; no file-key fallback";
}

std::string hello_timeout_detail() { return "Corsanth Hello timed out"; }

Result<HelloClock::time_point> wait_hello_operation(HelloClock::time_point deadline, std::chrono::seconds cap) {
    const auto now = HelloClock::now();
    // A deadline equal to now already counts as expired. The error is a bare detail that callers
    // wrap or give a code.
    if (deadline <= now)
        return Error::other(hello_timeout_detail());
    // With 120 seconds left and a cap of 90, the bound is 90 seconds from now; with 30 left, it is
    // the deadline itself.
    return std::min(deadline, now + cap);
}

Result<bool> hello_is_supported(const HelloSession& session) {
    auto bound = wait_hello_operation(session.deadline, kHelloSupportCap);
    if (!bound)
        return failure(bound.error().message);
    // A missing store answers false, not an error; the error above is kept for expired time.
    return session.store && session.store->supported();
}

platform::PromptAnswer confirm_before_hello(std::string_view content, std::string_view label,
                                            HelloClock::time_point deadline) {
    return platform::show_hello_prompt(content, label, deadline);
}

Result<std::vector<std::uint8_t>> read_platform_buffer(std::span<const std::uint8_t> buffer) {
    if (buffer.size() > kPublicKeyBufferLimit)
        return Error::invalid("Hello public key too large");
    std::vector<std::uint8_t> out(buffer.begin(), buffer.end());
    // Parsed just to validate: the numbers are dropped and the DER bytes are returned, since later
    // steps compare and verify with those.
    CT_TRY(parse_hello_public_key(out));
    return out;
}

// Errors from here are bare details, so callers pass them through failure() once.
Result<std::vector<std::uint8_t>> retrieve_hello_public_key(const HelloSession& session, std::string_view name) {
    if (!session.store)
        return Error::other("key missing or unavailable; use recover-vault");
    auto recorded = session.store->public_key(name);
    if (!recorded)
        return Error::other(store_detail(recorded.error(), "key missing or unavailable; use recover-vault"));
    return read_platform_buffer(*recorded);
}

Result<OpenedHelloKey> open_vault_hello_key(HelloSession& session, const vault::EnclaveMetadata& metadata) {
    auto hello = vault::read_hello_key_metadata(metadata);
    if (!hello)
        return failure(hello.error().message);
    auto bound = wait_hello_operation(session.deadline, kHelloOpenCap);
    if (!bound)
        return failure(bound.error().message);
    auto public_key = retrieve_hello_public_key(session, hello->metadata.key_name);
    if (!public_key)
        return failure(public_key.error().message);
    // A key made again under the same name has another modulus, and its signatures would derive
    // another master key. Comparing with the recorded public key catches this before the owner is
    // asked for a PIN. The comparison is on base64 text, so both sides need the same encoding.
    if (base::base64_encode(*public_key) != hello->metadata.public_key)
        return failure("Hello key was replaced; use recover-vault");
    OpenedHelloKey out;
    out.metadata = std::move(hello->metadata);
    // Already decoded by read_hello_key_metadata: these are the challenge bytes, not base64.
    out.challenge = hello->peer_public_key;
    out.public_key = std::move(*public_key);
    return out;
}

// Asks for the PIN through the store and returns a signature that has been checked. The errors are
// already wrapped, so callers return them unchanged.
Result<SecretBuffer> sign_hello_challenge(HelloSession& session, const OpenedHelloKey& key,
                                          std::span<const std::uint8_t> challenge, const std::string& purpose) {
    auto bound = wait_hello_operation(session.deadline, kHelloSignCap);
    if (!bound)
        return failure(bound.error().message);
    // A grant without a part for this very key name ends here, before any prompt.
    const auto part = session.part(key.metadata.key_name);
    if (!part || !session.store)
        return failure("key missing or unavailable; use recover-vault");
    // The tally goes in by reference, so wrong PINs counted during this call lower the attempts
    // that pin_use offers the next one.
    auto signature =
        session.store->sign(key.metadata.key_name, *part, challenge, session.pin_use(purpose, *bound), session.tally);
    if (!signature) {
        Error wrapped = failure(store_detail(signature.error(), "signing denied, cancelled or unavailable"));
        // Whether the owner was asked at all decides how a confirmation is answered.
        if (signature.error().code == os::kHelloTimedOut || signature.error().code == os::kHelloUnavailable)
            wrapped.code = signature.error().code;
        return wrapped;
    }
    if (signature->size() != base::crypto::kRsaSignatureSize)
        return failure("expected an RSA-2048 signature");
    // Read again after the prompt, as the store may have changed while the owner was typing; the
    // signature must match the key recorded now.
    auto current = retrieve_hello_public_key(session, key.metadata.key_name);
    if (!current)
        return failure(current.error().message);
    if (auto verified = verify_hello_signature(*current, challenge, signature->span()); !verified)
        return failure(verified.error().message);
    return std::move(*signature);
}

Result<SecretBuffer> derive_with_hello_key(HelloSession& session, const OpenedHelloKey& key,
                                           const std::string& purpose) {
    auto signature = sign_hello_challenge(session, key, key.challenge, purpose);
    // Passed on without failure(): the text is already wrapped, and the code that tells whether
    // the owner was asked must survive.
    if (!signature)
        return std::move(signature).error();
    auto current = retrieve_hello_public_key(session, key.metadata.key_name);
    if (!current)
        return failure(current.error().message);
    // Uses the stored challenge both as the signed message and as the salt, exactly as at
    // creation. PKCS#1 v1.5 signatures are deterministic, so the same key gives the same 32 bytes
    // again.
    auto master = derive_hello_master_key(*current, key.challenge, signature->span());
    if (!master)
        return failure(master.error().message);
    return std::move(*master);
}

// Opens before signing, so a replaced key or a bad record fails without a PIN prompt. The returned
// material carries a copy of the given metadata.
Result<HelloKeyMaterial> derive_vault_master_key(HelloSession& session, const vault::EnclaveMetadata& metadata,
                                                 const std::string& purpose) {
    CT_ASSIGN_OR_RETURN(auto opened, open_vault_hello_key(session, metadata));
    CT_ASSIGN_OR_RETURN(auto master, derive_with_hello_key(session, opened, purpose));
    return HelloKeyMaterial{metadata, std::move(master)};
}

base::Status verify_hello_presence(HelloSession& session, const vault::EnclaveMetadata& metadata,
                                   const std::string& purpose) {
    CT_ASSIGN_OR_RETURN(auto opened, open_vault_hello_key(session, metadata));
    // A fresh random challenge, so the signature proves that the key was used now. Signing the
    // stored challenge instead would produce the very input of the master key, which a presence
    // check does not need.
    std::array<std::uint8_t, kHelloChallengeSize> challenge{};
    if (auto drawn = base::fill_random(challenge); !drawn)
        return failure(drawn.error().message);
    CT_ASSIGN_OR_RETURN(auto signature, sign_hello_challenge(session, opened, challenge, purpose));
    // The signature was verified inside sign_hello_challenge and has no further use, so it is
    // cleared and just the status is returned.
    signature.wipe();
    return base::ok_status();
}

// With "corsanth.vault." the name has 15 + 32 = 47 characters. The random part keeps a new key
// from meeting an existing name, which the store reports as kHelloExists.
Result<std::string> new_hello_key_name(std::string_view prefix) {
    CT_ASSIGN_OR_RETURN(auto bytes, base::random_bytes(16));
    return std::string(prefix) + base::to_hex(bytes);
}

Result<os::CreatedHelloKey> create_hello_key(HelloSession& session, std::string_view name,
                                             const std::string& purpose) {
    const auto bound = wait_hello_operation(session.deadline, kHelloCreateCap);
    // Errors keep a store code here instead of the wrapped text, so store_detail can map them:
    // this one becomes the time-out detail, a missing part becomes the caller's refusal text.
    if (!bound)
        return Error::with_code(std::string(os::kHelloTimedOut), bound.error().message);
    if (!session.store || !session.grant || !session.grant->new_part)
        return Error::with_code(std::string(os::kHelloRefused), "no part for a new key");
    // Stays empty for an enrolment, which tells the store that no existing key has to confirm the
    // PIN.
    std::optional<os::HelloVerifier> verifier;
    if (!session.grant->enrol) {
        if (session.grant->parts.empty())
            // The helper sent no part to verify the PIN with: only recover-vault (the recovery
            // passphrase) may choose a new one.
            return Error::with_code(std::string(os::kHelloKeyMissing), "no key verifies the PIN");
        // One part is enough to verify the PIN; the map is ordered, so this is the lowest key
        // name. The verifier's span refers to the grant, which must stay unchanged until create
        // returns.
        const auto& [verifier_name, verifier_part] = *session.grant->parts.begin();
        verifier = os::HelloVerifier{verifier_name, verifier_part.span()};
    }
    return session.store->create(name, session.grant->new_part->span(), verifier, session.pin_use(purpose, *bound),
                                 session.tally);
}

// Call this once nothing can fail any more: after an enrolment it removes the other keys, and that
// cannot be undone if the new key then proves unusable.
void finish_hello_creation(HelloSession& session, const std::string& name) {
    session.created = name;
    if (session.tally.enrolled && session.store)
        session.store->remove_others(name);
}

// Does nothing without a store, so CreatedKeyGuard can call it from its destructor without a
// check.
void delete_hello_key(const HelloSession& session, std::string_view name) {
    if (session.store)
        session.store->remove(name);
}

// Creates the key, builds its record, signs the challenge and derives the master key, all under
// one PIN prompt. The challenge is drawn first because the record and the signature must share it.
Result<HelloKeyMaterial> create_vault_hello_key(HelloSession& session, const std::string& purpose) {
    std::array<std::uint8_t, kHelloChallengeSize> challenge{};
    if (auto drawn = base::fill_random(challenge); !drawn)
        return failure(drawn.error().message);
    auto name = new_hello_key_name(kVaultKeyPrefix);
    if (!name)
        return failure(name.error().message);
    auto created = create_hello_key(session, *name, purpose);
    if (!created)
        return failure(store_detail(created.error(), "creation denied or unavailable"));
    // From here on, each early return deletes the new key; otherwise the store would keep a key
    // that no vault record names.
    CreatedKeyGuard guard(session, *name);
    // The store keeps software keys: attestation is never available, so tpm_backed stays null.
    auto public_key = read_platform_buffer(created->public_key);
    if (!public_key)
        return failure(public_key.error().message);
    vault::HelloMetadata hello{*name, base::base64_encode(*public_key), std::nullopt};
    auto metadata = build_hello_key_metadata(hello, challenge);
    if (!metadata)
        return failure(metadata.error().message);
    // The new key signs its own challenge: the PIN was just given for it.
    auto signed_challenge = created->key.sign(challenge);
    if (!signed_challenge)
        return failure("signing denied, cancelled or unavailable");
    // Moved into a wiping buffer, and the plain copy is cleared at once, because the master key
    // can be derived from this signature and the challenge.
    SecretBuffer signature(*signed_challenge);
    base::secure_wipe(signed_challenge->data(), signed_challenge->size());
    auto master = derive_hello_master_key(*public_key, challenge, signature.span());
    if (!master)
        return failure(master.error().message);
    // Released after the last step that can fail and before the other keys go. If the guard were
    // still armed at return, it would delete the new key too, and an enrolment could leave the
    // store with none.
    guard.release();
    finish_hello_creation(session, *name);
    return HelloKeyMaterial{std::move(*metadata), std::move(*master)};
}

RequestOutcome run_agent_request(const os::HelloStore* store, const Json& request,
                                 const std::optional<vault::EnclaveMetadata>& vault_key) {
    // Device-key requests do not receive the vault key record; the other operations do.
    if (base::json::text_member(request, "op") == "device_key")
        return handle_device_key_request(store, request);
    return handle_agent_request(store, request, vault_key);
}

RequestHandlers agent_request_handlers() {
    RequestHandlers handlers = standing_request_handlers();
    // Opened once, here, and shared: the handler outlives this function, and its copies must refer
    // to the same store.
    auto store = std::make_shared<const std::optional<os::HelloStore>>(os::HelloStore::of_running_user());
    handlers.local = [store](const Json& request, const std::optional<vault::EnclaveMetadata>& vault_key) {
        // Without a store the handlers get a null pointer, which the functions above treat as
        // Hello being unavailable.
        return run_agent_request(*store ? &**store : nullptr, request, vault_key);
    };
    // The dialogs are added last, so they receive the handler set with `local` already in place.
    return with_remote_dialogs(std::move(handlers), std::make_shared<OwnerRemoteDialogs>());
}

}  // namespace ct::agent
