/*
 * Limits how many records are written per window of time and folds the surplus into one pending
 * summary. refused decides under the mutex, moves what is due into locals and calls the writers
 * after unlocking. A summary leaves through the next window's first refusal or through the timer;
 * whichever takes it empties the slot, so it is written once.
 */
#include "ct-platform/refusal_audit.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

namespace ct::platform {

namespace asio = boost::asio;
using base::json::Json;

struct RefusalAudit::Summary {
    Json record;
    std::uint64_t count = 0;
    Json last_target;
    Write write;
};

// Defined here because unique_ptr needs the complete Summary to delete it, and the header only
// declares that type.
RefusalAudit::~RefusalAudit() = default;

std::shared_ptr<RefusalAudit> RefusalAudit::create(std::string target_key, std::size_t per_second, Clock clock) {
    if (!clock)
        clock = [] { return std::chrono::steady_clock::now(); };
    // The private constructor rules out make_shared. A shared_ptr must own the object, or
    // shared_from_this in refused would throw.
    return std::shared_ptr<RefusalAudit>(new RefusalAudit(std::move(target_key), per_second, std::move(clock)));
}

RefusalAudit::RefusalAudit(std::string target_key, std::size_t per_second, Clock clock)
    : target_key_(std::move(target_key)), per_second_(per_second), clock_(std::move(clock)) {}

std::unique_ptr<RefusalAudit::Summary> RefusalAudit::take_summary_locked() {
    std::unique_ptr<Summary> summary = std::move(summary_);
    if (summary) {
        summary->record["count"] = summary->count;
        summary->record[base::json::text("last_" + target_key_)] = std::move(summary->last_target);
    }
    return summary;
}

void RefusalAudit::refused(const asio::any_io_executor& executor, Json record, Write write) {
    std::unique_ptr<Summary> ended;
    bool write_now = false;
    bool arm = false;
    std::chrono::steady_clock::time_point window_end;
    std::uint64_t window = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_();
        // Windows start at a refusal, not on a fixed beat: of refusals at 0.0, 0.9 and 1.0
        // seconds, the third opens a new window.
        if (window_ == 0 || now - window_start_ >= kWindow) {
            ended = take_summary_locked();
            ++window_;
            window_start_ = now;
            written_ = 0;
        }
        // With a limit of 10 and 13 refusals, ten are written, the eleventh creates the summary
        // and the last two raise its count to 3.
        if (written_ < per_second_) {
            ++written_;
            write_now = true;
        } else {
            const Json* target = base::json::find_member(record, target_key_);
            // Copied before `record` is moved below, since `target` points into it.
            Json last = target != nullptr ? *target : Json(nullptr);
            if (!summary_) {
                summary_ = std::make_unique<Summary>(Summary{std::move(record), 1, std::move(last), write});
                arm = true;
                window_end = window_start_ + kWindow;
                window = window_;
            } else {
                ++summary_->count;
                summary_->last_target = std::move(last);
                summary_->write = write;
            }
        }
    }
    // Written outside the lock, the summary of the second that ended first.
    if (ended)
        ended->write(std::move(ended->record));
    if (write_now)
        write(std::move(record));
    if (arm) {
        auto timer = std::make_shared<asio::steady_timer>(executor);
        timer->expires_after(window_end - clock_());
        // The handler owns the timer, whose destruction would cancel the wait, and keeps this
        // object alive until the flush.
        timer->async_wait([self = shared_from_this(), timer, window](const boost::system::error_code&) {
            self->flush_window(window);
        });
    }
}

void RefusalAudit::flush_window(std::uint64_t window) {
    std::unique_ptr<Summary> ended;
    {
        std::lock_guard lock(mutex_);
        // A differing number means a later refusal has already taken this window's summary; the
        // one pending now belongs to a newer window and must wait for its own timer.
        if (window_ == window)
            ended = take_summary_locked();
    }
    if (ended)
        ended->write(std::move(ended->record));
}

}  // namespace ct::platform
