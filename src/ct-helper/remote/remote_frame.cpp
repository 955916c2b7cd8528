/*
 * Maps the outcomes of a line reader to frames, a clean end or coded errors, and parses the text
 * of one frame into boxed JSON.
 */
#include "ct-helper/remote/remote_frame.hpp"

#include <nlohmann/json.hpp>

#include "ct-records/strict_reader.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::json::Json;
using ct::async::LineReader;

namespace {

Error frame_error(const char* code) { return Error::with_code(code, code); }

}  // namespace

// The line limit leaves out the LF: 1048576 - 1 = 1048575 bytes of content, which with the LF fill
// the frame limit exactly.
FrameReader::FrameReader(LocalSocket& socket, SecretBuffer received)
    : socket_(socket), reader_(socket, kRemoteFrameLimit - 1, kRemoteReadChunk, std::move(received)) {}

asio::awaitable<Result<std::optional<SecretBuffer>>> FrameReader::read_frame() {
    SecretBuffer frame;
    const LineReader::Line read = co_await reader_.read_line(frame);
    switch (read) {
        case LineReader::Line::line:
            co_return std::optional<SecretBuffer>(std::move(frame));
        case LineReader::Line::too_long:
            co_return frame_error("payload_too_large");
        case LineReader::Line::end:
            // Bytes pending at the end of the stream are a frame cut off before its LF; with none,
            // the empty optional is a success, not an error.
            if (!reader_.has_pending())
                co_return std::optional<SecretBuffer>();
            co_return frame_error("truncated_frame");
        case LineReader::Line::failed:
        case LineReader::Line::timed_out:
            break;
    }
    co_return frame_error("ipc_unavailable");
}

SecretBuffer FrameReader::take_rest() { return reader_.take_rest(); }

Result<ct::base::json::JsonBox> parse_json_line(std::string_view line) {
    CT_ASSIGN_OR_RETURN(Json value, ct::records::parse_json_strict(line));
    return ct::base::json::JsonBox(std::move(value));
}

}  // namespace ct::helper
