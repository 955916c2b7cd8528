#include "ct-helper/remote/remote_frame.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::helper::remote {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using ct::base::SecretBuffer;

namespace {

Error frame_error(const char* code) { return Error::with_code(code, code); }

}  // namespace

FrameReader::FrameReader(LocalSocket& socket, SecretBuffer received) : socket_(socket), buffer_(std::move(received)) {}

asio::awaitable<Result<std::optional<SecretBuffer>>> FrameReader::read_frame() {
    SecretBuffer chunk(kRemoteReadChunk);
    for (;;) {
        const auto bytes = buffer_.span();
        const auto lf = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(scanned_), bytes.end(), '\n');
        if (lf != bytes.end()) {
            const std::size_t length = static_cast<std::size_t>(lf - bytes.begin());
            if (length + 1 > kRemoteFrameLimit)
                co_return frame_error("payload_too_large");
            SecretBuffer frame(bytes.first(length));
            SecretBuffer rest(bytes.subspan(length + 1));
            buffer_ = std::move(rest);  // the old buffer is wiped as it goes
            scanned_ = 0;
            co_return std::optional<SecretBuffer>(std::move(frame));
        }
        scanned_ = bytes.size();
        if (bytes.size() >= kRemoteFrameLimit)
            co_return frame_error("payload_too_large");
        auto [error, n] = co_await socket_.async_read_some(asio::buffer(chunk.data(), chunk.size()),
                                                            asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::eof) {
            if (buffer_.empty())
                co_return std::optional<SecretBuffer>();
            co_return frame_error("truncated_frame");
        }
        if (error)
            co_return frame_error("ipc_unavailable");
        buffer_.append(chunk.span().first(n));
    }
}

SecretBuffer FrameReader::take_rest() {
    scanned_ = 0;
    return std::move(buffer_);
}

Result<ct::base::json::JsonBox> parse_json_line(std::string_view line) {
    CT_ASSIGN_OR_RETURN(auto document, ct::base::json::parse(line));
    return ct::base::json::JsonBox(document.release());
}

}  // namespace ct::helper::remote
