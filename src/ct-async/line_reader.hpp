// Newline-delimited lines off one local stream connection: the helper's sessions and router,
// the remote frames, the agent link's replies and the protection probe's reply all read
// through it. Bytes are read a chunk at a time straight into one wiping buffer; lines are cut
// by advancing an offset, the scan for a line feed resumes where it stopped, and the buffer is
// compacted at most once per read, so a burst of many lines or one long line costs time
// linear in its bytes. A long line (a list of megabytes) is handed over in the buffer it was
// read into rather than copied out of it. What is left when the connection changes hands is
// taken out whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "ct-base/secret.hpp"

namespace ct::async {

class LineReader {
  public:
    using Socket = boost::asio::local::stream_protocol::socket;

    enum class Next {
        line,      // a line was cut
        too_long,  // more than the limit without a line feed
        need_more, // no whole line buffered
    };
    enum class Read {
        data,       // bytes were added
        end,        // the peer closed its side
        failed,     // a socket error (see error())
        timed_out,  // the deadline passed first
    };

    // `max_line`: the most bytes of one line without its line feed. `chunk`: the most bytes
    // one read takes. `received`: bytes already read from the connection, in front of what
    // comes next.
    LineReader(Socket& socket, std::size_t max_line, std::size_t chunk, ct::base::SecretBuffer received = {});

    // The next buffered line into `line` (without its line feed), with no read.
    Next next(ct::base::SecretBuffer& line);

    // One read of at most a chunk; with a deadline, gives `timed_out` if it passes first.
    // Once the stream has ended or failed, every later read gives that again without reading.
    boost::asio::awaitable<Read> read_more(std::optional<std::chrono::steady_clock::time_point> deadline = {});

    enum class Line {
        line,       // a line was cut
        too_long,   // more than the limit without a line feed
        end,        // the peer closed its side first (has_pending tells whether mid-line)
        failed,     // a socket error (see error())
        timed_out,  // the deadline passed first
    };

    // The next line into `line` (without its line feed), reading as much as it takes.
    boost::asio::awaitable<Line> read_line(ct::base::SecretBuffer& line,
                                           std::optional<std::chrono::steady_clock::time_point> deadline = {});

    // Fills `out` whole: the buffered bytes after the last line first, then reads straight
    // into it. `data` once full; otherwise where the stream stopped.
    boost::asio::awaitable<Read> read_exact(std::span<std::uint8_t> out);

    // Drops the buffered bytes up to and including the next line feed: true when one was
    // buffered; otherwise drops everything buffered and gives false (read more and repeat).
    bool discard_through_line_feed();

    // Whether bytes of an unfinished line are buffered.
    bool has_pending() const { return start_ < filled_; }

    // The error of the last read that gave `end` or `failed`.
    const boost::system::error_code& error() const { return error_; }

    // The bytes after the last line, taken out of the reader.
    ct::base::SecretBuffer take_rest();

  private:
    void compact();
    Read ended(const boost::system::error_code& error);
    // Gives `line` the buffer itself, cut to the line at start_ of `length` bytes; the
    // `after` bytes behind its line feed become the buffer.
    void hand_over(ct::base::SecretBuffer& line, std::size_t length, std::size_t after);

    Socket& socket_;
    std::size_t max_line_;
    std::size_t chunk_;
    ct::base::SecretBuffer buffer_;  // room for reads past filled_, zeros there
    std::size_t filled_ = 0;   // the bytes read into buffer_
    std::size_t start_ = 0;    // the first byte not yet handed out
    std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
    boost::system::error_code error_;
    std::optional<Read> stopped_;  // end or failed, once the stream gave either
};

}  // namespace ct::async
