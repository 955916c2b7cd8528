/*
 * Carries an approval-bound request from the question put to the approval service to an answer
 * that is handed to the waiting route or stored in the recovery entry. The task races its work
 * against revocation and abort. The work waits for a decision up to a deadline, then sends a
 * pending reply through the one-shot channel and keeps polling until the result is final or the
 * entry's expiry passes. Task and route share the channel under one mutex, and waiters are
 * notified after it is released. The entry holds the approval id and the expiry that polling reads
 * again on its turns, while a detached timer cancels and removes the entry at that expiry.
 */
#include "ct-proxy/gateway_approval_task.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-protocols/env.hpp"
#include "ct-proxy/gateway_approval_replies.hpp"
#include "ct-proxy/gateway_handler.hpp"
#include "ct-records/approval_id.hpp"

namespace ct::proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::json::Json;
using std::chrono::milliseconds;

bool ReplyChannel::send(GatewayReply& reply) {
    {
        std::lock_guard lock(mutex_);
        if (used_ || closed_)
            return false;
        // Set before the check for a departed route, so a send that finds nobody also uses up the
        // channel and used() tells the task so.
        used_ = true;
        if (receiver_gone_)
            return false;
        // The only place that moves from the argument: after a false return the caller still has
        // the whole reply and can retain it.
        reply_ = std::move(reply);
    }
    // The lock is released first because the waiters' conditions take the same mutex.
    changes_.notify();
    return true;
}

void ReplyChannel::close() {
    {
        std::lock_guard lock(mutex_);
        // Marking the channel used as well makes any later send fail. A reply stored earlier stays
        // in reply_, and receive() still returns it.
        used_ = true;
        closed_ = true;
    }
    changes_.notify();
}

bool ReplyChannel::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

asio::awaitable<std::optional<GatewayReply>> ReplyChannel::receive() {
    std::function<bool()> ready = [this] {
        std::lock_guard lock(mutex_);
        return reply_.has_value() || closed_;
    };
    co_await wait_until(changes_, std::move(ready));
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    // Leaves reply_ empty, so a second receive() would wait until close() and then get nothing.
    // The route is expected to call it once.
    co_return std::exchange(reply_, std::nullopt);
}

DeliveryHook ReplyChannel::delivery_hook(std::shared_ptr<ReplyChannel> channel) {
    // The hook owns the channel, which therefore lives until the delivery is reported even if the
    // route has let go. Outcomes other than not_written with a reply at hand settle with nothing,
    // so the waiting task is released in those cases too.
    return reported_once([channel = std::move(channel)](Delivery how, GatewayReply* unsent) {
        channel->settle(how == Delivery::not_written && unsent ? std::optional<GatewayReply>(std::move(*unsent))
                                                               : std::nullopt);
    });
}

void ReplyChannel::settle(std::optional<GatewayReply> unsent) {
    // A hook made by delivery_hook() owns this channel. Storing the reply with its hook in unsent_
    // would make the channel keep itself alive.
    if (unsent)
        unsent->on_delivery = nullptr;
    {
        std::lock_guard lock(mutex_);
        settled_ = true;
        unsent_ = std::move(unsent);
    }
    changes_.notify();
}

asio::awaitable<std::optional<GatewayReply>> ReplyChannel::delivery() {
    std::function<bool()> ready = [this] {
        std::lock_guard lock(mutex_);
        return settled_;
    };
    // Ends only when the hook has called settle(), with no time limit of its own;
    // run_approval_task therefore races it against revocation and abort.
    co_await wait_until(changes_, std::move(ready));
    std::lock_guard lock(mutex_);
    co_return std::exchange(unsent_, std::nullopt);
}

void ReplyChannel::abandon() {
    std::lock_guard lock(mutex_);
    // No notification is needed, since neither receive() nor delivery() waits for this flag.
    receiver_gone_ = true;
}

namespace {

// Objects with static lifetime, so the references handed out for a gateway without an environment
// stay valid.
const base::SystemClock kSystemClock;
const base::TimerSleeper kTimerSleeper;

const base::Clock& clock_of(const std::shared_ptr<const protocols::ProtocolEnv>& env) {
    return env ? env->clock : kSystemClock;
}

const base::Sleeper& sleeper_of(const std::shared_ptr<const protocols::ProtocolEnv>& env) {
    return env ? env->sleeper : kTimerSleeper;
}

}  // namespace

const base::Clock& gateway_clock(const Gateway& gateway) { return clock_of(gateway.settings().env); }
const base::Sleeper& gateway_sleeper(const Gateway& gateway) { return sleeper_of(gateway.settings().env); }

namespace {

// The first limits the initial question to the service, the second keeps the polling loops from
// spinning when the service answers "pending" at once, and the third spaces the repeated questions
// while the relay is offline.
constexpr milliseconds kRequestLimit{5000};
constexpr milliseconds kPendingPause{100};
constexpr milliseconds kOfflinePause{1000};
constexpr std::string_view kDefaultApprover = "your approval device";

std::optional<std::int64_t> integer_expiry(const Json& result) {
    const Json* value = base::json::find_member(result, "expires_at");
    if (!value || !value->is_number_integer())
        return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        // An unsigned value beyond the signed range is refused instead of wrapping to a negative
        // time: 9223372036854775808 gives nothing, and the caller falls back to its default
        // lifetime.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
}

bool is_timeout_text(std::string_view text) {
    const std::string lower = base::ascii_lower(text);
    // The text is all there is to recognise a time-out by: "Request Timed Out" and "gateway
    // timeout" match, "time out" does not.
    return lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos;
}

Json expired_result(const std::optional<std::string>& approval_id) {
    Json result = Json::object();
    result["status"] = "approval_expired";
    result["approval_id"] = approval_id ? Json(*approval_id) : Json(nullptr);
    return result;
}

bool has_status(const Json& result, std::string_view status) {
    // A missing status yields an empty optional, which equals no text, so the answer is false.
    return base::json::text_member(result, "status") == status;
}

// The `approval_id` of a result is text and differs from `id`.
bool changes_id(const Json& result, const std::string& id) {
    const auto other = base::json::text_member(result, "approval_id");
    return other && *other != id;
}

GatewayReply failure(std::string_view message) { return gateway_error_reply(502, message); }

// Holds the state of one wait: current_ is the latest result accepted from the service or made
// here for a lapse, and id_ is the approval being waited for. It keeps references into the task
// input, which must outlive it.
class ApprovalWait {
  public:
    // Both the gateway and the context's approvals are dereferenced here and must be set.
    explicit ApprovalWait(ApprovalTaskInput& in)
        : in_(in),
          gateway_(*in.gateway),
          clock_(gateway_clock(gateway_)),
          sleeper_(gateway_sleeper(gateway_)),
          service_(*in.context.approvals) {}

    asio::awaitable<GatewayReply> run() {
        const auto executor = co_await asio::this_coro::executor;
        const milliseconds wait = in_call_wait(in_.context.in_call_budget, in_.hint_s);
        // Fixed once, so the initial question and the in-call loop draw on the same time. With a
        // budget of 600 s and a hint of 120 s the wait is 60 s.
        deadline_ = clock_.now_unix_millis() + wait.count();

        // Phase 1: inside the caller's call.
        const milliseconds first_limit = std::min(left(), kRequestLimit);
        // The question gets the smaller of the time left and 5 s: 5000 ms when 60 s are left, 3000
        // ms when 3 s are left.
        auto asked = service_.request_approval(in_.request);
        auto limit = sleeper_.sleep(first_limit);
        // The operator runs both, cancels the loser and returns a variant whose index names the
        // winner; any index but 0 means the time ran out.
        auto first = co_await (std::move(asked) || std::move(limit));
        if (first.index() != 0)
            co_return failure("The helper did not return an approval ID");
        ApprovalAnswer answer = normalized(std::move(std::get<0>(first)));
        if (!answer)
            co_return failure(answer.error().message);
        current_ = std::move(answer->get());
        // Must come before the lapse rule and the background steps, because both read the expiry
        // from the entry and not from the result.
        record_approval_details(in_.entry, in_.gateway, current_, executor);

        if (is_pending_status(current_)) {
            const auto id = base::json::text_member(current_, "approval_id");
            if (!id || !ct::records::is_approval_id(*id))
                co_return failure("The helper returned an invalid approval ID");
            id_ = std::string(*id);
            notify();
            // With the relay offline the in-call wait is skipped: the caller gets the pending
            // reply at once, and the background steps repeat the question.
            if (base::json::text_member(current_, "relay") != "offline") {
                if (auto stop = co_await in_call_loop())
                    co_return std::move(*stop);
            }
        }

        // Phase 2: after the in-call wait.
        apply_lapse_rule();
        // This reply uses up the channel. The final reply can then no longer go to the route, and
        // run_approval_task retains it in the entry for the retry.
        if (is_pending_status(current_) && !in_.reply->used()) {
            GatewayReply pending = pending_entry_reply(*in_.entry);
            (void)in_.reply->send(pending);
        }
        // A step returns a reply only on failure; otherwise it replaces or keeps current_, and the
        // loop ends when that is no longer pending.
        while (is_pending_status(current_)) {
            if (auto stop = co_await background_step())
                co_return std::move(*stop);
        }
        // Checked again because the background wait may bring an "ok" at or after the expiry,
        // which must not reach the forwarding below.
        apply_lapse_rule();

        ApprovalOutcome outcome = classify_approval_result(current_);
        if (auto* reply = std::get_if<GatewayReply>(&outcome))
            co_return std::move(*reply);
        if (auto* text = std::get_if<std::string>(&outcome))
            co_return failure(*text);
        // Only ForwardApproved gets past the two checks above, so nothing is sent upstream for
        // another outcome.
        GatewayOutcome forwarded = co_await forward_upstream(in_.forward);
        if (auto* error = std::get_if<GatewayError>(&forwarded))
            co_return gateway_error_reply(error->status, error->message);
        co_return std::move(std::get<GatewayReply>(forwarded));
    }

  private:
    // A deadline already passed counts as zero, not as a negative wait: deadline 1000 and clock
    // 1200 give 0 ms.
    milliseconds left() const { return milliseconds(std::max<std::int64_t>(deadline_ - clock_.now_unix_millis(), 0)); }
    std::int64_t now_s() const { return base::unix_now_secs(clock_); }

    ApprovalAnswer normalized(ApprovalAnswer answer) const {
        return normalize_approval_result(std::move(answer), now_s());
    }

    void notify() const {
        if (!in_.context.notifier)
            return;
        std::string label(kDefaultApprover);
        if (const Json* approver = base::json::find_member(current_, "approver"))
            if (auto text = base::json::text_member(*approver, "label"))
                label = std::string(*text);
        in_.context.notifier(std::move(label), id_);
    }

    // Step 7: waits within the deadline. A final reply when the task ends here.
    asio::awaitable<std::optional<GatewayReply>> in_call_loop() {
        // Returning nothing sends run() on with current_, which is still pending when the time ran
        // out and final when a decision came.
        while (left() > milliseconds::zero()) {
            const milliseconds remaining = left();
            auto waited = service_.wait_approval(id_, remaining);
            auto timer = sleeper_.sleep(remaining);
            auto first = co_await (std::move(waited) || std::move(timer));
            if (first.index() != 0)
                co_return std::nullopt;
            ApprovalAnswer answer = std::move(std::get<0>(first));
            // A time-out reported by the service only means that there is no decision yet, so
            // current_ stays pending and the background phase takes over. Other errors end the
            // task.
            if (!answer && is_timeout_text(answer.error().message))
                co_return std::nullopt;
            answer = normalized(std::move(answer));
            if (!answer)
                co_return failure(answer.error().message);
            Json result = std::move(answer->get());
            if (!is_pending_status(result)) {
                current_ = std::move(result);
                co_return std::nullopt;
            }
            const auto other = base::json::text_member(result, "approval_id");
            // Stricter than changes_id(): a pending result without any id also fails here, while
            // the background steps accept one.
            if (!other || *other != id_)
                co_return failure("The helper changed the pending approval ID");
            current_ = std::move(result);
            const milliseconds pause = std::min(kPendingPause, left());
            auto paused = sleeper_.sleep(pause);
            co_await std::move(paused);
        }
        co_return std::nullopt;
    }

    // One turn of step 10.
    asio::awaitable<std::optional<GatewayReply>> background_step() {
        // Read again on each turn, since the expiry in the entry can move while the task waits.
        const std::int64_t expires_at = in_.entry->expires_at();
        if (now_s() >= expires_at) {
            current_ = Json::object();
            current_["status"] = "approval_expired";
            co_return std::nullopt;
        }
        if (auto id = in_.entry->approval_id())
            id_ = std::move(*id);
        // After the pause the same request is asked again. Once an answer no longer says
        // "offline", the next turn waits on the approval instead.
        if (base::json::text_member(current_, "relay") == "offline") {
            auto paused = sleeper_.sleep(kOfflinePause);
            co_await std::move(paused);
            ApprovalAnswer answer = co_await service_.request_approval(in_.request);
            answer = normalized(std::move(answer));
            if (!answer)
                co_return failure(answer.error().message);
            if (changes_id(answer->get(), id_))
                co_return failure("The helper changed the pending approval ID");
            current_ = std::move(answer->get());
            co_return std::nullopt;
        }
        // Expiry is in seconds and the wait in milliseconds: expires_at 1000 at time 940 gives
        // 60000 ms.
        const milliseconds until_expiry{(expires_at - now_s()) * 1000};
        auto waited = service_.wait_approval(id_, until_expiry);
        auto timer = sleeper_.sleep(until_expiry);
        auto first = co_await (std::move(waited) || std::move(timer));
        // The timer ran to the expiry, so the result becomes expired without asking the service
        // again.
        if (first.index() != 0) {
            current_ = expired_result(id_);
            co_return std::nullopt;
        }
        ApprovalAnswer answer = normalized(std::move(std::get<0>(first)));
        if (!answer)
            co_return failure(answer.error().message);
        if (changes_id(answer->get(), id_))
            co_return failure("The helper changed the pending approval ID");
        current_ = std::move(answer->get());
        if (is_pending_status(current_)) {
            auto paused = sleeper_.sleep(kPendingPause);
            co_await std::move(paused);
        }
        co_return std::nullopt;
    }

    // An approval that arrives after its entry lapsed never runs.
    void apply_lapse_rule() {
        // The expiry second itself already counts as lapsed. Only pending and "ok" results are
        // replaced; any other status is kept, however late it came.
        if (now_s() >= in_.entry->expires_at() && (is_pending_status(current_) || has_status(current_, "ok")))
            current_ = expired_result(in_.entry->approval_id());
    }

    ApprovalTaskInput& in_;
    Gateway& gateway_;
    const base::Clock& clock_;
    const base::Sleeper& sleeper_;
    GatewayApprovals& service_;
    std::int64_t deadline_ = 0;
    std::string id_;
    Json current_ = Json::object();
};

// Completes once the tokens are revoked or the task is aborted.
asio::awaitable<void> until_stopped(const std::shared_ptr<ApprovalTaskInput>& in) {
    // The parameter is a reference, so the caller's pointer must live until this completes;
    // run_approval_task holds it in its own frame.
    auto revoked = wait_for_revocation(*in->gateway, in->epoch);
    auto aborted = wait_until(in->abort->changes(), [abort = in->abort] { return abort->aborted(); });
    co_await (std::move(revoked) || std::move(aborted));
}

bool stopped(const ApprovalTaskInput& in) { return token_revoked_since(*in.gateway, in.epoch) || in.abort->aborted(); }

void set_header(GatewayHeaders& headers, std::string_view name, std::string value) {
    // Only the stored names are lowered, so `name` must be given in lower case. Every spelling of
    // the header is removed first, which leaves one value.
    std::erase_if(headers, [name](const auto& header) { return base::ascii_lower(header.first) == name; });
    headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

asio::awaitable<GatewayReply> await_gateway_approval(ApprovalTaskInput& in) {
    ApprovalWait wait(in);
    co_return co_await wait.run();
}

asio::awaitable<RetainedResponse> retain_detached_response(GatewayReply reply) {
    RetainedResponse retained;
    retained.status = reply.status;
    retained.headers = std::move(reply.headers);
    bool complete = true;
    if (reply.stream) {
        while (complete) {
            BodyFrame frame = co_await reply.stream->next();
            if (frame.kind == BodyFrame::Kind::end)
                break;
            // Checked before appending, so the body never grows past 8388608 bytes: with 8388600
            // bytes held, a frame of 8 still fits and one of 9 does not.
            if (frame.kind == BodyFrame::Kind::failure ||
                retained.body.size() + frame.data.size() > kRetainedBodyLimit) {
                complete = false;
                break;
            }
            retained.body.append(reinterpret_cast<const char*>(frame.data.data()), frame.data.size());
        }
    } else if (reply.body.size() > kRetainedBodyLimit) {
        complete = false;
    } else {
        retained.body = std::move(reply.body);
    }
    if (!complete) {
        GatewayReply lost = approval_error_reply(
            502, "corsanth_response_unavailable",
            "The detached response was interrupted or exceeded the 8 MiB recovery limit. The request will not "
            "execute again.",
            std::nullopt);
        // Discards the status and headers too, so a retry does not get the original status over a
        // cut body.
        retained = RetainedResponse();
        retained.status = lost.status;
        retained.headers = std::move(lost.headers);
        retained.body = std::move(lost.body);
    }
    co_return retained;
}

asio::awaitable<void> run_approval_task(std::shared_ptr<ApprovalTaskInput> in) {
    const std::shared_ptr<RecoveryEntry> entry = in->entry;
    auto stop = until_stopped(in);
    auto work = await_gateway_approval(*in);
    auto first = co_await (std::move(stop) || std::move(work));
    // Revocation wins, also when the final reply came at the same moment.
    if (first.index() == 0 || stopped(*in)) {
        cancel_entry(*entry);
        // Wakes a route that is still waiting; it then receives nothing instead of a reply.
        in->reply->close();
        co_return;
    }
    GatewayReply reply = std::move(std::get<1>(first));
    // Set before the choice between sending and retaining, so the answer carries the id on either
    // way.
    if (auto id = entry->approval_id())
        set_header(reply.headers, "x-corsanth-approval-id", std::move(*id));
    bool delivering = false;
    // When the pending reply has already gone out, or the route has left, the reply stays here
    // untouched and is retained below.
    if (!in->reply->used() && in->reply->send(reply)) {
        // Claimed at once, so that a retry finds the answer consumed; a reply that could not be
        // written to the caller is kept for the retry after all.
        entry->claim_for_delivery();
        auto stop_waiting = until_stopped(in);
        auto delivered = in->reply->delivery();
        auto outcome = co_await (std::move(stop_waiting) || std::move(delivered));
        if (outcome.index() == 0 || stopped(*in)) {
            cancel_entry(*entry);
            co_return;
        }
        std::optional<GatewayReply> unsent = std::move(std::get<1>(outcome));
        // The reply was written or lost on the way, so the claim stands and nothing is kept.
        if (!unsent)
            co_return;
        reply = std::move(*unsent);
        delivering = true;
    }

    auto stop_again = until_stopped(in);
    auto retain = retain_detached_response(std::move(reply));
    // Reading a streamed body can take as long as the upstream does, so revocation and abort must
    // be able to end it.
    auto kept = co_await (std::move(stop_again) || std::move(retain));
    if (kept.index() == 0 || stopped(*in)) {
        cancel_entry(*entry);
        co_return;
    }
    // A reply produced after a revocation or a lapse is dropped; the entry stays Awaiting.
    if (token_revoked_since(*in->gateway, in->epoch) ||
        base::unix_now_secs(gateway_clock(*in->gateway)) >= entry->expires_at()) {
        if (delivering)
            (void)entry->claim();  // the claim for the delivery stands
        co_return;
    }
    // A reply that came back undelivered belongs to an entry already claimed, which has to be
    // reopened; an unclaimed entry just retains its answer.
    if (delivering)
        (void)entry->reopen(std::move(std::get<1>(kept)));
    else
        entry->retain(std::move(std::get<1>(kept)));
}

void record_approval_details(const std::shared_ptr<RecoveryEntry>& entry, const std::shared_ptr<Gateway>& gateway,
                             const Json& result, const asio::any_io_executor& executor) {
    // An absent or invalid id leaves the entry's id as it was, but the expiry is still set.
    if (const auto id = base::json::text_member(result, "approval_id"); id && ct::records::is_approval_id(*id))
        entry->set_approval_id(std::string(*id));
    std::int64_t expires_at = 0;
    if (const auto given = integer_expiry(result))
        expires_at = *given;
    else
        expires_at = base::unix_now_secs(gateway_clock(*gateway)) + kRecoveryLifetimeSeconds;
    // Stored before the timer starts, because on waking the timer compares its own value with the
    // entry's.
    entry->set_expires_at(expires_at);
    start_expiry_timer(entry, gateway, expires_at, executor);
}

namespace {

// Holds only weak references: a removed entry is freed when its task and route let go.
asio::awaitable<void> expiry_timer(std::weak_ptr<RecoveryEntry> weak_entry, std::weak_ptr<RecoveryList> weak_list,
                                   std::shared_ptr<const protocols::ProtocolEnv> env, std::int64_t expires_at) {
    // The clock may belong to `env`, which this coroutine holds by value, so it stays valid after
    // the gateway is gone.
    const base::Clock& clock = clock_of(env);
    const std::int64_t left = expires_at - base::unix_now_secs(clock);
    // At least one second, also for an expiry already past: 600 s left gives 600000 ms, and -5 s
    // gives 1000 ms.
    const milliseconds pause{std::max<std::int64_t>(left, 1) * 1000};
    auto slept = sleeper_of(env).sleep(pause);
    co_await std::move(slept);
    // Locked only after the sleep, so the timer does not keep a removed entry alive meanwhile.
    auto entry = weak_entry.lock();
    if (!entry)
        co_return;
    const std::int64_t now_expiry = entry->expires_at();
    if (now_expiry == expires_at) {
        // Cancelled before removal, since a task or route may still hold the entry; the list's
        // mutex is taken only for the removal.
        cancel_entry(*entry);
        if (auto list = weak_list.lock()) {
            std::lock_guard lock(list->mutex);
            std::erase(list->entries, entry);
        }
        co_return;
    }
    // The expiry moved meanwhile: wait for the current one.
    const auto executor = co_await asio::this_coro::executor;
    // A new timer replaces this one, whose strong reference to the entry goes with its frame; the
    // new one sleeps on weak references again.
    asio::co_spawn(executor,
                   expiry_timer(std::move(weak_entry), std::move(weak_list), std::move(env), now_expiry),
                   asio::detached);
}

}  // namespace

void start_expiry_timer(const std::shared_ptr<RecoveryEntry>& entry, const std::shared_ptr<Gateway>& gateway,
                        std::int64_t expires_at, const asio::any_io_executor& executor) {
    // Only the recovery list and the environment are passed on, so a sleeping timer does not keep
    // the gateway itself alive.
    asio::co_spawn(runtime_executor(executor),
                   expiry_timer(entry, gateway->recovery(), gateway->settings().env, expires_at),
                   asio::detached);
}

}  // namespace ct::proxy
