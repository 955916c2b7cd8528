#include "ct-platform/presence_report.hpp"

#include <cstdlib>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/result.hpp"
#include "ct-base/time.hpp"
#include "ct-async/detached_call.hpp"
#include "ct-async/line_reader.hpp"
#include "ct-platform/os/presence_observation.hpp"
#include "ct-async/own_runtime.hpp"

namespace ct::platform {
namespace asio = boost::asio;
using base::Error;
using base::Status;

namespace {

constexpr std::size_t kPresenceReadChunk = 4096;

Error presence_unavailable() { return Error::other(std::string(kPresenceUnavailable)); }

}  // namespace

std::optional<bool> PresenceHelloCheck::operator()(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    if (!running_) {
        if (!check_)
            return std::nullopt;
        auto call = async::DetachedCall<bool>::start(check_);
        if (!call)
            return std::nullopt;
        running_.emplace(std::move(*call));
    }
    std::optional<bool> answer = running_->result_within(limit);
    if (answer)
        running_.reset();  // answered: the next call asks afresh
    return answer;
}

std::optional<bool> presence_hello_supported(std::function<bool()> check, std::chrono::milliseconds limit) {
    PresenceHelloCheck once(std::move(check));
    return once(limit);
}

PresenceSources agent_presence_sources(const SidBytes& user_sid, std::function<bool()> hello_check) {
    PresenceSources sources;
    // The launcher names the session it started the agent for; nothing else in the
    // environment is read.
    if (const char* session = std::getenv("XDG_SESSION_ID"); session && *session)
        sources.session_id = session;
    sources.expected_uid = base::uid_of_user_sid(user_sid);
    sources.hello_check = std::move(hello_check);
    return sources;
}

std::unique_ptr<PresenceTracker> create_presence_tracker(PresenceSources sources, std::int64_t now) {
    auto hello = std::make_shared<PresenceHelloCheck>(sources.hello_check);
    auto source = [sources = std::move(sources), hello]() -> PresenceSnapshot {
        if (!sources.expected_uid)
            return PresenceSnapshot{};  // no user to match: nothing is judged, away
        os::PresenceObservation observation =
            os::observe_presence(sources.session_id, *sources.expected_uid, sources.sysfs_root);
        observation.hello_supported = (*hello)();
        return os::presence_snapshot(observation);
    };
    return std::make_unique<PresenceTracker>(std::move(source), now);
}

asio::awaitable<Status> send_presence_update(const PresenceUpdate& update, const PipeConnector& connect,
                                             std::chrono::steady_clock::duration reply_limit) {
    CT_CO_ASSIGN_OR_RETURN(PipeConnection connection, co_await open_connection(connect));
    const std::string line = presence_update_line(update);
    if (const auto [ec, n] = co_await asio::async_write(connection, asio::buffer(line),
                                                        asio::as_tuple(asio::use_awaitable));
        ec)
        co_return stream_error(ec);

    const auto deadline = std::chrono::steady_clock::now() + reply_limit;
    async::LineReader reader(connection, kPresenceReplyLineLimit, kPresenceReadChunk);
    base::SecretBuffer reply;
    const async::LineReader::Line read = co_await reader.read_line(reply, deadline);
    switch (read) {
        case async::LineReader::Line::line:
            break;
        case async::LineReader::Line::timed_out:
            co_return timed_out_error(std::string(kPresenceTimedOut));
        case async::LineReader::Line::failed:
        case async::LineReader::Line::end:
            co_return stream_error(reader.error());
        case async::LineReader::Line::too_long:
            co_return presence_unavailable();
    }
    CT_CO_ASSIGN_OR_RETURN(const auto document, base::json::parse(reply.view()));
    const base::json::Json& value = document.root();
    const base::json::Json* ok = value.is_object() ? base::json::find_member(value, "ok") : nullptr;
    if (!ok || !ok->is_boolean() || !ok->get<bool>())
        co_return presence_unavailable();
    co_return Status{};
}

PresenceReportState presence_step(PresenceTracker& tracker, PresenceReportState state, const PipeConnector& connect) {
    const PresenceSender sender = [&connect](const PresenceUpdate& update) {
        return async::detail::run_on_own_runtime(send_presence_update(update, connect));
    };
    // A failure is neither logged nor shown: the state it leaves unchanged sends again.
    (void)report_presence(state, tracker, sender, base::unix_now_secs());
    return state;
}

}  // namespace ct::platform
