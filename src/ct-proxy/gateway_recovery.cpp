/*
 * Holds approval-bound requests and their replies, and hands out a retained response under the
 * entry's state lock so that one caller gets it. An entry starts out awaiting; retain stores a
 * reply in it, and claim or claim_for_delivery makes it claimed. Only reopen leads back from
 * there, and only if no plain claim came after claim_for_delivery. The free functions empty or
 * prune lists of entries and build the replies that a retry receives. Sensitive request fields and
 * response bodies are overwritten before their memory is released.
 */
#include "ct-proxy/gateway_recovery.hpp"

#include <algorithm>
#include <utility>

#include "ct-base/secret.hpp"
#include "ct-proxy/gateway_approval_replies.hpp"

namespace ct::proxy {

namespace {

// Covers the capacity, not the size, so bytes left behind by a longer earlier value are
// overwritten too.
void wipe(std::string& text) noexcept { base::secure_wipe(text.data(), text.capacity()); }

}  // namespace

RequestFingerprint::~RequestFingerprint() {
    wipe(fields_.body);
    wipe(fields_.url);
    if (fields_.purpose)
        wipe(*fields_.purpose);
    // Map keys are const: the nodes are taken out to wipe their names as well.
    while (!fields_.headers.empty()) {
        auto node = fields_.headers.extract(fields_.headers.begin());
        wipe(node.key());
        wipe(node.mapped());
    }
}

bool fingerprint_equals(const RequestFingerprint& a, const RequestFingerprint& b) {
    const GatewayApprovalRequest& x = a.fields();
    const GatewayApprovalRequest& y = b.fields();
    return x.type == y.type && x.name == y.name && x.method == y.method && x.url == y.url && x.headers == y.headers &&
           x.body == y.body && x.purpose == y.purpose;
}

RetainedResponse& RetainedResponse::operator=(RetainedResponse&& other) noexcept {
    if (this != &other) {
        // Wiped before the move, which may free the old buffer or hand it to `other`. The self
        // test above keeps an object assigned to itself from losing its body.
        wipe(body);
        status = other.status;
        headers = std::move(other.headers);
        body = std::move(other.body);
    }
    return *this;
}

RetainedResponse::~RetainedResponse() { wipe(body); }

void TaskAbort::abort() {
    // The flag is set before the notification, so a task woken by it already reads true.
    aborted_.store(true);
    changes_.notify();
}

std::optional<std::string> RecoveryEntry::approval_id() const {
    std::lock_guard lock(id_mutex_);
    return approval_id_;
}

void RecoveryEntry::set_approval_id(std::string id) {
    std::lock_guard lock(id_mutex_);
    approval_id_ = std::move(id);
}

void RecoveryEntry::set_task(std::shared_ptr<TaskAbort> task) {
    // Declared before the lock, so the old handle is released after the mutex is free.
    std::shared_ptr<TaskAbort> previous;
    std::lock_guard lock(task_mutex_);
    previous = std::exchange(task_, std::move(task));
}

std::shared_ptr<TaskAbort> RecoveryEntry::take_task() {
    std::lock_guard lock(task_mutex_);
    return std::exchange(task_, nullptr);
}

bool RecoveryEntry::fingerprint_matches(const RequestFingerprint& other) const {
    std::lock_guard lock(fingerprint_mutex_);
    return fingerprint_equals(*fingerprint_, other);
}

RecoveryState RecoveryEntry::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

std::optional<RetainedResponse> RecoveryEntry::claim() {
    std::optional<RetainedResponse> held;
    std::lock_guard lock(state_mutex_);
    // Emptying the slot and changing the state under one lock gives the response to a single
    // caller; a second claim gets nothing.
    held = std::exchange(retained_, std::nullopt);
    state_ = RecoveryState::claimed;
    // Clearing the flag makes a later reopen fail, so a cancelled entry stays claimed.
    delivering_ = false;
    return held;
}

void RecoveryEntry::claim_for_delivery() {
    std::lock_guard lock(state_mutex_);
    retained_.reset();
    state_ = RecoveryState::claimed;
    delivering_ = true;
}

bool RecoveryEntry::reopen(RetainedResponse response) {
    std::lock_guard lock(state_mutex_);
    // The exchange uses the flag up: a second reopen for the same delivery returns false.
    if (!std::exchange(delivering_, false))
        return false;
    retained_ = std::move(response);
    state_ = RecoveryState::retained;
    return true;
}

void RecoveryEntry::retain(RetainedResponse response) {
    std::lock_guard lock(state_mutex_);
    // A claimed entry (delivered or cancelled meanwhile) never replays.
    if (state_ == RecoveryState::claimed)
        return;
    retained_ = std::move(response);
    state_ = RecoveryState::retained;
}

std::vector<std::shared_ptr<RecoveryEntry>> take_recovery_entries(RecoveryList& list) {
    std::lock_guard lock(list.mutex);
    return std::exchange(list.entries, {});
}

void cancel_entry(RecoveryEntry& entry) {
    if (auto task = entry.take_task())
        task->abort();
    (void)entry.claim();
}

void prune_expired(std::vector<std::shared_ptr<RecoveryEntry>>& entries, std::int64_t now_s) {
    std::erase_if(entries, [now_s](const std::shared_ptr<RecoveryEntry>& entry) {
        // An expiry equal to now_s counts as expired: with now_s 1600, an entry expiring at 1600
        // goes and one at 1601 stays.
        if (entry->expires_at() > now_s)
            return false;
        cancel_entry(*entry);
        return true;
    });
}

GatewayReply approval_error_with_retry(std::uint16_t status, std::string_view code, std::string_view message,
                                       std::optional<std::string_view> approval_id) {
    GatewayReply reply = approval_error_reply(status, code, message, approval_id);
    if (status == 429) {
        // Any x-should-retry header is dropped, and the retry-after below gives the client its
        // waiting time.
        std::erase_if(reply.headers, [](const auto& header) { return header.first == "x-should-retry"; });
        reply.headers.emplace_back("retry-after", "30");
    }
    return reply;
}

GatewayReply pending_entry_reply(const RecoveryEntry& entry) {
    const auto id = entry.approval_id();
    if (id)
        if (auto reply = approval_pending_reply(*id))
            return std::move(*reply);
    // The id is stored only once it is valid, so only a missing id comes here.
    return approval_error_with_retry(429, "corsanth_gateway_busy", "Approval creation is in progress; retry later");
}

GatewayReply replay_retained(RetainedResponse response) {
    GatewayReply reply;
    reply.status = response.status;
    reply.headers = std::move(response.headers);
    reply.body = std::move(response.body);
    return reply;
}

}  // namespace ct::proxy
