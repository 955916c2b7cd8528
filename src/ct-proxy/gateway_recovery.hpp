// The recovery list of approval-bound gateway requests: one entry per request that waits for
// or has received the owner's approval, so that the client's retry is answered from it
// (exactly once) instead of asking for a new approval or running the request twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ct-proxy/gateway.hpp"
#include "ct-proxy/gateway_approvals.hpp"
#include "ct-proxy/gateway_http.hpp"

namespace ct::proxy {

inline constexpr std::size_t kRecoveryEntries = 16;
inline constexpr std::int64_t kRecoveryLifetimeSeconds = 600;

// An exact copy of an approval request, compared field by field; wiped when dropped.
class RequestFingerprint {
  public:
    explicit RequestFingerprint(GatewayApprovalRequest fields) : fields_(std::move(fields)) {}
    RequestFingerprint(const RequestFingerprint&) = delete;
    RequestFingerprint& operator=(const RequestFingerprint&) = delete;
    ~RequestFingerprint();

    const GatewayApprovalRequest& fields() const noexcept { return fields_; }

  private:
    GatewayApprovalRequest fields_;
};

bool fingerprint_equals(const RequestFingerprint& a, const RequestFingerprint& b);

// A complete reply kept for the client's retry; its body is wiped when it is dropped.
struct RetainedResponse {
    std::uint16_t status = 200;
    GatewayHeaders headers;
    std::string body;

    RetainedResponse() = default;
    RetainedResponse(RetainedResponse&&) noexcept = default;
    RetainedResponse& operator=(RetainedResponse&&) noexcept;
    ~RetainedResponse();
};

enum class RecoveryState {
    awaiting,  // no final response yet
    retained,  // holds a complete response for one retry
    claimed,   // delivered or cancelled: it never runs or replays again
};

// How an approval task is stopped from elsewhere: it watches the flag on every wake-up.
class TaskAbort {
  public:
    void abort();
    bool aborted() const noexcept { return aborted_.load(); }
    ChangeNotifier& changes() noexcept { return changes_; }

  private:
    std::atomic<bool> aborted_{false};
    ChangeNotifier changes_;
};

// Each of approval id, task, fingerprint and state has its own lock; expires_at is atomic.
class RecoveryEntry {
  public:
    RecoveryEntry(std::uint64_t epoch, std::unique_ptr<RequestFingerprint> fingerprint, std::int64_t expires_at)
        : epoch_(epoch), expires_at_(expires_at), fingerprint_(std::move(fingerprint)) {}

    std::uint64_t epoch() const noexcept { return epoch_; }
    std::int64_t expires_at() const noexcept { return expires_at_.load(); }
    void set_expires_at(std::int64_t value) noexcept { expires_at_.store(value); }

    std::optional<std::string> approval_id() const;
    void set_approval_id(std::string id);

    // Installs the task's abort handle, releasing (not aborting) any previous one.
    void set_task(std::shared_ptr<TaskAbort> task);
    std::shared_ptr<TaskAbort> take_task();

    bool fingerprint_matches(const RequestFingerprint& other) const;

    RecoveryState state() const;
    // Awaiting/Retained -> Claimed, giving the retained response when there was one.
    std::optional<RetainedResponse> claim();
    // The entry becomes Retained with `response`, unless it was claimed meanwhile.
    void retain(RetainedResponse response);
    // Claimed for a reply on its way to the caller: a retry meanwhile finds it consumed.
    void claim_for_delivery();
    // The reply of claim_for_delivery could not be written: Retained with `response` after
    // all, unless the entry was claimed otherwise (cancelled) since. False when it was.
    bool reopen(RetainedResponse response);

  private:
    const std::uint64_t epoch_;
    std::atomic<std::int64_t> expires_at_;
    mutable std::mutex id_mutex_;
    std::optional<std::string> approval_id_;
    std::mutex task_mutex_;
    std::shared_ptr<TaskAbort> task_;
    mutable std::mutex fingerprint_mutex_;
    std::unique_ptr<RequestFingerprint> fingerprint_;
    mutable std::mutex state_mutex_;
    RecoveryState state_ = RecoveryState::awaiting;
    bool delivering_ = false;  // claimed by claim_for_delivery and not otherwise since
    std::optional<RetainedResponse> retained_;
};

struct RecoveryList {
    std::mutex mutex;
    std::vector<std::shared_ptr<RecoveryEntry>> entries;  // at most kRecoveryEntries
};

// Empties the list under its lock and gives what it held.
std::vector<std::shared_ptr<RecoveryEntry>> take_recovery_entries(RecoveryList& list);

// Aborts the entry's task and makes it Claimed, dropping a held response. Idempotent.
void cancel_entry(RecoveryEntry& entry);

// With the list locked: cancels and removes every entry whose expiry is not after `now_s`.
void prune_expired(std::vector<std::shared_ptr<RecoveryEntry>>& entries, std::int64_t now_s);

// The 429 reply of an approval that has been asked for: pending with its id, or busy while the
// id is not known yet.
GatewayReply pending_entry_reply(const RecoveryEntry& entry);

// An approval error reply for a retry; a 429 tells the client to retry in 30 s.
GatewayReply approval_error_with_retry(std::uint16_t status, std::string_view code, std::string_view message,
                                       std::optional<std::string_view> approval_id = std::nullopt);

GatewayReply replay_retained(RetainedResponse response);

}  // namespace ct::proxy
