// A small HTTP/2 client on raw frames (tests and benchmark of the gateway).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ct-base/unique_fd.hpp"

namespace ct::proxy_test {

// A small HTTP/2 client on raw frames, for what curl 7.88 cannot do with prior knowledge: put
// several streams on one connection. Header blocks are sent as HPACK literals; of the replies it
// keeps each stream's DATA, its end, its reset code and whether the status was 200.
class RawH2 {
  public:
    struct Stream {
        bool headers = false;
        bool ok = false;  // the status was 200 (static table entry 8)
        std::string data;
        bool ended = false;
        std::optional<std::uint32_t> reset;
    };

    explicit RawH2(std::uint16_t port) : port_(port) {
        fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("cannot connect to the gateway");
        const int one = 1;
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        // The largest windows, so that nothing waits on this client's flow control.
        out += frame(4, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6));
        out += frame(8, 0, 0, be32(0x7fffffffu - 65535u));
        send(out);
    }

    void request(std::uint32_t id, const std::string& method, const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& extra = {}, bool end_stream = true) {
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", method},
            {":scheme", "http"},
            {":path", path},
            {":authority", "127.0.0.1:" + std::to_string(port_)},
            {"authorization", "Bearer " + token}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        std::string block;
        for (const auto& [name, value] : fields) {
            block.push_back('\0');  // literal without indexing, new name
            append_string(block, name);
            append_string(block, value);
        }
        std::string out;
        constexpr std::size_t kMaxFrame = 16384;
        for (std::size_t at = 0; at < block.size(); at += kMaxFrame) {
            const bool first = at == 0;
            const bool last = at + kMaxFrame >= block.size();
            std::uint8_t flags = last ? 0x4 : 0;  // END_HEADERS
            if (first && end_stream)
                flags |= 0x1;  // END_STREAM
            out += frame(first ? 1 : 9, flags, id, block.substr(at, kMaxFrame));
        }
        send(out);
    }

    // Resets a stream with CANCEL, as a client does that gives up on a request.
    void cancel(std::uint32_t id) { send(frame(3, 0, id, be32(0x8))); }

    Stream& stream(std::uint32_t id) { return streams_[id]; }
    void forget(std::uint32_t id) { streams_.erase(id); }

    // Reads frames until `done` holds; false when 20 s pass or the connection ends first.
    bool until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
            if (n <= 0)
                return done();
            in_.append(buffer, static_cast<std::size_t>(n));
            parse();
        }
        return true;
    }

    std::string token;
    bool goaway = false;

  private:
    static std::string be32(std::uint32_t v) {
        return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    }

    static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t id, const std::string& payload) {
        std::string out = be32(static_cast<std::uint32_t>(payload.size())).substr(1);
        out.push_back(static_cast<char>(type));
        out.push_back(static_cast<char>(flags));
        out += be32(id);
        return out + payload;
    }

    // An HPACK string without Huffman coding: its length as a 7-bit prefix integer, then the bytes.
    static void append_string(std::string& out, const std::string& text) {
        std::size_t length = text.size();
        if (length < 127) {
            out.push_back(static_cast<char>(length));
        } else {
            out.push_back(static_cast<char>(127));
            length -= 127;
            while (length >= 128) {
                out.push_back(static_cast<char>((length % 128) + 128));
                length /= 128;
            }
            out.push_back(static_cast<char>(length));
        }
        out += text;
    }

    void send(const std::string& out) {
        std::string_view rest = out;
        while (!rest.empty()) {
            const ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("the gateway connection failed");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void parse() {
        while (in_.size() >= 9) {
            const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(in_[i]); };
            const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
            if (in_.size() < 9 + length)
                return;
            const std::uint8_t type = byte(3);
            const std::uint8_t flags = byte(4);
            const std::uint32_t id = ((std::uint32_t{byte(5)} & 0x7f) << 24) | (std::uint32_t{byte(6)} << 16) |
                                     (std::uint32_t{byte(7)} << 8) | byte(8);
            const std::string payload = in_.substr(9, length);
            in_.erase(0, 9 + length);
            Stream& s = streams_[id];
            if (type == 0) {  // DATA
                s.data += payload;
                // The connection window is given back now and then; stream windows never run out.
                unacknowledged_ += length;
                if (unacknowledged_ >= 1024 * 1024) {
                    send(frame(8, 0, 0, be32(static_cast<std::uint32_t>(unacknowledged_))));
                    unacknowledged_ = 0;
                }
            } else if (type == 1) {  // HEADERS
                s.headers = true;
                s.ok = !payload.empty() && static_cast<std::uint8_t>(payload[0]) == 0x88;
            } else if (type == 3 && payload.size() == 4) {  // RST_STREAM
                s.reset = (std::uint32_t{static_cast<std::uint8_t>(payload[0])} << 24) |
                          (std::uint32_t{static_cast<std::uint8_t>(payload[1])} << 16) |
                          (std::uint32_t{static_cast<std::uint8_t>(payload[2])} << 8) |
                          static_cast<std::uint8_t>(payload[3]);
            } else if (type == 4 && !(flags & 0x1)) {  // SETTINGS: acknowledged
                send(frame(4, 0x1, 0, ""));
            } else if (type == 7) {
                goaway = true;
            }
            if ((type == 0 || type == 1) && (flags & 0x1))
                s.ended = true;
        }
    }

    std::uint16_t port_;
    base::UniqueFd fd_;
    std::string in_;
    std::size_t unacknowledged_ = 0;
    std::map<std::uint32_t, Stream> streams_;
};

}  // namespace ct::proxy_test
