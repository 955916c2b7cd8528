/*
 * Reads the owner's grant settings from the remote store and changes them in two holds of the
 * state lock. The first hold takes a snapshot, from which the wanted settings are built and judged
 * outside the lock. If they loosen the snapshot and the own device has a strong key, the owner
 * confirms and the change is signed before anything is written. The second hold reads the settings
 * again and writes only when they still equal the snapshot, so the slow confirmation never blocks
 * the store and never overrides a change made meanwhile. Failures leave as codes.
 */
#include "ct-remote/store/remote_settings.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "ct-core/canonical_signature.hpp"
#include "ct-core/decision_check.hpp"
#include "ct-records/device.hpp"
#include "ct-remote/remote_ids.hpp"
#include "ct-remote/store/settings_rows.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using ct::base::json::Json;
using ct::base::json::String;
using ct::ipc::GrantMode;
using ct::ipc::Settings;

using ct::base::json::find_member;

namespace {

using ct::base::coded_error;

// The same text serves as code and message, so an error that came with a message alone still
// leaves here with a code.
Error settings_code_of(const Error& error) {
    const std::string text = error.code.value_or(error.message);
    return Error::with_code(text, text);
}

// A member that is present but null counts as no key, like a missing one.
bool has_strong_key(const Json& device) {
    const Json* key = find_member(device, "ak_s");
    return key && !key->is_null();
}

}  // namespace

Result<Settings> read_local_settings(remote::RemoteRuntime& runtime, remote::StateGuard& state) {
    CT_ASSIGN_OR_RETURN(const auto stored, state.store().get_local_settings());
    if (stored)
        return *stored;
    CT_ASSIGN_OR_RETURN(const auto legacy, state.store().get_setting_string("mode"));
    const std::string mode = legacy.value_or("per_credential");
    const std::int64_t now = runtime.now_unix_secs();
    // The last second that still fits in 64 bits as milliseconds: 9223372036854775. Above it the
    // product would be signed overflow, so the time is held at the maximum instead.
    constexpr std::int64_t kLastMillisSecond = std::numeric_limits<std::int64_t>::max() / 1000;
    return store::settings_from_mode_text(mode, now > kLastMillisSecond ? std::numeric_limits<std::int64_t>::max()
                                                                        : now * 1000);
}

// The first comparison rests on the declaration order of GrantMode: its enumerators must run from
// the narrowest to the widest mode.
bool loosens_settings(const Settings& current, const Settings& next) {
    if (next.grant_mode > current.grant_mode)
        return true;
    // Hours of 0 mean without end, so they need their own test. From 8 to 24 or from 8 to 0
    // loosens; from 24 to 8 does not, and from 0 nothing can, as the window is already endless.
    return current.grant_mode == GrantMode::remember && next.grant_mode == GrantMode::remember &&
           current.remember_hours != 0 && (next.remember_hours == 0 || next.remember_hours > current.remember_hours);
}

asio::awaitable<Result<Settings>> change_remote_settings(remote::RemoteRuntime& runtime, Json request) {
    auto read = co_await with_remote_state(runtime,
                                           [&](StateGuard& state) { return read_local_settings(runtime, state); });
    if (!read)
        co_return settings_code_of(read.error());
    const Settings current = *read;

    Settings next = current;
    if (const Json* wanted = find_member(request, "next")) {
        const Json* expected_member = find_member(request, "expected");
        // A missing "expected" goes to the reader as null, so the same decoding decides about it
        // as about a member that was sent.
        const Json expected_value = expected_member ? *expected_member : Json(nullptr);
        const auto expected = ct::ipc::deserialize_settings_value(expected_value);
        const auto replacement = ct::ipc::deserialize_settings_value(*wanted);
        if (!expected || !replacement)
            co_return coded_error("invalid_json");
        // The caller prepared "next" from the settings it saw; if the snapshot differs from those,
        // the replacement would undo a change the caller does not know of.
        if (!(*expected == current))
            co_return coded_error("settings_changed");
        next = *replacement;
    }
    const Json* forget = find_member(request, "forget");
    // A true "forget" wins over "grant_mode" and "remember_hours", which are then not looked at.
    // It ends the running window and leaves mode and hours as they are.
    if (forget && forget->is_boolean() && forget->get<bool>()) {
        next.remember_until.reset();
    } else {
        if (const Json* mode = find_member(request, "grant_mode"); mode && mode->is_string()) {
            const String& name = mode->get_ref<const String&>();
            const auto parsed = ct::ipc::grant_mode_from_name(std::string_view(name.data(), name.size()));
            if (!parsed)
                co_return coded_error("invalid_settings");
            next.grant_mode = *parsed;
            // A window belongs to the mode choice that opened it, so naming a mode drops it, even
            // when the name is the current one. New hours alone leave the window as it stands.
            next.remember_until.reset();
        }
        if (const Json* hours = find_member(request, "remember_hours"); hours && hours->is_number())
            next.remember_hours = hours->get<double>();
    }

    // Judged on the finished `next`, so a replacement and single members pass the same gate. A
    // change that does not loosen, or a device without a strong key, goes straight to the write.
    if (request.is_object() && !request.empty() && loosens_settings(current, next) &&
        has_strong_key(runtime.own_device())) {
        // One serialized value goes both into the question and into the signed document, so what
        // the owner confirms is what gets signed.
        const Json settings = ct::ipc::serialize_settings(next);
        Json asked = Json::object();
        asked["settings"] = settings;
        auto confirmed = co_await runtime.production().confirm_locally("local_settings", std::move(asked));
        if (!confirmed)
            co_return settings_code_of(confirmed.error());
        // The change is signed with the strong key: a confirmation below that level is not enough.
        if (*confirmed != ct::core::ApprovalLevel::strong)
            co_return coded_error("insufficient_level");
        Json document = Json::object();
        document["action"] = "local_settings";
        document["settings"] = settings;
        // Makes each signed document differ, even when the same settings are confirmed twice.
        auto nonce = remote::random_token();
        if (!nonce)
            co_return settings_code_of(nonce.error());
        document["nonce"] = String(nonce->data(), nonce->size());
        auto key = ct::core::device_approval_key(runtime.own_device(), ct::core::ApprovalLevel::strong);
        if (!key)
            co_return settings_code_of(key.error());
        // The parsed form is needed for its algorithm alone; the check of the signature below
        // takes the JSON key itself.
        const auto approval_key = ct::records::from_value<ct::records::ApprovalKey>(*key);
        if (!approval_key)
            co_return coded_error("invalid_key");
        if (!runtime.strong_signer())
            co_return coded_error("key_unavailable");
        auto sig = ct::core::sign_canonical_document(document, approval_key->alg, *runtime.strong_signer());
        if (!sig)
            co_return settings_code_of(sig.error());
        // Only a signature the helper's own strong key verifies lets the change go on.
        if (auto verified = ct::core::verify_canonical_document(document, *sig, *key); !verified)
            co_return settings_code_of(verified.error());
    }

    // The compare and the write in one hold of the lock: a change prepared against older
    // settings never replaces newer ones.
    auto applied = co_await with_remote_state(runtime, [&](StateGuard& state) -> ct::base::Status {
        // The confirmation may have taken long. If another change landed in that time, this read
        // differs from the snapshot and the answer is "settings_changed", although the owner
        // agreed.
        CT_ASSIGN_OR_RETURN(const Settings again, read_local_settings(runtime, state));
        if (!(again == current))
            return coded_error("settings_changed");
        CT_ASSIGN_OR_RETURN(auto tx, state.store().begin_state_transaction());
        // A failed write rolls the transaction back as it is dropped.
        CT_TRY(state.store().set_local_grant_mode(*tx, next, "local"));
        return state.store().commit_state_transaction(std::move(tx));
    });
    if (!applied)
        co_return settings_code_of(applied.error());
    co_return next;
}

}  // namespace ct::remote
