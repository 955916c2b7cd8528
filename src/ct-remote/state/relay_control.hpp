// The helper's road to the relay: every relay exchange is a job that waits here until the
// relay client collects it, runs it and hands its result back. One queue serves the whole
// process and outlives any remote runtime, so a runtime replaced after an identity change
// leaves the jobs in flight alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/clock.hpp"
#include "ct-base/result.hpp"
#include "ct-base/sleeper.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/relay_job.hpp"

namespace ct::remote {

inline constexpr std::size_t kRelayJobLimit = 8;
inline constexpr std::size_t kRelayJobTextLimit = 1047552;  // 1 MiB less 1024
inline constexpr std::chrono::milliseconds kRelayJobLifetime{45000};
inline constexpr std::chrono::milliseconds kRelayPollLimit{30000};

// The device identity key as an authentication job needs it: its public JWK and signatures
// over a relay's challenge. Codes are the key's own.
class RelayIdentitySigner {
  public:
    virtual ~RelayIdentitySigner() = default;
    virtual ct::base::Result<ct::records::PublicJwk> public_key() const = 0;
    virtual ct::base::Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const = 0;
};

// A device key as that signer (ES256).
class DeviceKeyRelaySigner final : public RelayIdentitySigner {
  public:
    explicit DeviceKeyRelaySigner(std::shared_ptr<const ct::platform::DeviceKey> key) : key_(std::move(key)) {}
    ct::base::Result<ct::records::PublicJwk> public_key() const override;
    ct::base::Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const override;

  private:
    std::shared_ptr<const ct::platform::DeviceKey> key_;
};

class RelayJobCompletion;  // the one-shot channel a submitter waits on

struct RelayControlEntry {
    ct::records::RelayControlJob job;
    // The challenge text signed for this job and the signature answered for it.
    std::optional<std::pair<std::string, std::string>> signed_challenge;
    std::int64_t deadline_ms = 0;  // on the queue's clock
    std::shared_ptr<RelayJobCompletion> completion;
    std::shared_ptr<const RelayIdentitySigner> signer;  // an authentication job's only
    bool delivered = false;
};

class RelayJobWake;  // a waiting poll's wake-up

class RelayControlQueue {
  public:
    // `clock` is monotonic in production; waits go through `sleeper`.
    RelayControlQueue(std::shared_ptr<const ct::base::Clock> clock, std::shared_ptr<const ct::base::Sleeper> sleeper);
    RelayControlQueue(const RelayControlQueue&) = delete;
    RelayControlQueue& operator=(const RelayControlQueue&) = delete;

    // Queues one job and waits at most 45 s for its result: a result of any kind but
    // `failure`, the failure's own code, or the queue's codes ("forbidden",
    // "identity_key_mismatch", "state_unavailable", "relay_busy", "invalid_json",
    // "payload_too_large", "relay_unavailable", the signer's and the id's codes).
    boost::asio::awaitable<ct::base::Result<ct::records::RelayControlResult>> submit(
        std::string relay_url, std::optional<std::string> device_id, ct::records::RelayControlCommand command,
        std::shared_ptr<const RelayIdentitySigner> signer = nullptr);

    // The oldest job not yet handed out, waiting up to `max_wait` (at most 30 s) for one;
    // none when none came. The queue is looked at at least once.
    boost::asio::awaitable<ct::base::Result<std::optional<ct::records::RelayControlJob>>> poll(
        std::chrono::milliseconds max_wait);

    // The identity signature over a handed-out authentication job's 32-byte challenge, made
    // once per job: the same text again answers the same signature. Blocking (the signer
    // runs under the queue lock).
    ct::base::Result<std::string> answer_identity_challenge(std::string_view id, std::string_view payload_b64);

    // Hands a handed-out job's result to its submitter when it fits the job's command; a
    // refused result leaves the job as it was.
    ct::base::Status complete(std::string_view id, ct::records::RelayControlResult result);

    // Jobs queued or handed out, after a purge.
    ct::base::Result<std::size_t> jobs_held();

#if CT_TEST_HOOKS
    // A holder of the lock that leaves by an exception.
    void poison_for_tests();
    // The ids of the jobs not handed out yet, oldest first.
    std::vector<std::string> waiting_ids_for_tests();
#endif

  private:
    class Guard;
    ct::base::Result<Guard> lock();
    void purge();
    std::int64_t now_ms() const { return clock_->now_unix_millis(); }
    ct::base::Result<std::optional<ct::records::RelayControlJob>> take_oldest();
    void wake_polls();
    void remove_wake(const std::shared_ptr<RelayJobWake>& wake);

    std::shared_ptr<const ct::base::Clock> clock_;
    std::shared_ptr<const ct::base::Sleeper> sleeper_;

    std::mutex mutex_;
    bool poisoned_ = false;
    std::deque<std::string> waiting_ids_;
    std::map<std::string, RelayControlEntry, std::less<>> jobs_;

    std::mutex wakes_mutex_;
    std::vector<std::shared_ptr<RelayJobWake>> wakes_;
};

// Monotonic milliseconds: the clock of deadlines that the wall clock's steps must not move.
std::shared_ptr<const ct::base::Clock> steady_millis_clock();

// The process's queue, made on first use with a monotonic clock and real timers.
RelayControlQueue& relay_control_queue();

#if CT_TEST_HOOKS
// Replaces the process's queue (tests drive its clock); none restores a fresh real one.
void replace_relay_control_queue_for_tests(std::unique_ptr<RelayControlQueue> queue);
#endif

// submit on the process's queue.
boost::asio::awaitable<ct::base::Result<ct::records::RelayControlResult>> submit_relay_control(
    std::string relay_url, std::optional<std::string> device_id, ct::records::RelayControlCommand command,
    std::shared_ptr<const RelayIdentitySigner> signer = nullptr);

}  // namespace ct::remote
