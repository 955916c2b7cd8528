/*
 * Sends requests to the helper one at a time and reads back one JSON line for each, hiding
 * asynchronous I/O behind blocking calls. HelperLink::call opens the connection on first use, then
 * writes the request and reads the reply as separate tasks, which run_task drives to their end on
 * a private io_context. The io_context, the pipe, bytes not yet consumed and the request id live
 * together in State, and the link counts as connected once that object is in place. Timeouts,
 * stream errors and refused replies come back as Result errors, while an exception thrown inside a
 * task is rethrown to the caller.
 */
#include "ct-hook/helper_link.hpp"

#include <unistd.h>

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/paths.hpp"
#include "ct-base/utf.hpp"
#include "ct-platform/identity.hpp"
#include "ct-platform/os/proc.hpp"
#include "ct-async/own_runtime.hpp"

namespace ct::hook {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::Error;
using ct::base::Result;
using ct::base::json::Json;
using ct::base::json::String;
using ct::platform::PipeConnection;
using Duration = std::chrono::steady_clock::duration;

struct HelperLink::State {
    asio::io_context runtime{1};
    // Declared after `runtime` and so destroyed before it, which keeps the io_context alive for as
    // long as the pipe that was opened on it.
    std::optional<PipeConnection> pipe;
    String buffered;  // bytes read past the last reply line
    std::uint64_t id = 0;
};

namespace {

using ct::async::use_tuple;

// Runs one task to its end on the link's runtime, on the calling thread.
template <typename T>
T run_task(asio::io_context& runtime, asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(runtime, async::detail::store_result(std::move(task), out),
                   [&failure](std::exception_ptr e) { failure = e; });
    // A run() that has run out of work leaves the io_context stopped, and the next run() would
    // return at once without doing anything. The restart lets one runtime serve the connect, the
    // writes and the reads in turn.
    runtime.restart();
    runtime.run();
    // Checked before `out` is read: a task that threw has stored no value, and dereferencing the
    // empty optional would be undefined.
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

asio::awaitable<Result<PipeConnection>> connect_within(const HelperLinkSettings& settings) {
    if (!settings.connect) {
        const auto socket = ct::base::paths::helper_socket();
        co_return co_await ct::platform::connect_helper_pipe(socket, settings.connect_limit);
    }
    asio::steady_timer deadline(co_await asio::this_coro::executor, settings.connect_limit);
    auto connecting = settings.connect();
    auto waiting = deadline.async_wait(use_tuple);
    // The `||` cancels the slower side and waits for it to finish before yielding, so neither
    // operation outlives this coroutine's locals. Index 0 holds the connector's own outcome,
    // success or error; index 1 means the limit ran out.
    auto race = std::move(connecting) || std::move(waiting);
    auto first = co_await std::move(race);
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    co_return ct::platform::timed_out_error(std::string(ct::platform::kPipeBusy));
}

// The whole line under one limit: a request line is a few hundred bytes.
asio::awaitable<Result<bool>> write_line(PipeConnection& pipe, const String& line, const Duration& limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The buffer only points into `line`. That text stays alive in the caller's frame, because
    // run_task does not return before this task has ended.
    auto writing = asio::async_write(pipe, asio::buffer(line.data(), line.size()), use_tuple);
    auto waiting = timer.async_wait(use_tuple);
    auto race = std::move(writing) || std::move(waiting);
    auto first = co_await std::move(race);
    if (first.index() == 1)
        co_return ct::platform::timed_out_error(std::string(kHelperWriteTimedOut));
    const auto [ec, n] = std::get<0>(first);
    if (ec)
        co_return ct::platform::stream_error(ec);
    co_return true;
}

// One reply line, LF included, of at most 65,536 bytes; each refill waits at most `limit`,
// so a reply that arrives slowly but steadily is still read.
asio::awaitable<Result<String>> read_line(PipeConnection& pipe, String& buffered, const Duration& limit) {
    String chunk(kHelperReadChunk, '\0');
    for (;;) {
        // The search comes before the read because an earlier read may already have brought in
        // more than one line. If two lines arrive in one chunk, the first is returned and the
        // second waits in `buffered` for the next call.
        const std::size_t lf = buffered.find('\n');
        // An LF at index 65,535 ends a line of exactly 65,536 bytes and is accepted. At index
        // 65,536 the line is one byte too long, and the size check below refuses it.
        if (lf != String::npos && lf < kHelperReplyLimit) {
            String line = buffered.substr(0, lf + 1);
            buffered.erase(0, lf + 1);
            co_return line;
        }
        if (buffered.size() >= kHelperReplyLimit)
            co_return Error::invalid(std::string(kIncompleteHelperResponse));
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto reading = pipe.async_read_some(asio::buffer(chunk.data(), chunk.size()), use_tuple);
        auto waiting = timer.async_wait(use_tuple);
        auto race = std::move(reading) || std::move(waiting);
        auto first = co_await std::move(race);
        if (first.index() == 1)
            co_return ct::platform::timed_out_error(std::string(kHelperReadTimedOut));
        const auto [ec, n] = std::get<0>(first);
        // The stream's end is an error even when part of a line is buffered: without its LF a
        // reply does not count as complete.
        if (ec == asio::error::eof)
            co_return Error::invalid(std::string(kIncompleteHelperResponse));
        if (ec)
            co_return ct::platform::stream_error(ec);
        buffered.append(chunk.data(), n);
    }
}

// The reply checks, in this order: UTF-8, the JSON value, `id`, `ok`, `result`.
Result<Json> read_reply(const String& line, std::uint64_t id) {
    const std::string_view text(line.data(), line.size());
    if (!ct::base::is_valid_utf8(text))
        return Error::invalid("helper response is not valid UTF-8");
    auto document = ct::base::json::parse(text);
    if (!document)
        return std::move(document).error();
    const Json reply = document->release();
    // A reply without `id` passes this check, but one that has it must match exactly. While 2 is
    // awaited, 1, -2 and the string "2" are all refused.
    if (const Json* reply_id = ct::base::json::find_member(reply, "id")) {
        if (!reply_id->is_number_unsigned() || reply_id->get<std::uint64_t>() != id)
            return Error::invalid(std::string(kInvalidHelperResponse));
    }
    const Json* ok = ct::base::json::find_member(reply, "ok");
    // An absent `ok`, one that is no boolean and a plain false end in the same error; no other
    // detail of the reply is passed on.
    if (!ok || !ok->is_boolean() || !ok->get<bool>())
        return Error::invalid(std::string(kInvalidHelperResponse));
    const Json* result = ct::base::json::find_member(reply, "result");
    if (!result)
        return Error::invalid(std::string(kMissingHelperResult));
    return *result;
}

}  // namespace

HelperLink::HelperLink(HelperLinkSettings settings) : settings_(std::move(settings)) {}

// Defined here, where State is a complete type; in the header the unique_ptr could not delete it.
HelperLink::~HelperLink() = default;

Result<Json> HelperLink::call(std::string_view op, const Json& params) {
    if (!state_) {
        if (settings_.before_connect) {
            if (auto ready = settings_.before_connect(); !ready.ok())
                return ready.error();
        }
        // Built in a local and moved to `state_` only once the pipe is open, so a failed attempt
        // leaves the link unconnected and the next call starts again from `before_connect`.
        auto state = std::make_unique<State>();
        auto pipe = run_task(state->runtime, connect_within(settings_));
        if (!pipe)
            return std::move(pipe).error();  // the runtime goes with `state`
        state->pipe.emplace(std::move(*pipe));
        state->id = 1;
        state_ = std::move(state);
    } else {
        // The id advances even when the previous call failed, so its number is not used again:
        // after a read timeout on id 1 the next request carries 2.
        ++state_->id;
    }

    Json request = Json::object();  // members in key order: id, op, params
    request["id"] = state_->id;
    request["op"] = String(op.data(), op.size());
    request["params"] = params;
    String line = ct::base::json::write_compact(request);
    line.push_back('\n');

    if (auto written = run_task(state_->runtime, write_line(*state_->pipe, line, settings_.io_limit)); !written)
        return std::move(written).error();
    auto reply = run_task(state_->runtime, read_line(*state_->pipe, state_->buffered, settings_.io_limit));
    if (!reply)
        return std::move(reply).error();
    return read_reply(*reply, state_->id);
}

Result<Json> hook_helper_call(const Result<std::uint32_t>& agent, HelperLink& link, std::string_view op,
                              const Json& params) {
    // Only the success of the lookup counts here; the process id itself does not go into the
    // request.
    if (!agent)
        return Error::other(std::string(kAgentParentUnavailable));
    return link.call(op, params);
}

Result<std::uint32_t> parent_process_id(pid_t pid) {
    Result<std::uint32_t> parent = pid == ::getpid()
                                       ? Result<std::uint32_t>(static_cast<std::uint32_t>(::getppid()))
                                       : ct::platform::os::read_parent_pid(ct::platform::kProcRoot,
                                                                           static_cast<std::uint32_t>(pid));
    // A failed lookup loses its own error here and gets the same fixed message as a parent of 0 or
    // 1.
    if (!parent || *parent <= 1)
        return Error::other(std::string(kProcessParentUnavailable));
    return parent;
}

Result<std::uint32_t> own_parent_process_id() { return parent_process_id(::getpid()); }

}  // namespace ct::hook
