#include "ct-async/line_reader.hpp"
#include "ct-async/use_tuple.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ct::async {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::SecretBuffer;

namespace {

// A line at least this long, and longer than what is buffered after it, goes to the caller
// with the buffer it was read into; the bytes after it are copied into a new one instead.
constexpr std::size_t kHandOverLine = 16384;

}  // namespace

LineReader::LineReader(Socket& socket, std::size_t max_line, std::size_t chunk, SecretBuffer received)
    : socket_(socket), max_line_(max_line), chunk_(chunk), buffer_(std::move(received)), filled_(buffer_.size()) {}

LineReader::Next LineReader::next(SecretBuffer& line) {
    const std::uint8_t* begin = buffer_.data() + start_;
    const std::uint8_t* end = buffer_.data() + filled_;
    // memchr, not std::find: a line of megabytes is searched again as each read adds to it.
    const std::uint8_t* from = begin + scanned_;
    const void* found = from < end ? std::memchr(from, '\n', static_cast<std::size_t>(end - from)) : nullptr;
    const std::uint8_t* lf = found != nullptr ? static_cast<const std::uint8_t*>(found) : end;
    if (lf == end) {
        scanned_ = static_cast<std::size_t>(end - begin);
        return scanned_ > max_line_ ? Next::too_long : Next::need_more;
    }
    const auto length = static_cast<std::size_t>(lf - begin);
    if (length > max_line_)
        return Next::too_long;
    const auto after = static_cast<std::size_t>(end - lf) - 1;
    if (length >= kHandOverLine && after < length) {
        hand_over(line, length, after);
        return Next::line;
    }
    line = SecretBuffer(begin, length);
    start_ += length + 1;
    scanned_ = 0;
    return Next::line;
}

void LineReader::hand_over(SecretBuffer& line, std::size_t length, std::size_t after) {
    SecretBuffer rest(buffer_.data() + start_ + length + 1, after);
    if (start_ != 0)
        std::memmove(buffer_.data(), buffer_.data() + start_, length);
    // Nothing past the line stays readable in the caller's buffer: the line feed, the bytes
    // after it (now in `rest`) and, after a move, the line's old place.
    ct::base::secure_wipe(buffer_.data() + length, filled_ - length);
    buffer_.resize(length);
    line = std::move(buffer_);
    buffer_ = std::move(rest);
    filled_ = buffer_.size();
    start_ = 0;
    scanned_ = 0;
}

bool LineReader::discard_through_line_feed() {
    const std::uint8_t* begin = buffer_.data() + start_;
    const std::uint8_t* end = buffer_.data() + filled_;
    const std::uint8_t* lf = std::find(begin, end, std::uint8_t{'\n'});
    start_ = lf == end ? filled_ : start_ + static_cast<std::size_t>(lf - begin) + 1;
    scanned_ = 0;
    return lf != end;
}

void LineReader::compact() {
    if (start_ == 0)
        return;
    const std::size_t pending = filled_ - start_;
    if (pending)
        std::memmove(buffer_.data(), buffer_.data() + start_, pending);
    ct::base::secure_wipe(buffer_.data() + pending, filled_ - pending);
    filled_ = pending;
    start_ = 0;
}

LineReader::Read LineReader::ended(const boost::system::error_code& error) {
    error_ = error ? error : asio::error::eof;
    stopped_ = error_ == asio::error::eof ? Read::end : Read::failed;
    return *stopped_;
}

asio::awaitable<LineReader::Read> LineReader::read_more(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // The end is reported once by the socket: a read after it could wait for ever.
    if (stopped_)
        co_return *stopped_;
    compact();
    // Read straight into the room after the buffered bytes, a long line where it is handed
    // over from. The room grows with the buffer's own doubling, so it is seldom made anew.
    if (buffer_.size() - filled_ < chunk_)
        buffer_.resize(std::max(filled_ + chunk_, std::min(2 * buffer_.size(), filled_ + max_line_ + 1)));
    const auto room = asio::buffer(buffer_.data() + filled_, chunk_);
    std::size_t got = 0;
    if (deadline) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        auto outcome = co_await (socket_.async_read_some(room, use_tuple) || timer.async_wait(use_tuple));
        if (outcome.index() == 1)
            co_return Read::timed_out;
        auto [error, n] = std::get<0>(outcome);
        if (error)
            co_return ended(error);
        got = n;
    } else {
        auto [error, n] = co_await socket_.async_read_some(room, use_tuple);
        if (error)
            co_return ended(error);
        got = n;
    }
    if (got == 0)
        co_return ended({});
    filled_ += got;
    co_return Read::data;
}

asio::awaitable<LineReader::Line> LineReader::read_line(SecretBuffer& line,
                                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        switch (next(line)) {
            case Next::line:
                co_return Line::line;
            case Next::too_long:
                co_return Line::too_long;
            case Next::need_more:
                break;
        }
        // Named first: GCC 12 mishandles a co_await in a switch condition.
        const Read read = co_await read_more(deadline);
        switch (read) {
            case Read::data:
                break;
            case Read::end:
                co_return Line::end;
            case Read::failed:
                co_return Line::failed;
            case Read::timed_out:
                co_return Line::timed_out;
        }
    }
}

asio::awaitable<LineReader::Read> LineReader::read_exact(std::span<std::uint8_t> out) {
    const std::size_t buffered = std::min(filled_ - start_, out.size());
    std::copy_n(buffer_.data() + start_, buffered, out.data());
    start_ += buffered;
    scanned_ = scanned_ > buffered ? scanned_ - buffered : 0;
    if (buffered == out.size())
        co_return Read::data;
    if (stopped_)
        co_return *stopped_;
    auto [error, n] = co_await asio::async_read(socket_, asio::buffer(out.data() + buffered, out.size() - buffered),
                                                use_tuple);
    if (error)
        co_return ended(error);
    co_return Read::data;
}

SecretBuffer LineReader::take_rest() {
    compact();
    scanned_ = 0;
    buffer_.resize(filled_);
    filled_ = 0;
    return std::move(buffer_);
}

}  // namespace ct::async
