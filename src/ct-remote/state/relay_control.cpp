#include "ct-remote/state/relay_control.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/base64url.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-remote/state/device_key_signer.hpp"
#include "ct-remote/remote_ids.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using ct::base::coded_error;
using ct::base::Result;
using ct::base::Status;
using ct::records::RelayControlCommand;
using ct::records::RelayControlJob;
using ct::records::RelayControlKind;
using ct::records::RelayControlOp;
using ct::records::RelayControlResult;

// The one result of a job, handed from the relay client's request to the submitter. It holds
// no I/O object, so the process queue may outlive every context; the submitter's own wake
// channel lives in its coroutine and is reached only while it waits.
class RelayJobCompletion {
  public:
    // False when the submitter no longer waits or a result was sent already.
    bool send(RelayControlResult result) {
        std::lock_guard lock(mutex_);
        if (closed_)
            return false;
        closed_ = true;
        result_ = std::move(result);
        if (waker_)
            waker_();
        return true;
    }
    // Ends the channel without a result.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (waker_)
            waker_();
        waker_ = nullptr;
    }
    bool is_open() const {
        std::lock_guard lock(mutex_);
        return !closed_;
    }
    // Called (under the channel's lock) when a result comes or the channel closes; at once
    // when that happened already.
    void set_waker(std::function<void()> waker) {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
        if (closed_)
            waker_();
    }
    std::optional<RelayControlResult> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(result_, std::nullopt);
    }

  private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::optional<RelayControlResult> result_;
    std::function<void()> waker_;
};

// A waiter's wake-up, with the strand its waits run on: `||` cancels the losing wait from the
// winner's completion, and on an executor of several threads without a strand the timer's and
// the channel's completions could run at once, the loser cancelled after its frame was freed.
class RelayJobWake {
  public:
    explicit RelayJobWake(const asio::any_io_executor& executor)
        : strand(asio::make_strand(executor)), channel(strand, 1) {}
    asio::any_io_executor strand;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

namespace {

asio::awaitable<bool> race_on_strand(const std::shared_ptr<RelayJobWake>& wake, const ct::base::Sleeper& sleeper,
                                     std::chrono::milliseconds limit) {
    const std::shared_ptr<RelayJobWake> held = wake;
    auto raced = co_await (held->channel.async_receive(ct::async::use_tuple) || sleeper.sleep(limit));
    co_return raced.index() == 0;
}

// True when `wake` came before `limit` passed.
asio::awaitable<bool> woken_within(const std::shared_ptr<RelayJobWake>& wake, const ct::base::Sleeper& sleeper,
                                   std::chrono::milliseconds limit) {
    auto race = race_on_strand(wake, sleeper, limit);
    co_return co_await asio::co_spawn(wake->strand, std::move(race), asio::use_awaitable);
}

}  // namespace

// The held queue lock. A holder that leaves by an exception poisons the queue for good.
class RelayControlQueue::Guard {
  public:
    Guard(RelayControlQueue& queue, std::unique_lock<std::mutex> lock)
        : queue_(&queue), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
        if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_)
            queue_->poisoned_ = true;
    }

  private:
    RelayControlQueue* queue_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
};

namespace {

const ct::records::DeviceRecord& authenticated_device(const RelayControlJob& job) {
    return std::get<ct::records::DeviceRecord>(job.command.params);
}

bool secret_text_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           ct::base::crypto::constant_time_equal(
               std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
               std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// Whether a result answers the command it completes.
bool result_fits(const RelayControlCommand& command, const RelayControlResult& result) {
    using ct::records::OkResponse;
    const RelayControlOp op = command.op();
    switch (result.kind()) {
        case RelayControlKind::failure: return true;
        case RelayControlKind::authenticated: return op == RelayControlOp::authenticate;
        case RelayControlKind::registered: return op == RelayControlOp::register_device;
        case RelayControlKind::pair_started: return op == RelayControlOp::pair_start;
        case RelayControlKind::pair_completed: return op == RelayControlOp::pair_complete;
        case RelayControlKind::challenge: return op == RelayControlOp::challenge;
        case RelayControlKind::pending: return op == RelayControlOp::pending;
        case RelayControlKind::recovered: {
            if (op != RelayControlOp::recover_account)
                return false;
            const auto& asked = std::get<ct::records::RecoverAccountRequest>(command.params);
            const auto& got = std::get<ct::records::RecoverAccountResponse>(result.value);
            return got.ok && got.account_id == asked.account_id && got.device_id == asked.device.device_id &&
                   secret_text_equal(got.recovery_code.view(), asked.new_recovery_code.view());
        }
        case RelayControlKind::accepted:
            return op == RelayControlOp::messages &&
                   std::get<ct::records::AcceptedResponse>(result.value).accepted ==
                       std::get<ct::records::SendMessagesRequest>(command.params).envelopes.size();
        case RelayControlKind::ok:
            return (op == RelayControlOp::pair_finish || op == RelayControlOp::ack ||
                    op == RelayControlOp::delete_device) &&
                   std::get<OkResponse>(result.value).ok;
    }
    return false;
}

// The queue's clock in production: monotonic milliseconds.
class SteadyMillis final : public ct::base::Clock {
  public:
    std::int64_t now_unix_millis() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

std::unique_ptr<RelayControlQueue> make_process_queue() {
    return std::make_unique<RelayControlQueue>(steady_millis_clock(), std::make_shared<ct::base::TimerSleeper>());
}

std::mutex process_queue_mutex;
std::unique_ptr<RelayControlQueue> process_queue;

}  // namespace

Result<ct::records::PublicJwk> DeviceKeyRelaySigner::public_key() const { return device_key_public_jwk(*key_); }

Result<std::vector<std::uint8_t>> DeviceKeyRelaySigner::sign(std::span<const std::uint8_t> message) const {
    return key_->sign(ct::platform::SignatureAlgorithm::of(ct::platform::SignatureAlgorithm::es256), message);
}

RelayControlQueue::RelayControlQueue(std::shared_ptr<const ct::base::Clock> clock,
                                     std::shared_ptr<const ct::base::Sleeper> sleeper)
    : clock_(std::move(clock)), sleeper_(std::move(sleeper)) {}

Result<RelayControlQueue::Guard> RelayControlQueue::lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_)
        return coded_error("state_unavailable");
    Guard guard(*this, std::move(lock));
    purge();
    return guard;
}

void RelayControlQueue::purge() {
    const std::int64_t now = now_ms();
    std::erase_if(jobs_, [now](const auto& item) {
        const RelayControlEntry& entry = item.second;
        return !entry.completion->is_open() || entry.deadline_ms <= now;
    });
    std::erase_if(waiting_ids_, [this](const std::string& id) { return !jobs_.contains(id); });
}

Result<std::size_t> RelayControlQueue::jobs_held() {
    CT_ASSIGN_OR_RETURN(Guard guard, lock());
    return jobs_.size();
}

#if CT_TEST_HOOKS
void RelayControlQueue::poison_for_tests() {
    try {
        auto guard = lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

std::vector<std::string> RelayControlQueue::waiting_ids_for_tests() {
    std::lock_guard lock(mutex_);
    return {waiting_ids_.begin(), waiting_ids_.end()};
}
#endif

void RelayControlQueue::wake_polls() {
    std::lock_guard lock(wakes_mutex_);
    for (const auto& wake : wakes_)
        (void)wake->channel.try_send(boost::system::error_code{});
}

void RelayControlQueue::remove_wake(const std::shared_ptr<RelayJobWake>& wake) {
    std::lock_guard lock(wakes_mutex_);
    std::erase(wakes_, wake);
}

asio::awaitable<Result<RelayControlResult>> RelayControlQueue::submit(std::string relay_url,
                                                                       std::optional<std::string> device_id,
                                                                       RelayControlCommand command,
                                                                       std::shared_ptr<const RelayIdentitySigner> signer) {
    const bool authenticates = command.op() == RelayControlOp::authenticate;
    if (authenticates != static_cast<bool>(signer))
        co_return coded_error("forbidden");
    if (authenticates) {
        // The key may live in a TPM: read it off the I/O thread.
        auto key = co_await ct::async::run_blocking([&] { return signer->public_key(); });
        if (!key)
            co_return coded_error("relay_unavailable");
        if (!*key)
            co_return key->error();
        if (!ct::records::public_jwk_equal(**key, std::get<ct::records::DeviceRecord>(command.params).dk_pub))
            co_return coded_error("identity_key_mismatch");
    }
    auto id = random_token();
    if (!id)
        co_return id.error();

    auto completion = std::make_shared<RelayJobCompletion>();
    auto arrived = std::make_shared<RelayJobWake>(co_await asio::this_coro::executor);
    completion->set_waker([arrived] { (void)arrived->channel.try_send(boost::system::error_code{}); });
    // However this submitter ends (its coroutine destroyed included), the job's channel
    // closes, so the next purge frees the slot, and its waker lets go of this coroutine's
    // channel.
    struct CloseOnExit {
        std::shared_ptr<RelayJobCompletion> completion;
        ~CloseOnExit() { completion->close(); }
    } close_on_exit{completion};

    std::int64_t deadline = 0;
    auto queued = co_await ct::async::run_blocking([&]() -> Status {
        {
            CT_ASSIGN_OR_RETURN(Guard guard, lock());
            if (jobs_.size() >= kRelayJobLimit)
                return coded_error("relay_busy");
            RelayControlJob job{*id, std::move(relay_url), std::move(device_id), std::move(command)};
            ct::records::CompactWriter measured;
            ct::records::Codec<RelayControlJob>::write(job, measured);
            if (measured.canonical_unfit())
                return coded_error("invalid_json");
            if (measured.text().size() > kRelayJobTextLimit)
                return coded_error("payload_too_large");
            deadline = now_ms() + kRelayJobLifetime.count();
            jobs_.emplace(*id, RelayControlEntry{std::move(job), std::nullopt, deadline, completion, signer, false});
            waiting_ids_.push_back(*id);
        }
        wake_polls();
        return {};
    });
    if (!queued)
        co_return coded_error("relay_unavailable");
    if (!*queued)
        co_return queued->error();

    const auto remaining = std::chrono::milliseconds(std::max<std::int64_t>(deadline - now_ms(), 0));
    const bool waited = co_await woken_within(arrived, *sleeper_, remaining);

    auto removed = co_await ct::async::run_blocking(
        [&]() -> Status {
            CT_ASSIGN_OR_RETURN(Guard guard, lock());
            jobs_.erase(*id);
            return {};
        },
        ct::async::LaneWork::read, true);
    if (removed && !*removed)
        co_return removed->error();
    // Whichever came first: a result sent before the wait ended counts, one after does not
    // (the channel is closed by then).
    completion->close();
    (void)waited;
    std::optional<RelayControlResult> result = completion->take();
    if (!result)
        co_return coded_error("relay_unavailable");
    if (result->kind() == RelayControlKind::failure)
        co_return coded_error(enum_text(std::get<ct::records::RelayControlError>(result->value)));
    co_return std::move(*result);
}

Result<std::optional<RelayControlJob>> RelayControlQueue::take_oldest() {
    CT_ASSIGN_OR_RETURN(Guard guard, lock());
    while (!waiting_ids_.empty()) {
        const std::string id = std::move(waiting_ids_.front());
        waiting_ids_.pop_front();
        auto it = jobs_.find(id);
        if (it == jobs_.end())
            continue;
        it->second.delivered = true;
        return std::optional<RelayControlJob>(it->second.job);
    }
    return std::optional<RelayControlJob>();
}

asio::awaitable<Result<std::optional<RelayControlJob>>> RelayControlQueue::poll(std::chrono::milliseconds max_wait) {
    const auto wait = std::clamp(max_wait, std::chrono::milliseconds(0), kRelayPollLimit);
    const std::int64_t deadline = now_ms() + wait.count();
    // Registered before the first look, so a job queued between a look and the wait that
    // follows it still wakes this poll.
    auto wake = std::make_shared<RelayJobWake>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(wakes_mutex_);
        wakes_.push_back(wake);
    }
    struct Forget {
        RelayControlQueue& queue;
        std::shared_ptr<RelayJobWake> wake;
        ~Forget() { queue.remove_wake(wake); }
    } forget{*this, wake};
    for (;;) {
        auto taken = co_await ct::async::run_blocking([&] { return take_oldest(); });
        if (!taken)
            co_return coded_error("relay_unavailable");
        if (!*taken || (*taken)->has_value())
            co_return std::move(*taken);
        const std::int64_t remaining = deadline - now_ms();
        if (remaining <= 0)
            co_return std::optional<RelayControlJob>();
        const bool woke = co_await woken_within(wake, *sleeper_, std::chrono::milliseconds(remaining));
        if (!woke)
            co_return std::optional<RelayControlJob>();
    }
}

Result<std::string> RelayControlQueue::answer_identity_challenge(std::string_view id, std::string_view payload_b64) {
    const auto challenge = ct::base::base64url_decode(payload_b64);
    if (!challenge)
        return coded_error("invalid_encoding");
    if (challenge->size() != 32)
        return coded_error("invalid_identity_challenge");
    CT_ASSIGN_OR_RETURN(Guard guard, lock());
    auto it = jobs_.find(id);
    if (it == jobs_.end())
        return coded_error("unknown_control_request");
    RelayControlEntry& entry = it->second;
    if (!entry.delivered || entry.job.command.op() != RelayControlOp::authenticate)
        return coded_error("forbidden");
    if (entry.signed_challenge) {
        if (entry.signed_challenge->first == payload_b64)
            return entry.signed_challenge->second;
        return coded_error("identity_challenge_changed");
    }
    if (!entry.signer)
        return coded_error("forbidden");
    CT_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> signature, entry.signer->sign(*challenge));
    CT_TRY(ct::records::verify_device_signature(authenticated_device(entry.job), *challenge, signature));
    std::string sig_b64 = ct::base::base64url_encode(signature);
    entry.signed_challenge.emplace(std::string(payload_b64), sig_b64);
    return sig_b64;
}

Status RelayControlQueue::complete(std::string_view id, RelayControlResult result) {
    CT_ASSIGN_OR_RETURN(Guard guard, lock());
    auto it = jobs_.find(id);
    if (it == jobs_.end())
        return coded_error("unknown_control_request");
    if (!it->second.delivered || !result_fits(it->second.job.command, result))
        return coded_error("invalid_control_result");
    const std::shared_ptr<RelayJobCompletion> completion = std::move(it->second.completion);
    jobs_.erase(it);
    if (!completion->send(std::move(result)))
        return coded_error("unknown_control_request");
    return {};
}

std::shared_ptr<const ct::base::Clock> steady_millis_clock() {
    static const auto clock = std::make_shared<const SteadyMillis>();
    return clock;
}

RelayControlQueue& relay_control_queue() {
    std::lock_guard lock(process_queue_mutex);
    if (!process_queue)
        process_queue = make_process_queue();
    return *process_queue;
}

#if CT_TEST_HOOKS
void replace_relay_control_queue_for_tests(std::unique_ptr<RelayControlQueue> queue) {
    std::lock_guard lock(process_queue_mutex);
    process_queue = queue ? std::move(queue) : make_process_queue();
}
#endif

asio::awaitable<Result<RelayControlResult>> submit_relay_control(std::string relay_url,
                                                                 std::optional<std::string> device_id,
                                                                 RelayControlCommand command,
                                                                 std::shared_ptr<const RelayIdentitySigner> signer) {
    co_return co_await relay_control_queue().submit(std::move(relay_url), std::move(device_id), std::move(command),
                                                    std::move(signer));
}

}  // namespace ct::remote
