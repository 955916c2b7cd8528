/*
 * Moves messages over one socket as lines, with reading and writing independent of each other. A
 * sent message is queued under the mutex, and one writer coroutine drains the queue and ends when
 * it is empty. The timer room_ serves as a wake-up signal for coroutines waiting on the queue's
 * size. The mutex guards the queue, its byte count and the two flags, and is released before each
 * co_await.
 */
#include "ct-mcp/mcp/transport.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-records/compact_writer.hpp"

namespace ct::mcp::layer {

namespace asio = boost::asio;
using ct::base::SecretBuffer;
using ct::async::LineReader;

ct::base::json::String compact_line_text(const ct::base::json::Json& message) {
    // The record writer gives the library's compact bytes for every value it can write
    // faithfully, and copies long texts (a tool's answer) in runs rather than byte by byte;
    // what it cannot (text that is not UTF-8, a number that is not finite) the library
    // writes as it always has.
    ct::records::CompactWriter writer;
    writer.value(message);
    // The writer's partial output is dropped in this case and the whole message is written again.
    if (writer.canonical_unfit())
        return ct::base::json::write_compact(message);
    return writer.take();
}

LineTransport::LineTransport(Stream stream)
    : stream_(std::move(stream)), reader_(stream_, kLineLimit, kReadChunk), room_(stream_.get_executor()) {
    // With no reachable expiry, a wait on this timer ends by cancel, which makes it work like a
    // condition variable.
    room_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<void> LineTransport::until_queue_has_room() {
    for (;;) {
        {
            // The size is checked again after each wake-up, because one cancel wakes the waiters
            // of both conditions. The inner scope frees the mutex before the wait.
            std::lock_guard lock(mutex_);
            if (closed_ || queued_bytes_ <= kQueuedBytesBound)
                co_return;
        }
        (void)co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> LineTransport::until_written() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // The count still includes the line being written, so zero means written and not
            // merely taken off the queue.
            if (closed_ || queued_bytes_ == 0)
                co_return;
        }
        (void)co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

std::size_t LineTransport::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return queued_bytes_;
}

asio::awaitable<LineTransport::Input> LineTransport::read(SecretBuffer& line) {
    bool discarding = false;
    for (;;) {
        if (closed())
            co_return Input::end;
        if (discarding) {
            if (reader_.discard_through_line_feed())
                co_return Input::too_long;
        } else {
            const LineReader::Next next = reader_.next(line);
            if (next == LineReader::Next::too_long) {
                // The error is reported once the line feed is found, so the next read starts on a
                // fresh line. If the stream ends first, the caller gets end instead.
                discarding = true;
                continue;
            }
            if (next == LineReader::Next::line) {
                // "abc\r" becomes the three bytes "abc", and a lone "\r" counts as empty and is
                // skipped.
                std::size_t size = line.size();
                if (size > 0 && line.data()[size - 1] == '\r')
                    --size;
                if (size == 0)
                    continue;
                if (size != line.size())
                    line = SecretBuffer(line.data(), size);
                co_return Input::line;
            }
        }
        if (co_await reader_.read_more() != LineReader::Read::data) {
            // A last line without its line feed still counts as a message.
            if (!discarding && reader_.has_pending()) {
                line = reader_.take_rest();
                std::size_t size = line.size();
                if (size > 0 && line.data()[size - 1] == '\r')
                    line = SecretBuffer(line.data(), size - 1);
                if (line.size() > 0)
                    co_return Input::line;
            }
            co_return Input::end;
        }
    }
}

bool LineTransport::send(const ct::base::json::Json& message) {
    ct::base::json::String text = compact_line_text(message);
    text.push_back('\n');
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return false;
        // Counted before the move, after which the size of text can't be relied on.
        queued_bytes_ += text.size();
        queue_.push_back(std::move(text));
        // Only the call that turns writing_ from false to true starts a writer. A running writer
        // clears the flag under this same lock when it finds the queue empty, so a line queued
        // here is not left without one.
        start = !std::exchange(writing_, true);
    }
    if (start)
        asio::co_spawn(stream_.get_executor(), write_queued(shared_from_this()), asio::detached);
    return true;
}

asio::awaitable<void> LineTransport::write_queued(std::shared_ptr<LineTransport> self) {
    (void)self;  // keeps the transport alive while lines are written
    for (;;) {
        ct::base::json::String text;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || queue_.empty()) {
                writing_ = false;
                co_return;
            }
            text = std::move(queue_.front());
            queue_.pop_front();
        }
        auto [error, written] =
            co_await asio::async_write(stream_, asio::buffer(text.data(), text.size()), asio::as_tuple(asio::use_awaitable));
        (void)written;
        bool room = false;
        {
            std::lock_guard lock(mutex_);
            // Waiters are woken when the count crosses the bound and when it reaches zero, not
            // after each line. Going from 1,048,600 to 1,048,500 bytes crosses 1,048,576 and wakes
            // them; the next line does not, unless it empties the count.
            const bool was_over = queued_bytes_ > kQueuedBytesBound;
            queued_bytes_ -= std::min(queued_bytes_, text.size());
            room = (was_over && queued_bytes_ <= kQueuedBytesBound) || queued_bytes_ == 0;
        }
        if (room)
            room_.cancel();
        // close() locks mutex_ itself, so it has to run before the lock below is taken.
        if (error) {
            // A peer that stops reading ends the service: the reader sees the close.
            close();
            std::lock_guard lock(mutex_);
            writing_ = false;
            co_return;
        }
    }
}

bool LineTransport::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void LineTransport::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        queue_.clear();
    }
    // Comes after closed_ is set, so that woken waiters see it and return.
    room_.cancel();
    boost::system::error_code ignored;
    stream_.shutdown(Stream::shutdown_both, ignored);
    stream_.cancel(ignored);
}

}  // namespace ct::mcp::layer
