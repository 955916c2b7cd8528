/*
 * Filters presence reports and keeps the newest accepted one in a process-wide optional guarded by
 * a mutex. accept_presence_update first checks caller, form, device id and clock window without
 * that mutex; one closure then does the ordering check and the stores, either directly or inside
 * the runtime's state lock. Readers get copies.
 */
#include "ct-remote/presence_update.hpp"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ct-base/saturating.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-remote/remote_runtime.hpp"

namespace ct::remote {

using ct::base::Error;
using ct::base::json::Json;

namespace {

std::mutex g_presence_mutex;
std::optional<AcceptedPresence> g_presence;  // guarded by g_presence_mutex

// The code doubles as the message text.
Error refused(std::string_view code) { return Error::with_code(std::string(code), std::string(code)); }

using ct::base::saturating_add;

}  // namespace

std::optional<AcceptedPresence> accepted_presence() {
    // The returned copy is made before the lock is released, so callers may use it without the
    // mutex.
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

boost::asio::awaitable<ct::base::Status> accept_presence_update(const std::optional<RemoteCallerInfo>& caller,
                                                                const Json& params, std::int64_t now,
                                                                std::shared_ptr<RemoteRuntime> runtime) {
    if (!caller || caller->kind != RemoteCaller::agent)
        co_return refused("forbidden");
    auto hint = ct::records::read_params<ct::records::PresenceHint>(params);
    if (!hint)
        co_return refused("invalid_json");
    const std::int64_t sent_at = hint->sent_at;
    const auto own = helper_device_id();
    // Both bounds are inclusive: at `now` 1000, values from 880 to 1060 pass, while 879 and 1061
    // are refused. Saturating sums avoid signed overflow at extreme clock values. An unknown own
    // id is refused too.
    if (!own || *own != hint->device_id || sent_at > saturating_add(now, kPresenceAheadSeconds) ||
        sent_at < saturating_add(now, -kPresenceBehindSeconds))
        co_return refused("invalid_presence_hint");

    const AcceptedPresence accepted{std::string(ct::records::enum_text(hint->state)), hint->since, sent_at, now};
    // The cell's lock is taken inside the state lock, never the other way round.
    const auto take = [&](RemoteMaps* maps) -> ct::base::Status {
        // Comparison and stores share one lock, so of two concurrent updates the older can never
        // replace the newer. An equal `sent_at` counts as stale, which refuses repeats.
        std::lock_guard lock(g_presence_mutex);
        if (g_presence && sent_at <= g_presence->sent_at)
            return refused("stale_presence_hint");
        if (maps)
            maps->local_presence = StoredPresence{*hint, now};
        g_presence = accepted;
        return {};
    };
    if (!runtime)
        co_return take(nullptr);
    // The closures hold references to this coroutine's locals; those stay alive because the call
    // is awaited here.
    co_return co_await with_remote_state(*runtime, [&](StateGuard& state) { return take(&state.maps()); });
}

#if CT_TEST_HOOKS
void forget_presence_for_tests() {
    // Clears only the cell, not a runtime's maps; the next update then has no earlier `sent_at` to
    // beat.
    std::lock_guard lock(g_presence_mutex);
    g_presence.reset();
}
#endif

}  // namespace ct::remote
