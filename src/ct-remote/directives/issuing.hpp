// The owner's directives from this computer: built from an intent, confirmed by the owner at
// the level the recipient will demand, signed, entered in the issuer's ledger and queued for
// the one recipient, then awaited; or applied at once when the recipient is this device. The
// state lock is taken for each step and never held across the confirmation, the signing or
// the wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-base/sleeper.hpp"
#include "ct-records/directive.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

inline constexpr std::int64_t kDirectiveLifetimeSecs = 60;
// The latest `exp` a directive is signed with, ahead of now.
inline constexpr std::int64_t kDirectiveMaxAheadSecs = 600;
inline constexpr std::chrono::seconds kDirectiveResultWait{10};

// The monotonic clock the result wait measures its deadline on, and how it sleeps until then.
struct DirectiveWaitClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::shared_ptr<const ct::base::Sleeper> sleeper = std::make_shared<ct::base::TimerSleeper>();
};

// `remote.directive.issue` for an intent: exactly one recipient ("directive_requires_single_peer"
// before anything is asked), the minimum level from the recipient's last reported state
// (strong when none is known, or when this device cannot sign at quick), the owner's
// confirmation "issue_directive" of {directive without `sig`, minimum_level}, then
// issue_directive_and_wait at the minimum. The recipient's result, `ok` false included.
boost::asio::awaitable<ct::base::Result<ct::records::DirectiveResult>> prepare_directive(
    std::shared_ptr<RemoteRuntime> runtime, ct::records::DirectiveIntent intent, DirectiveWaitClock wait = {});

// Signs `directive` at `level` and issues it: "wrong_sender" unless it is this device's with
// `iss_kind` "device"; "directive_requires_single_peer" unless `aud` reaches exactly one
// trusted device that executes; "expired" for an `exp` before now or more than 600 s ahead;
// "key_unavailable" without a signer of the level; "directive_result_timeout" when another
// device does not answer within 10 s (the ledger then learns of a late answer).
boost::asio::awaitable<ct::base::Result<ct::records::DirectiveResult>> issue_directive_and_wait(
    std::shared_ptr<RemoteRuntime> runtime, ct::records::Directive directive, ct::records::ApprovalLevel level,
    DirectiveWaitClock wait = {});

}  // namespace ct::remote
