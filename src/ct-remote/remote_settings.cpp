/*
 * Reads the local grant settings and changes them on request. change_remote_settings takes a
 * snapshot under the state lock, releases the lock, builds the wanted settings and, where they
 * loosen the current ones on a device with a strong key, asks for a local confirmation and a
 * signature. It then locks again, compares a fresh read with the snapshot and writes in a
 * transaction. The lock is not held while the confirmation is awaited, which is why the second
 * read is needed.
 */
#include "ct-remote/remote_settings.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "ct-core/canonical_signature.hpp"
#include "ct-core/decision_check.hpp"
#include "ct-records/device.hpp"
#include "ct-remote/remote_ids.hpp"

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

constexpr double kMaxRememberHours = 8760;
constexpr std::string_view kRememberPrefix = "remember:";

using ct::base::coded_error;

// Uses the message where an error has no code, so the caller still receives a text in the code
// field.
Error settings_code_of(const Error& error) {
    const std::string text = error.code.value_or(error.message);
    return Error::with_code(text, text);
}


// "remember:" N "h", N a finite number from 0 to 8760.
std::optional<double> remember_hours_of(std::string_view mode) {
    if (!mode.starts_with(kRememberPrefix) || !mode.ends_with('h'))
        return std::nullopt;
    // The subtraction cannot wrap: a text that has the prefix, which ends in ':', and also ends in
    // 'h' is at least one character longer than the prefix. "remember:8h" leaves "8", while
    // "remember:h" leaves an empty text.
    const std::string_view number = mode.substr(kRememberPrefix.size(), mode.size() - kRememberPrefix.size() - 1);
    double hours = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), hours);
    // The whole text must be consumed, so "8x" fails. from_chars also accepts "inf" and "nan"; a
    // NaN would pass both range comparisons, hence the finite test.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !std::isfinite(hours) ||
        hours < 0 || hours > kMaxRememberHours)
        return std::nullopt;
    return hours;
}

// A member that is present but null counts as no key.
bool has_strong_key(const Json& device) {
    const Json* key = find_member(device, "ak_s");
    return key && !key->is_null();
}

}  // namespace

// Stored settings win; without them the older "mode" text is translated, first as "remember:Nh"
// and then as a plain grant mode name. A text that fits neither form is an error, not a default.
// The caller must already hold the state lock.
Result<Settings> read_local_settings(remote::RemoteRuntime& runtime, remote::StateGuard& state) {
    CT_ASSIGN_OR_RETURN(const auto stored, state.store().get_local_settings());
    if (stored)
        return *stored;
    CT_ASSIGN_OR_RETURN(const auto legacy, state.store().get_setting_string("mode"));
    const std::string mode = legacy.value_or("per_credential");
    if (const auto hours = remember_hours_of(mode)) {
        Settings out;
        out.grant_mode = GrantMode::remember;
        out.remember_hours = *hours;
        // The deadline is in milliseconds: seconds times 1000 plus hours times 3,600,000, so 8
        // hours add 28,800,000. Zero hours stand for no end.
        out.remember_until = *hours == 0 ? ct::ipc::kRememberForever
                                         : static_cast<double>(runtime.now_unix_secs()) * 1000 + *hours * 3'600'000;
        return out;
    }
    if (const auto grant_mode = ct::ipc::grant_mode_from_name(mode)) {
        Settings out;
        out.grant_mode = *grant_mode;
        out.remember_hours = 8;
        return out;
    }
    return coded_error("invalid_settings");
}

// A higher GrantMode enumerator counts as looser, so reordering that enum changes which requests
// need a confirmation. Within remember, 0 hours is the loosest value: 8 to 24 and 8 to 0 loosen,
// while 8 to 4 and 0 to 8 do not.
bool loosens_settings(const Settings& current, const Settings& next) {
    if (next.grant_mode > current.grant_mode)
        return true;
    return current.grant_mode == GrantMode::remember && next.grant_mode == GrantMode::remember &&
           current.remember_hours != 0 && (next.remember_hours == 0 || next.remember_hours > current.remember_hours);
}

asio::awaitable<Result<Settings>> change_remote_settings(remote::RemoteRuntime& runtime, Json request) {
    Settings current;
    {
        // This scope ends the lock before the coroutine can suspend on the confirmation.
        auto state = runtime.lock_remote_state();
        if (!state)
            co_return settings_code_of(state.error());
        auto read = read_local_settings(runtime, *state);
        if (!read)
            co_return settings_code_of(read.error());
        current = *read;
    }

    Settings next = current;
    // A full replacement must name the settings it was based on, so a caller working from an
    // outdated view gets "settings_changed" and overwrites nothing.
    if (const Json* wanted = find_member(request, "next")) {
        const Json* expected_member = find_member(request, "expected");
        const Json expected_value = expected_member ? *expected_member : Json(nullptr);
        const auto expected = ct::ipc::deserialize_settings_value(expected_value);
        const auto replacement = ct::ipc::deserialize_settings_value(*wanted);
        if (!expected || !replacement)
            co_return coded_error("invalid_json");
        if (!(*expected == current))
            co_return coded_error("settings_changed");
        next = *replacement;
    }
    const Json* forget = find_member(request, "forget");
    // Only a boolean true counts. It clears the remembered deadline, and the grant_mode and
    // remember_hours members of the same request are then ignored.
    if (forget && forget->is_boolean() && forget->get<bool>()) {
        next.remember_until.reset();
    } else {
        if (const Json* mode = find_member(request, "grant_mode"); mode && mode->is_string()) {
            const String& name = mode->get_ref<const String&>();
            const auto parsed = ct::ipc::grant_mode_from_name(std::string_view(name.data(), name.size()));
            if (!parsed)
                co_return coded_error("invalid_settings");
            next.grant_mode = *parsed;
            // The old deadline belonged to the previous choice, so naming a mode drops it, even
            // when the mode is the same as before.
            next.remember_until.reset();
        }
        if (const Json* hours = find_member(request, "remember_hours"); hours && hours->is_number())
            next.remember_hours = hours->get<double>();
    }

    if (request.is_object() && !request.empty() && loosens_settings(current, next) &&
        has_strong_key(runtime.own_device())) {
        // The same serialized value goes into the question and into the signed document, so the
        // signature covers exactly what was put up for confirmation.
        const Json settings = ct::ipc::serialize_settings(next);
        Json asked = Json::object();
        asked["settings"] = settings;
        auto confirmed = co_await runtime.production().confirm_locally("local_settings", std::move(asked));
        if (!confirmed)
            co_return settings_code_of(confirmed.error());
        if (*confirmed != remote::ApprovalProduction::Confirmation::approved)
            co_return coded_error("insufficient_level");
        Json document = Json::object();
        document["action"] = "local_settings";
        document["settings"] = settings;
        // A fresh nonce makes each signed document differ, even for identical settings.
        auto nonce = remote::random_token();
        if (!nonce)
            co_return settings_code_of(nonce.error());
        document["nonce"] = String(nonce->data(), nonce->size());
        auto key = ct::core::device_approval_key(runtime.own_device(), ct::core::ApprovalLevel::strong);
        if (!key)
            co_return settings_code_of(key.error());
        const auto approval_key = ct::records::from_value<ct::records::ApprovalKey>(*key);
        if (!approval_key)
            co_return coded_error("invalid_key");
        // The signer pointer may be empty and is dereferenced just below.
        if (!runtime.strong_signer())
            co_return coded_error("key_unavailable");
        auto sig = ct::core::sign_canonical_document(document, approval_key->alg, *runtime.strong_signer());
        if (!sig)
            co_return settings_code_of(sig.error());
        // Only a signature the helper's own strong key verifies lets the change go on.
        if (auto verified = ct::core::verify_canonical_document(document, *sig, *key); !verified)
            co_return settings_code_of(verified.error());
    }

    // Other changes may have been made while the confirmation was open. From here the lock is held
    // to the end, so nothing under that lock can slip in between the comparison and the commit.
    auto state = runtime.lock_remote_state();
    if (!state)
        co_return settings_code_of(state.error());
    auto again = read_local_settings(runtime, *state);
    if (!again)
        co_return settings_code_of(again.error());
    if (!(*again == current))
        co_return coded_error("settings_changed");
    auto tx = state->store().begin_state_transaction();
    if (!tx)
        co_return settings_code_of(tx.error());
    if (auto written = state->store().set_local_grant_mode(**tx, next, "local"); !written)
        co_return settings_code_of(written.error());  // the transaction rolls back as it is dropped
    if (auto committed = state->store().commit_state_transaction(std::move(*tx)); !committed)
        co_return settings_code_of(committed.error());
    co_return next;
}

}  // namespace ct::remote
