#include "ct-remote/presence_update.hpp"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ct-base/saturating.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-base/time.hpp"
#include "ct-remote/remote_runtime.hpp"

namespace ct::remote {

using ct::base::Error;
using ct::base::json::Json;

namespace {

std::mutex g_presence_mutex;
std::optional<AcceptedPresence> g_presence;  // guarded by g_presence_mutex

Error refused(std::string_view code) { return Error::with_code(std::string(code), std::string(code)); }

using ct::base::saturating_add;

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
    auto hint = ct::records::read_params<ct::records::PresenceHint>(params);
    if (!hint)
        return refused("invalid_json");
    const std::string_view state = ct::records::enum_text(hint->state);
    const std::int64_t since = hint->since;
    const std::int64_t sent_at = hint->sent_at;
    const std::string_view device_id = hint->device_id;
    const auto own = helper_device_id();
    if (!own || *own != device_id || sent_at > saturating_add(now, kPresenceAheadSeconds) ||
        sent_at < saturating_add(now, -kPresenceBehindSeconds))
        return refused("invalid_presence_hint");

    std::lock_guard lock(g_presence_mutex);
    if (g_presence && sent_at <= g_presence->sent_at)
        return refused("stale_presence_hint");
    if (const auto runtime = remote_runtime_handle()) {
        auto guard = runtime->lock_remote_state();
        if (!guard)
            return std::move(guard).error();
        guard->maps().owner_presence = PresenceHint{hint->state == ct::records::Presence::present, now};
    }
    g_presence = AcceptedPresence{std::string(state), since, sent_at, now};
    return {};
}

#if CT_TEST_HOOKS
void forget_presence_for_tests() {
    std::lock_guard lock(g_presence_mutex);
    g_presence.reset();
}
#endif

}  // namespace ct::remote
