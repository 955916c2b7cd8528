#include "ct-remote/presence_update.hpp"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/time.hpp"
#include "ct-remote/remote_runtime.hpp"

namespace ct::remote {

using ct::base::Error;
using ct::base::json::Json;

namespace {

std::mutex g_presence_mutex;
std::optional<AcceptedPresence> g_presence;  // guarded by g_presence_mutex

Error refused(std::string_view code) { return Error::with_code(std::string(code), std::string(code)); }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return out;
}

}  // namespace

std::optional<AcceptedPresence> accepted_presence() {
    std::lock_guard lock(g_presence_mutex);
    return g_presence;
}

Json accepted_presence_to_json(const std::optional<AcceptedPresence>& presence) {
    if (!presence)
        return Json(nullptr);
    return Json{{"state", presence->state},
                {"since", presence->since},
                {"sent_at", presence->sent_at},
                {"accepted_at", presence->accepted_at}};
}

std::int64_t presence_clock_now() {
    if (const auto runtime = remote_runtime_handle())
        return runtime->now_unix_secs();
    return ct::base::unix_now_secs();
}

ct::base::Status accept_presence_update(const std::optional<RemoteCallerInfo>& caller, const Json& params,
                                        std::int64_t now) {
    if (!caller || caller->kind != RemoteCaller::agent)
        return refused("forbidden");
    const auto device_id = ct::base::json::text_member(params, "device_id");
    const auto state = ct::base::json::text_member(params, "state");
    const Json* since_member = ct::base::json::find_member(params, "since");
    const Json* sent_member = ct::base::json::find_member(params, "sent_at");
    const auto since_read = since_member ? ct::base::json::read_signed(*since_member) : std::nullopt;
    const auto sent_read = sent_member ? ct::base::json::read_signed(*sent_member) : std::nullopt;
    if (!device_id || !state || (*state != "present" && *state != "idle" && *state != "away") || !since_read ||
        !sent_read)
        return refused("invalid_json");
    // Plain values from here: GCC's optimiser cannot follow the checks above through the optionals.
    const std::int64_t since = since_read.value_or(0);
    const std::int64_t sent_at = sent_read.value_or(0);
    const auto own = helper_device_id();
    if (!own || *own != *device_id || sent_at > saturating_add(now, kPresenceAheadSeconds) ||
        sent_at < saturating_add(now, -kPresenceBehindSeconds))
        return refused("invalid_presence_hint");

    std::lock_guard lock(g_presence_mutex);
    if (g_presence && sent_at <= g_presence->sent_at)
        return refused("stale_presence_hint");
    if (const auto runtime = remote_runtime_handle()) {
        auto guard = runtime->lock_remote_state();
        if (!guard)
            return std::move(guard).error();
        guard->maps().owner_presence = PresenceHint{*state == "present", now};
    }
    g_presence = AcceptedPresence{std::string(*state), since, sent_at, now};
    return {};
}

#if CT_TEST_HOOKS
void forget_presence_for_tests() {
    std::lock_guard lock(g_presence_mutex);
    g_presence.reset();
}
#endif

}  // namespace ct::remote
