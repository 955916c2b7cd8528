// The audit of refusals that anybody may cause without holding anything (a wrong gateway
// token, a remote line from an untrusted caller): the first few of each second are written as
// they come, the rest of that second as one summary record when the second ends, so that a
// flood of refusals cannot push the owner's earlier records out of the rotated log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "ct-base/json.hpp"

namespace ct::platform {

class RefusalAudit : public std::enable_shared_from_this<RefusalAudit> {
  public:
    using Write = std::function<void(base::json::Json record)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t kPerSecond = 10;
    static constexpr std::chrono::seconds kWindow{1};

    // `target_key`: the member of a record that tells refusals apart (the summary keeps the
    // first one's and adds the last one's as "last_" and the key). No clock: the steady clock.
    static std::shared_ptr<RefusalAudit> create(std::string target_key, std::size_t per_second = kPerSecond,
                                                Clock clock = {});

    // Writes `record` through `write` at once while this second has room; otherwise counts it
    // into the second's summary, which a timer on `executor` writes (through the `write` of
    // its last refusal) when the second ends, or the next refusal after it, whichever is first.
    // The summary is the first counted record with `count` (how many) and the last target.
    void refused(const boost::asio::any_io_executor& executor, base::json::Json record, Write write);

    ~RefusalAudit();
    RefusalAudit(const RefusalAudit&) = delete;
    RefusalAudit& operator=(const RefusalAudit&) = delete;

  private:
    struct Summary;  // the first counted record, how many, the last target, the last writer

    RefusalAudit(std::string target_key, std::size_t per_second, Clock clock);
    // The pending summary, taken out with `count` and the last target set on its record.
    std::unique_ptr<Summary> take_summary_locked();
    void flush_window(std::uint64_t window);

    const std::string target_key_;
    const std::size_t per_second_;
    const Clock clock_;
    std::mutex mutex_;
    std::uint64_t window_ = 0;  // counts the seconds that had refusals
    std::chrono::steady_clock::time_point window_start_{};
    std::size_t written_ = 0;  // refusals written as they came in this second
    std::unique_ptr<Summary> summary_;
};

}  // namespace ct::platform
