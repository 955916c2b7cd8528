/*
 * Keeps the table of live agent sessions and the aliases that lead from earlier ids to current
 * ones. A session lives until its deadline passes, its process no longer matches the recorded
 * fingerprint, or it is ended by a call. Registration and look-up purge ended sessions first, and
 * removal from the table locks the session's vault. Sessions and aliases have a mutex each; code
 * that needs both at once takes the sessions' mutex first.
 */
#include "ct-remote/runtime/live_sessions.hpp"

#include <algorithm>

namespace ct::remote {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;

namespace {

Error session_code(const char* code) { return Error::with_code(code, code); }

// Runs with sessions_mutex_ held, so a lock_vault callback must not call back into this table:
// std::mutex is not recursive. The caller does the dropping, by erasing the entry.
void lock_and_drop(const std::shared_ptr<SessionHandle>& handle) {
    if (handle && handle->lock_vault)
        handle->lock_vault();
}

}  // namespace

HelperSessions::HelperSessions(std::shared_ptr<ProcessInspector> inspector,
                               std::function<std::int64_t()> monotonic_millis)
    : inspector_(std::move(inspector)), monotonic_millis_(std::move(monotonic_millis)) {}

// A monotonic clock keeps changes of the wall clock from stretching or cutting a session's life.
// An injected clock replaces it when one was given.
std::int64_t HelperSessions::now_ms() const {
    if (monotonic_millis_)
        return monotonic_millis_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool HelperSessions::still_running_locked(const Entry& entry, std::int64_t now) {
    // The deadline itself is already too late: an entry expiring at 5000 has ended when now is
    // 5000.
    if (entry.expires_at_ms <= now)
        return false;
    // The fingerprint stands in for the image hash: no file is hashed while the table is locked.
    const auto current = inspector_->fingerprint(entry.identity.pid);
    // A process that cannot be inspected counts as ended. Comparing fingerprints also catches a
    // pid that now belongs to another process.
    return current.ok() && *current == entry.fingerprint;
}

void HelperSessions::purge_locked() {
    const std::int64_t now = now_ms();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (still_running_locked(it->second, now)) {
            ++it;
            continue;
        }
        lock_and_drop(it->second.handle);
        // erase returns the next element, so the iterator is advanced by hand only when an entry
        // is kept.
        it = sessions_.erase(it);
    }
}

Status HelperSessions::register_live_session(std::string_view session, std::uint32_t uid, std::uint32_t agent_pid,
                                             std::uint64_t unlock_ttl_s, std::shared_ptr<SessionHandle> handle) {
    // Both inspections run before the table is locked, so slow process look-ups do not hold up
    // other callers.
    CT_ASSIGN_OR_RETURN(AgentIdentity identity, inspector_->identify(agent_pid));
    if (identity.uid != uid || session.empty() || unlock_ttl_s == 0)
        return session_code("agent_identity_mismatch");
    CT_ASSIGN_OR_RETURN(const ProcessFingerprint fingerprint, inspector_->fingerprint(agent_pid));
    // Differing start times mean the pid changed hands between the two inspections, so identity
    // and fingerprint would describe different processes.
    if (fingerprint.start_time != identity.start_time)
        return session_code("agent_unavailable");
    std::lock_guard lock(sessions_mutex_);
    // Ended sessions leave before the capacity check, or a day of short sessions would fill it.
    purge_locked();
    // An id that is already live is refused, not replaced; its owner keeps the session.
    if (sessions_.size() >= kLiveSessionLimit || sessions_.contains(session))
        return session_code("session_unavailable");
    // The cap is applied before the conversion to milliseconds, so a huge ttl is cut down before
    // it is multiplied. A ttl of 60 within the cap gives 60,000.
    const auto life_ms = static_cast<std::int64_t>(std::min(unlock_ttl_s, kLongestSessionLife) * 1000);
    sessions_.emplace(std::string(session),
                      Entry{std::move(identity), fingerprint, now_ms() + life_ms, std::move(handle)});
    return {};
}

Result<FoundSession> HelperSessions::find_live_session(std::string_view session_id) {
    std::string id(session_id);
    {
        // The aliases' lock is released before the sessions' lock is taken. Nesting them in this
        // order could deadlock with drop_dangling_aliases, which nests them the other way round.
        // One alias step is followed, not a chain.
        std::lock_guard lock(aliases_mutex_);
        if (const auto alias = aliases_.find(id); alias != aliases_.end())
            id = alias->second;
    }
    std::lock_guard lock(sessions_mutex_);
    purge_locked();
    const auto found = sessions_.find(id);
    if (found == sessions_.end())
        return session_code("session_expired");
    return FoundSession{found->second.identity, found->second.handle};
}

bool HelperSessions::session_alive(std::uint32_t uid, std::uint32_t pid, std::string_view exe_sha256) {
    std::lock_guard lock(sessions_mutex_);
    const std::int64_t now = now_ms();
    // Ended entries are skipped but not removed here. The cheap comparisons come first, so a
    // process is inspected only for an entry that matches.
    return std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& item) {
        const Entry& entry = item.second;
        return entry.identity.uid == uid && entry.identity.pid == pid && entry.identity.exe_sha256 == exe_sha256 &&
               still_running_locked(entry, now);
    });
}

Status HelperSessions::add_session_alias(std::string_view earlier, std::string_view current) {
    std::lock_guard lock(aliases_mutex_);
    // The limit applies to new aliases only; an existing one can be pointed at another session
    // even when the table is full.
    if (!aliases_.contains(earlier) && aliases_.size() >= kLiveSessionLimit)
        return session_code("session_unavailable");
    aliases_.insert_or_assign(std::string(earlier), std::string(current));
    return {};
}

Status HelperSessions::clear_sessions() {
    {
        std::lock_guard lock(aliases_mutex_);
        aliases_.clear();
    }
    std::lock_guard lock(sessions_mutex_);
    for (auto& [id, entry] : sessions_)
        lock_and_drop(entry.handle);
    sessions_.clear();
    return {};
}

void HelperSessions::end_live_session(std::string_view session_id, const SessionHandle* handle) {
    std::lock_guard lock(sessions_mutex_);
    // The handle must be the registered one, so a late call from an earlier holder cannot end a
    // session that has since been registered under the same id. Aliases are not resolved here.
    if (const auto found = sessions_.find(session_id); found != sessions_.end() && found->second.handle.get() == handle) {
        lock_and_drop(found->second.handle);
        sessions_.erase(found);
    }
}

void HelperSessions::drop_dangling_aliases() {
    // Both locks are held so that no session can come or go while the aliases are compared with
    // the table.
    std::lock_guard sessions(sessions_mutex_);
    std::lock_guard aliases(aliases_mutex_);
    std::erase_if(aliases_, [&](const auto& alias) { return !sessions_.contains(alias.second); });
}

}  // namespace ct::remote
