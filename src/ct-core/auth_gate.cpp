/*
 * Keeps the unlock gate in two entries of the data folder: a lock folder held through AuthLock,
 * and a file with the time of the last failure. The two are independent here: acquire_auth_lock
 * does not look at the failure file, so a caller has to ask compute_auth_retry_wait as well. The
 * outcome of an attempt is stored with record_auth_failure or clear_auth_failure, and the two text
 * functions word the refusals.
 */
#include "ct-core/auth_gate.hpp"

#include <charconv>
#include <utility>

#include "ct-ipc/owner_answers.hpp"
#include "ct-base/os/files.hpp"
#include "ct-base/utf.hpp"
#include "ct-base/whole_number.hpp"
#include "ct-i18n/language.hpp"

namespace ct::core {

namespace {

using namespace std::chrono;
using ct::i18n::pick_text;

// Whole seconds of age: 129.9 s is still held, 130 s is stale; a future date is never stale.
bool is_stale(ct::base::SystemTime written) {
    const auto now = system_clock::now();
    if (written > now)
        return false;
    return duration_cast<seconds>(now - written) >= kAuthLockStaleAge;
}

// `exists` tells the two empty results apart: a lock already there may be stale and worth
// replacing, while any other failure means busy at once.
std::optional<AuthLock> create_lock(const std::filesystem::path& data_dir, const std::filesystem::path& lock,
                                    bool& exists) {
    exists = false;
    auto created = os::create_gate_dir(lock);
    if (!created.ok())
        return std::nullopt;
    if (!*created) {
        exists = true;
        return std::nullopt;
    }
    return AuthLock(data_dir, lock, std::move(**created));
}

}  // namespace

AuthLock::AuthLock(std::filesystem::path dir, std::filesystem::path lock, os::GateDir held)
    : dir_(std::move(dir)), lock_(std::move(lock)), held_dir_(std::move(held)), held_(true) {}

// The source gives up held_, so its destructor leaves the folder alone and just one object removes
// it.
AuthLock::AuthLock(AuthLock&& other) noexcept
    : dir_(std::move(other.dir_)),
      lock_(std::move(other.lock_)),
      held_dir_(std::move(other.held_dir_)),
      held_(std::exchange(other.held_, false)) {}

AuthLock& AuthLock::operator=(AuthLock&& other) noexcept {
    if (this != &other) {
        // A lock already held by this object goes first; once its paths are overwritten, its
        // folder would stay behind until it is stale.
        release();
        dir_ = std::move(other.dir_);
        lock_ = std::move(other.lock_);
        held_dir_ = std::move(other.held_dir_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

AuthLock::~AuthLock() { release(); }

void AuthLock::release() noexcept {
    // Makes release idempotent: after an explicit call, the destructor finds held_ false and does
    // nothing.
    if (!std::exchange(held_, false))
        return;
    try {
        os::release_gate_dir(dir_, lock_, held_dir_);
        // The descriptor is given up only after release_gate_dir has used it.
        held_dir_.fd.reset();
    } catch (...) {
        // Out of memory while building a path: the lock is taken over once it is stale.
    }
}

std::optional<AuthLock> acquire_auth_lock(const std::filesystem::path& data_dir) {
    const auto lock = data_dir / kAuthLockName;
    bool exists = false;
    if (auto held = create_lock(data_dir, lock, exists); held || !exists)
        return held;
    auto written = os::read_entry_write_time(lock);
    if (!written.ok() || !is_stale(*written))
        return std::nullopt;
    // Its result is not looked at, because the second create_lock decides. If the old folder is
    // still there or another process has already made a new one, that call returns nothing and the
    // caller sees busy; there is no further round.
    os::remove_stale_entry(data_dir, lock, is_stale);
    return create_lock(data_dir, lock, exists);
}

std::optional<std::uint64_t> parse_auth_failure_time(std::string_view text) {
    text = ct::base::trim_white_space(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    return ct::base::read_whole_number(text);
}

std::chrono::nanoseconds compute_auth_retry_wait(const std::filesystem::path& data_dir, ct::base::SystemTime now) {
    // Far more than any time stamp with white space around it; a longer file is no time.
    constexpr std::size_t kReadLimit = 1024;
    const auto path = data_dir / kAuthFailureName;
    auto fd = ct::base::os::open_for_reading(path);
    if (!fd.ok())
        return nanoseconds::zero();
    // Asks for one byte more than allowed, so that a file of exactly 1024 bytes can be told from a
    // longer one.
    auto content = ct::base::os::read_at_most(fd->get(), kReadLimit + 1, path);
    if (!content.ok() || content->size() > kReadLimit)
        return nanoseconds::zero();
    const auto failed_ms = parse_auth_failure_time(content->view());
    const auto now_ns = duration_cast<nanoseconds>(now.time_since_epoch());
    // Refusing beyond now would keep refusing (a refusal writes no new time) until the clock
    // caught up again; such a time also covers values too large for the clock.
    if (!failed_ms || now_ns.count() < 0 ||
        *failed_ms > static_cast<std::uint64_t>(duration_cast<milliseconds>(now_ns).count()))
        return nanoseconds::zero();
    // The test above bounds failed_ms by the current time, so the cast and the sum cannot
    // overflow. A failure at 1000000 ms seen at 1012500 ms has its deadline at 1030000 ms and
    // leaves 17.5 s.
    const auto deadline = milliseconds(static_cast<std::int64_t>(*failed_ms)) + kAuthRefusalWindow;
    return deadline > now_ns ? deadline - now_ns : nanoseconds::zero();
}

void record_auth_failure(const std::filesystem::path& data_dir) {
    // A clock before the epoch is stored as 0, because parse_auth_failure_time accepts no minus
    // sign.
    const auto now = ct::base::now_unix_millis();
    (void)os::write_file_truncating(data_dir / kAuthFailureName, std::to_string(now < 0 ? 0 : now));
}

void clear_auth_failure(const std::filesystem::path& data_dir) {
    (void)ct::base::os::remove_file(data_dir / kAuthFailureName);
}

std::string auth_busy_text() {
    return pick_text("已有另一个解锁请求正在等待认证，请稍后再试",
                     "Another unlock request is already waiting for authentication; please try again later");
}

std::string auth_retry_text(std::chrono::nanoseconds wait) {
    const auto ms = duration_cast<milliseconds>(wait).count();
    // Adding 999 before the division rounds up: 17500 ms gives 18 and 17000 ms stays 17.
    const auto seconds_left = static_cast<std::uint64_t>((ms + 999) / 1000);
    return pick_text(ipc::auth_retry_refusal(seconds_left, true), ipc::auth_retry_refusal(seconds_left, false));
}

}  // namespace ct::core
