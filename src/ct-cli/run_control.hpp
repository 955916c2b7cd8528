// The `run` command's control channel on the helper socket: after the handshake the same
// connection carries the command's own requests (the CA certificate, gateway bindings) and
// the session proxy's leaf signing, each request numbered and matched to its reply by a
// single reader task, which also passes the helper's approval notices on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-platform/pipe_client.hpp"
#include "ct-proxy/session_proxy_gateway.hpp"

namespace ct::cli {

inline constexpr std::size_t kHelperLineLimit = 1'048'576;  // a received line, its LF included
inline constexpr std::size_t kControlRequestLimit = 1'048'576;  // a request's JSON text must stay below
inline constexpr std::size_t kHelperReadBuffer = 8192;
inline constexpr std::size_t kMaxPendingControlRequests = 32;
inline constexpr auto kControlReplyLimit = std::chrono::milliseconds(70'000);

// The reading half of the helper socket with its 8 KiB buffer. The bytes it holds belong to
// whoever reads next: the handshake's reply first, then the control reader.
class HelperReader {
  public:
    explicit HelperReader(platform::PipeConnection socket)
        : socket_(std::move(socket)), buffer_(kHelperReadBuffer) {}

    platform::PipeConnection& socket() noexcept { return socket_; }

    // The buffered bytes not read yet, refilled from the socket when there are none. An empty
    // view is the end of the stream.
    boost::asio::awaitable<base::Result<std::string_view>> peek();
    void consume(std::size_t n) noexcept { start_ += n; }

  private:
    platform::PipeConnection socket_;
    base::SecretBuffer buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// One line of at most 1 MiB with its LF, parsed whole: "Helper response exceeds 1 MiB",
// "Helper connection failed", "Helper connection closed" or "Invalid helper response".
boost::asio::awaitable<base::Result<base::json::JsonBox>> read_reply_line(HelperReader& reader);

// The helper's approval labels on their way to the waiting run: unbounded, written by the
// reader, read by the run. Closing discards what it holds.
class NoticeChannel {
  public:
    explicit NoticeChannel(const boost::asio::any_io_executor& executor);
    ~NoticeChannel();
    // Whether the label was taken (not after close).
    bool send(std::string label);
    void close();
    // The next label; nothing once the channel is closed. Cancelling the wait loses nothing.
    boost::asio::awaitable<std::optional<std::string>> next();
    // The next label when one is waiting, without waiting; nothing otherwise.
    std::optional<std::string> try_next();

  private:
    struct Wake;
    std::mutex mutex_;
    std::deque<std::string> labels_;
    bool closed_ = false;
    std::unique_ptr<Wake> wake_;
};

struct ReplySlot;

// Shared by the run and the proxy's backend; the reader task holds the pending map too.
class HelperControlClient final : public proxy::LeafSigner {
  public:
    struct Pending {
        std::mutex mutex;
        std::map<std::uint64_t, std::shared_ptr<ReplySlot>> slots;
        bool reader_done = false;
    };

    // Takes the connection's reader after the handshake, with whatever it has buffered, and
    // starts the reader task on `executor`; requests are written through a second descriptor
    // of the same connection, so reading and writing never share a socket object.
    static base::Result<std::shared_ptr<HelperControlClient>> start(
        const boost::asio::any_io_executor& executor, std::unique_ptr<HelperReader> reader,
        std::shared_ptr<NoticeChannel> notices, std::chrono::milliseconds reply_limit = kControlReplyLimit);
    ~HelperControlClient() override;

    // Sends {id, op, params} and waits for its reply's `result`; an error text otherwise.
    boost::asio::awaitable<base::Result<base::json::JsonBox>> request(const std::string& op,
                                                                      const base::json::Json& params);

    boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> sign(const std::string& type,
                                                                        const std::string& name,
                                                                        const std::string& host,
                                                                        const std::string& csr_pem) override;

    // Shuts the connection down: the reader ends and every request fails from then on.
    void shut_down() noexcept;

    // Whether the reader task has ended.
    bool reader_done();

    HelperControlClient(platform::PipeConnection writer, std::shared_ptr<Pending> pending,
                        std::chrono::milliseconds reply_limit)
        : writer_(std::move(writer)), pending_(std::move(pending)), reply_limit_(reply_limit) {}

  private:
    platform::PipeConnection writer_;
    std::shared_ptr<Pending> pending_;
    std::chrono::milliseconds reply_limit_;
    std::atomic<std::uint64_t> next_id_{1};
    async::AsyncLock write_lock_;
};

// The request of the channel; `op` is proxyCertificate, gatewayOpen, proxyWait or proxySignLeaf.
boost::asio::awaitable<base::Result<base::json::JsonBox>> proxy_control_channel(HelperControlClient& client,
                                                                                const std::string& op,
                                                                                const base::json::Json& params);

// The reader task: replies handed to their requests, notices into `notices`, until the
// stream fails, ends or carries something unexpected; then every waiting request fails.
boost::asio::awaitable<void> read_helper_replies(std::unique_ptr<HelperReader> reader,
                                                 std::shared_ptr<HelperControlClient::Pending> pending,
                                                 std::shared_ptr<NoticeChannel> notices);

}  // namespace ct::cli
