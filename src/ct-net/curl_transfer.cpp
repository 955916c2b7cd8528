// One HTTPS transfer on libcurl's multi interface, driven by Asio. Each transfer owns its
// multi handle, its easy handle, a strand and the waits on curl's sockets; every curl call and
// callback of the transfer runs on that strand, so no handle is ever used by two threads at
// once. A buffered transfer's strand is on the awaiting context; a streamed one's is on a
// transfer thread (transfer_threads.hpp), and what it owes the awaiting side goes through an
// Owed. curl opens and closes its sockets; the descriptors here only wait on them and are
// released, never closed.
#include "ct-net/curl_transfer.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/append.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include "ct-base/ascii_case.hpp"
#include "ct-net/ca_bundle.hpp"
#include "ct-net/os/curl_library.hpp"
#include "ct-net/transfer_threads.hpp"

namespace ct::net {

bool global_init_https() { return os::curl_library() != nullptr; }

namespace detail {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// libcurl once a transfer has its handles: every call below that takes a handle or a list
// runs only after curl_library() gave the handles.
const os::CurlLibrary& curl() { return *os::curl_library(); }

// curl's text for `rc`, or the reason no transfer could start.
const char* describe(CURLcode rc) {
    const os::CurlLibrary* library = os::curl_library();
    return library != nullptr ? library->easy_strerror(rc) : "libcurl could not be loaded";
}

// The header lines handed to curl, wiped before they are freed: values carry credentials.
struct HeaderList {
    curl_slist* head = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        for (curl_slist* item = head; item != nullptr; item = item->next)
            ct::base::secure_wipe(item->data, std::strlen(item->data));
        if (head != nullptr)
            curl().slist_free_all(head);
    }
    bool append(std::string_view line) {
        const ct::base::SecretString text(line);
        curl_slist* grown = curl().slist_append(head, text.c_str());
        if (grown == nullptr)
            return false;
        head = grown;
        return true;
    }
};

constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384:P-521";

bool has_header(std::span<const HeaderField> headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (ct::base::ascii_lower(n) == ct::base::ascii_lower(name))
            return true;
    return false;
}

struct Watch {
    explicit Watch(const Strand& strand) : descriptor(strand) {}
    asio::posix::stream_descriptor descriptor;
    int mode = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool read_pending = false;
    bool write_pending = false;
    bool removed = false;
};

// What a streamed transfer owes the context that awaits it: the head's handler, then one piece's
// handler at a time. They are held, taken and posted under one lock, so that the context's
// shutdown, which drops them itself, never races a post; while one is held the context counts
// as busy.
class Owed final : public AwaitingSide {
  public:
    explicit Owed(asio::any_io_executor owner) : owner_(std::move(owner)) {}

    // The awaiting context's executor; only until it shuts down.
    asio::any_io_executor owner() {
        std::lock_guard lock(mutex_);
        return owner_;
    }

    // Called (on the awaiting context's thread) when it shuts down: ends the transfer.
    void on_abandon(std::function<void()> stop) { stop_ = std::move(stop); }

    void hold_head(StreamHandler handler) {
        std::lock_guard lock(mutex_);
        if (!abandoned_)
            hold(head_, std::move(handler));
    }

    void complete_head(StreamOutcome outcome) { complete(head_, owner_, std::move(outcome)); }

    enum class Held { held, busy, gone };
    // One read at a time: a second one is handed back in `refused`.
    Held hold_chunk(asio::any_io_executor reader, ChunkHandler handler, ChunkHandler& refused) {
        std::lock_guard lock(mutex_);
        if (abandoned_)
            return Held::gone;
        if (chunk_) {
            refused = std::move(handler);
            return Held::busy;
        }
        // A reader on another context is reached through the owner: only the owner is watched.
        const bool same_context = &asio::query(reader, asio::execution::context) ==
                                  &asio::query(owner_, asio::execution::context);
        reader_ = same_context ? std::move(reader) : owner_;
        hold(chunk_, std::move(handler));
        return Held::held;
    }

    bool chunk_waiting() {
        std::lock_guard lock(mutex_);
        return chunk_.has_value();
    }

    void complete_chunk(ChunkOutcome outcome) { complete(chunk_, reader_, std::move(outcome)); }

    void abandon() override {
        std::optional<StreamHandler> head;
        std::optional<ChunkHandler> chunk;
        asio::any_io_executor work;
        asio::any_io_executor owner;
        asio::any_io_executor reader;
        {
            std::lock_guard lock(mutex_);
            if (abandoned_)
                return;
            abandoned_ = true;
            head.swap(head_);
            chunk.swap(chunk_);
            work.swap(work_);
            owner.swap(owner_);
            reader.swap(reader_);
            held_ = 0;
        }
        // The handlers (and the frames they own) and every executor of the context go here, on
        // the context's own thread: the transfer may outlive the context, and a strand of it
        // dropped afterwards would reach into its freed services.
        head.reset();
        chunk.reset();
        work = asio::any_io_executor();
        owner = asio::any_io_executor();
        reader = asio::any_io_executor();
        if (stop_)
            stop_();
    }

  private:
    template <typename Handler>
    void hold(std::optional<Handler>& slot, Handler handler) {
        slot.emplace(std::move(handler));
        if (held_++ == 0)
            work_ = asio::prefer(owner_, asio::execution::outstanding_work.tracked);
    }

    template <typename Handler, typename Outcome>
    void complete(std::optional<Handler>& slot, const asio::any_io_executor& where, Outcome outcome) {
        std::lock_guard lock(mutex_);
        if (abandoned_ || !slot)
            return;
        asio::post(where, asio::append(std::move(*slot), std::move(outcome)));
        slot.reset();
        // The post is the context's work until it runs: ours can go now without a gap.
        if (--held_ == 0)
            work_ = asio::any_io_executor();
    }

    std::mutex mutex_;
    bool abandoned_ = false;
    unsigned held_ = 0;
    asio::any_io_executor owner_;  // emptied when the context shuts down
    asio::any_io_executor work_;  // the owner with its work tracked, while a handler is held
    std::optional<StreamHandler> head_;
    std::optional<ChunkHandler> chunk_;
    asio::any_io_executor reader_;  // where chunk_ runs
    std::function<void()> stop_;
};

// A buffered transfer completes one FetchHandler with the whole body. A streaming one
// completes a StreamHandler with the head, then serves the body as a BodySource: pieces wait
// in a queue of bounded length, and the transfer pauses while it is full.
class Transfer : public BodySource, public std::enable_shared_from_this<Transfer> {
  public:
    Transfer(const asio::any_io_executor& executor, FetchHandler handler, std::size_t body_limit)
        : owner_(executor), strand_(asio::make_strand(executor)), timer_(strand_),
          handler_(std::move(handler)), body_limit_(body_limit) {
        // Reserved up front so the body is never moved while it grows.
        response_.body.reserve(std::min<std::size_t>(body_limit_, 1024 * 1024));
    }

    Transfer(const asio::any_io_executor& executor, StreamHandler handler, std::size_t queue_limit,
             std::size_t piece_limit)
        // No executor of the awaiting context is kept here, only in owed_, which lets them go when
        // that context shuts down.
        : strand_(asio::make_strand(TransferThreads::of_process().next())), timer_(strand_),
          owed_(std::make_shared<Owed>(executor)), streaming_(true),
          queue_limit_(std::max<std::size_t>(queue_limit, 1)), piece_limit_(piece_limit) {
        head_slot_ = asio::get_associated_cancellation_slot(handler);
        owed_->hold_head(std::move(handler));
    }

    ~Transfer() {
        finished_ = true;  // the callbacks that cleaning up calls must not start anything
        release_handles();
    }

    // Sets every option; anything refused here ends the request before a byte is sent.
    CURLcode configure(const HttpsRequest& request, const HttpsClientSettings& settings) {
        if (os::curl_library() == nullptr)
            return CURLE_FAILED_INIT;
        multi_ = curl().multi_init();
        easy_ = curl().easy_init();
        if (multi_ == nullptr || easy_ == nullptr)
            return CURLE_OUT_OF_MEMORY;
        header_refused_ = true;
        if (!is_header_name(request.method))
            return CURLE_BAD_FUNCTION_ARGUMENT;
        for (const auto& [name, value] : request.headers)
            if (!is_header_name(name) || !is_header_value(value))
                return CURLE_BAD_FUNCTION_ARGUMENT;
        header_refused_ = false;
        if (!build_headers(request))
            return CURLE_OUT_OF_MEMORY;

        const std::string url(request.url);
        CURLcode rc = CURLE_OK;
        auto set = [&](CURLoption option, auto value) {
            if (rc == CURLE_OK)
                rc = curl().easy_setopt(easy_, option, value);
        };
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_PATH_AS_IS, 1L);
        set(CURLOPT_PROTOCOLS_STR, "https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        // The key exchange is ours, not the host's OpenSSL configuration's: a configuration
        // that lists P-384 first would make every fresh handshake (one per gateway request)
        // several times dearer. X25519 goes out as the key share, P-256 next; P-384 and P-521
        // stay on offer for a server that takes nothing else.
        set(CURLOPT_SSL_EC_CURVES, kKeyExchangeGroups);
        set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        set(CURLOPT_HSTS_CTRL, 0L);
        // Alt-svc stays off: it only runs with a cache file (CURLOPT_ALTSVC), never set here,
        // and curl refuses 0 for CURLOPT_ALTSVC_CTRL.
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.time_limit.count()));
        if (settings.connect_limit)
            set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_limit->count()));

        std::string_view anchors = embedded_ca_bundle();
#ifdef CT_TEST_HOOKS
        if (settings.trust_anchors_pem)
            anchors = *settings.trust_anchors_pem;
        for (const ConnectTo& entry : settings.connect_to)
            if (rc == CURLE_OK &&
                !connect_to_.append(entry.host + ":" + std::to_string(entry.port) + ":127.0.0.1:" +
                                    std::to_string(entry.target_port)))
                rc = CURLE_OUT_OF_MEMORY;
        if (connect_to_.head != nullptr)
            set(CURLOPT_CONNECT_TO, connect_to_.head);
#endif
        // The roots are handed over parsed: as PEM text, every connection would parse the
        // whole list again, which costs more than the handshake. Text only where no parsed
        // store can be had or curl's TLS library takes none.
        trust_ = settings.trust;
#ifdef CT_TEST_HOOKS
        if (!trust_ && !settings.trust_anchors_pem)
            trust_ = embedded_trust_store();
#else
        if (!trust_)
            trust_ = embedded_trust_store();
#endif
        bool parsed = false;
        if (trust_ && rc == CURLE_OK) {
            CURLcode taken = curl().easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_context);
            if (taken == CURLE_OK)
                taken = curl().easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, trust_->native());
            parsed = taken == CURLE_OK;
        }
        if (!parsed) {
            curl_blob blob{const_cast<char*>(anchors.data()), anchors.size(), CURL_BLOB_COPY};
            set(CURLOPT_CAINFO_BLOB, &blob);
        }
        // Debian's libcurl would still load its default CA folder beside the roots given.
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        share_ = settings.share;
        if (share_)
            set(CURLOPT_SHARE, static_cast<CURLSH*>(share_->handle()));

        // The method goes out as given whatever the body: curl itself would turn a POST
        // without post fields into a GET. A method whose content has a meaning carries a body
        // always, an empty one as "Content-Length: 0". A HEAD request goes without one: curl
        // sends none with it, and content in a HEAD request has no defined meaning.
        const std::string method(request.method);
        const bool head = method == "HEAD";
        const bool carries_body =
            !head && (request.body || method == "POST" || method == "PUT" || method == "PATCH");
        if (head)
            set(CURLOPT_NOBODY, 1L);
        if (carries_body) {
            // A streamed transfer outlives the call that gave the body: it holds the body's
            // owner when one is given, and a copy of its own otherwise.
            static const char kEmpty[] = "";
            std::span<const std::uint8_t> body;
            if (request.body && request.body_owner) {
                body_owner_ = request.body_owner;
                body = *request.body;
            } else if (request.body) {
                request_body_ = ct::base::SecretBuffer(*request.body);
                body = request_body_.span();
            }
            const auto* data = body.empty() ? kEmpty : reinterpret_cast<const char*>(body.data());
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            set(CURLOPT_POSTFIELDS, data);
        }
        if (!head && method != (carries_body ? "POST" : "GET"))
            set(CURLOPT_CUSTOMREQUEST, method.c_str());  // curl copies the text
        set(CURLOPT_HTTPHEADER, headers_.head);

        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close_socket);
        set(CURLOPT_CLOSESOCKETDATA, this);
        if (rc != CURLE_OK)
            return rc;

        curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
        curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
        curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        return CURLE_OK;
    }

    void start() {
        if (streaming_) {
            watch_owner();
            cancel_through(head_slot_);
        } else {
            cancel_through(asio::get_associated_cancellation_slot(handler_));
        }
        asio::dispatch(strand_, [self = shared_from_this()] {
            // Adding the handle sets a zero timer, which starts the transfer.
            const CURLMcode mc = curl().multi_add_handle(self->multi_, self->easy_);
            if (mc != CURLM_OK)
                self->finish(CURLE_FAILED_INIT);
        });
    }

    // Ends the request before it started: nothing was added to the multi handle.
    void fail_now(CURLcode rc) {
        if (streaming_)
            watch_owner();
        asio::dispatch(strand_, [self = shared_from_this(), rc] { self->finish(rc); });
    }

    void next_chunk(asio::any_io_executor reader, ChunkHandler handler) override {
        const asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        ChunkHandler refused;
        switch (owed_->hold_chunk(reader, std::move(handler), refused)) {
            case Owed::Held::gone:
                return;
            case Owed::Held::busy:
                // A caller's fault: the read already waiting keeps its place.
                asio::post(reader, asio::append(std::move(refused),
                                                ChunkOutcome(FetchError{FetchFailure::cancelled, "read already pending"})));
                return;
            case Owed::Held::held:
                break;
        }
        cancel_through(slot);
        asio::dispatch(strand_, [self = shared_from_this()] { self->serve_chunk(); });
    }

    void stop() override {
        asio::dispatch(strand_, [self = shared_from_this()] { self->cancel(); });
    }

    std::size_t peak_queued() const override { return peak_queued_.load(); }

  private:
    // The awaiting context's shutdown ends the transfer and drops what it is owed there.
    void watch_owner() {
        std::weak_ptr<Transfer> weak = shared_from_this();
        owed_->on_abandon([weak] {
            if (auto self = weak.lock())
                asio::post(self->strand_, [self] { self->cancel(); });
        });
        watch_shutdown(owed_->owner(), owed_);
    }

    // The awaiting operation's cancellation ends the whole transfer, on the strand.
    void cancel_through(asio::cancellation_slot slot) {
        if (!slot.is_connected())
            return;
        std::weak_ptr<Transfer> weak = shared_from_this();
        slot.assign([weak](asio::cancellation_type) {
            if (auto self = weak.lock())
                asio::post(self->strand_, [self] { self->cancel(); });
        });
    }

    bool build_headers(const HttpsRequest& request) {
        for (const auto& [name, value] : request.headers) {
            ct::base::SecretString line(name);
            // "Name:" would remove the header; "Name;" is curl's way to send it empty.
            if (value.empty()) {
                line.append(";");
            } else {
                line.append(": ");
                line.append(value);
            }
            if (!headers_.append(line.view()))
                return false;
        }
        // curl adds these on its own unless the caller sent them; an empty value removes them.
        for (std::string_view own : {"Accept", "Content-Type", "Expect"})
            if (!has_header(request.headers, own) && !headers_.append(std::string(own) + ":"))
                return false;
        return true;
    }

    static int on_socket(CURL*, curl_socket_t socket, int what, void* userp, void*) {
        auto* self = static_cast<Transfer*>(userp);
        if (what == CURL_POLL_REMOVE) {
            self->forget(socket);
            return 0;
        }
        auto& watch = self->watches_[socket];
        if (!watch) {
            watch = std::make_shared<Watch>(self->strand_);
            boost::system::error_code ec;
            watch->descriptor.assign(socket, ec);
            if (ec) {
                self->watches_.erase(socket);
                return -1;
            }
        }
        watch->mode = what;
        self->arm(socket, watch);
        return 0;
    }

    void arm(curl_socket_t socket, const std::shared_ptr<Watch>& watch) {
        using Wait = asio::posix::descriptor_base::wait_type;
        auto wait = [&](bool Watch::*pending, Wait kind, int event, int wanted) {
            if (!(watch->mode & wanted) || (*watch).*pending)
                return;
            (*watch).*pending = true;
            watch->descriptor.async_wait(kind, [self = shared_from_this(), socket, watch, pending, event,
                                                wanted](boost::system::error_code ec) {
                (*watch).*pending = false;
                self->on_ready(socket, watch, ec, event, wanted);
            });
        };
        wait(&Watch::read_pending, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN, CURL_POLL_IN);
        wait(&Watch::write_pending, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT, CURL_POLL_OUT);
    }

    void on_ready(curl_socket_t socket, const std::shared_ptr<Watch>& watch, boost::system::error_code ec,
                  int event, int wanted) {
        if (ec == asio::error::operation_aborted || watch->removed || finished_ || !(watch->mode & wanted))
            return;
        act(socket, ec ? CURL_CSELECT_ERR : event);
        if (!finished_ && !watch->removed)
            arm(socket, watch);
    }

    // Stops waiting on a socket that curl gives up, leaving the descriptor to curl.
    void forget(curl_socket_t socket) {
        const auto it = watches_.find(socket);
        if (it == watches_.end())
            return;
        it->second->removed = true;
        boost::system::error_code ignored;
        it->second->descriptor.cancel(ignored);
        it->second->descriptor.release();
        watches_.erase(it);
    }

    // Puts the parsed roots in place of the empty store curl made for the connection.
    static CURLcode on_ssl_context(CURL*, void* ssl_context, void* store) {
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
        return CURLE_OK;
    }

    static int on_close_socket(void* clientp, curl_socket_t socket) {
        static_cast<Transfer*>(clientp)->forget(socket);
        return ::close(socket);
    }

    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto* self = static_cast<Transfer*>(userp);
        self->timer_.cancel();
        if (timeout_ms < 0 || self->finished_)
            return 0;
        self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer_.async_wait([self = self->shared_from_this()](boost::system::error_code ec) {
            if (!ec && !self->finished_)
                self->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    void act(curl_socket_t socket, int events) {
        int running = 0;
        curl().multi_socket_action(multi_, socket, events, &running);
        int left = 0;
        while (!finished_) {
            CURLMsg* message = curl().multi_info_read(multi_, &left);
            if (message == nullptr)
                break;
            if (message->msg == CURLMSG_DONE)
                finish(message->data.result);
        }
        // The head goes once curl has taken what this wake-up brought: a small answer whose
        // body came with it has ended by then and goes whole.
        if (streaming_ && head_done_ && !head_delivered_ && !finished_)
            deliver_head();
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
        auto* self = static_cast<Transfer*>(userp);
        const std::size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        self->read_head_line(line);
        return n;
    }

    void read_head_line(std::string_view line) {
        if (head_done_)
            return;  // trailers of a chunked body
        if (line.starts_with("HTTP/")) {
            response_.headers.clear();
            response_.status = 0;
            const auto space = line.find(' ');
            if (space != std::string_view::npos && line.size() >= space + 4) {
                unsigned status = 0;
                for (char c : line.substr(space + 1, 3))
                    status = status * 10 + static_cast<unsigned>(c >= '0' && c <= '9' ? c - '0' : 0);
                response_.status = static_cast<std::uint16_t>(status);
            }
            return;
        }
        if (line.empty()) {
            // The end of a head; an interim 1xx head is followed by the final one.
            if (response_.status >= 200)
                head_done_ = true;
            return;
        }
        auto trim = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
                s.remove_prefix(1);
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
                s.remove_suffix(1);
            return s;
        };
        if ((line.front() == ' ' || line.front() == '\t') && !response_.headers.empty()) {
            auto& last = response_.headers.back().value;
            last += ' ';
            last += trim(line);
            return;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        response_.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp) {
        auto* self = static_cast<Transfer*>(userp);
        const std::size_t n = size * count;
        if (self->streaming_)
            return self->queue_piece({reinterpret_cast<const std::uint8_t*>(data), n});
        auto& body = self->response_.body;
        if (n > self->body_limit_ - body.size()) {
            self->too_large_ = true;
            return 0;  // curl stops the transfer with a write error
        }
        body.append({reinterpret_cast<const std::uint8_t*>(data), n});
        return n;
    }

    // Streaming: the head goes to the caller with this transfer as its body source; once the
    // transfer has ended, with the whole body and its end.
    void deliver_head() {
        head_delivered_ = true;
        std::shared_ptr<BodySource> source = shared_from_this();
        if (!finished_) {
            owed_->complete_head(StreamOutcome(std::in_place_type<ResponseStream>, response_.status,
                                               std::move(response_.headers), std::move(source)));
            return;
        }
        std::vector<ct::base::SecretBuffer> body;
        body.reserve(queue_.size());
        for (ct::base::SecretBuffer& piece : queue_)
            body.push_back(std::move(piece));
        queue_.clear();
        owed_->complete_head(StreamOutcome(std::in_place_type<ResponseStream>, response_.status,
                                           std::move(response_.headers), std::move(source), std::move(body),
                                           end_of_body()));
    }

    std::size_t queue_piece(std::span<const std::uint8_t> piece) {
        if (piece.empty())
            return 0;
        if (queue_.size() >= queue_limit_) {
            paused_ = true;  // curl keeps the piece and offers it again after the resume
            return CURL_WRITEFUNC_PAUSE;
        }
        // A piece still waiting takes the next bytes too, up to a bound: the consumer then
        // handles a few large pieces instead of one per TLS record.
        if (!queue_.empty() && queue_.back().size() + piece.size() <= piece_limit_) {
            ct::base::SecretBuffer& back = queue_.back();
            back.reserve(piece_limit_);  // once: a growth would move (and wipe) the bytes each time
            back.append(piece);
            return piece.size();
        }
        queue_.emplace_back().append(piece);  // one block copy, as the gathering above
        if (queue_.size() > peak_queued_.load())
            peak_queued_.store(queue_.size());
        if (head_delivered_ && owed_->chunk_waiting()) {
            ChunkOutcome outcome(std::move(queue_.front()));
            queue_.pop_front();
            owed_->complete_chunk(std::move(outcome));
        }
        return piece.size();
    }

    // A read is held in owed_: it takes the next piece, or the end, or waits for them.
    void serve_chunk() {
        if (!owed_->chunk_waiting())
            return;
        if (!queue_.empty()) {
            ChunkOutcome outcome(std::move(queue_.front()));
            queue_.pop_front();
            owed_->complete_chunk(std::move(outcome));
            if (paused_ && !finished_) {
                paused_ = false;
                // May hand over the held piece at once; curl also sets a zero timer to go on.
                curl().easy_pause(easy_, CURLPAUSE_CONT);
            }
            return;
        }
        if (finished_)
            owed_->complete_chunk(end_of_body());
        // Otherwise queue_piece or finish answers it.
    }

    ChunkOutcome end_of_body() const {
        if (end_error_)
            return *end_error_;
        return ct::base::SecretBuffer{};
    }

    void cancel() {
        if (finished_)
            return;
        cancelled_ = true;
        finish(CURLE_ABORTED_BY_CALLBACK);
    }

    void release_handles() {
        // The easy handle leaves the multi handle before any descriptor goes; cleaning it
        // up closes its connection through on_close_socket.
        if (multi_ != nullptr && easy_ != nullptr)
            curl().multi_remove_handle(multi_, easy_);
        if (easy_ != nullptr)
            curl().easy_cleanup(easy_);
        easy_ = nullptr;
        if (multi_ != nullptr)
            curl().multi_cleanup(multi_);
        multi_ = nullptr;
        while (!watches_.empty())
            forget(watches_.begin()->first);
        timer_.cancel();
        body_owner_.reset();  // curl is done with the body
    }

    void finish(CURLcode rc) {
        if (finished_)
            return;
        finished_ = true;
        release_handles();
        std::optional<FetchError> failure = failure_of(rc);
        if (!streaming_) {
            FetchOutcome outcome = failure ? FetchOutcome(std::move(*failure)) : FetchOutcome(std::move(response_));
            // The handler runs on its own executor, never on this strand.
            asio::post(owner_, asio::append(std::move(handler_), std::move(outcome)));
            return;
        }
        if (!head_delivered_ && head_done_ && !cancelled_) {
            // The whole answer came before its head was handed over: it goes with the head.
            end_error_ = std::move(failure);
            deliver_head();
            return;
        }
        if (!head_delivered_) {
            // No head arrived (or the caller gave up): the failure is the stream's answer.
            owed_->complete_head(
                StreamOutcome(failure.value_or(FetchError{FetchFailure::no_response, describe(rc)})));
            return;
        }
        end_error_ = std::move(failure);
        if (queue_.empty() && owed_->chunk_waiting())
            owed_->complete_chunk(end_of_body());
    }

    std::optional<FetchError> failure_of(CURLcode rc) const {
        auto failure = [rc](FetchFailure kind) { return FetchError{kind, describe(rc)}; };
        if (header_refused_)
            return FetchError{FetchFailure::no_response, "invalid header value"};
        if (cancelled_)
            return failure(FetchFailure::cancelled);
        if (too_large_)
            return failure(FetchFailure::too_large);
        if (rc != CURLE_OK) {
            if (head_done_)
                return failure(FetchFailure::read_failed);
            return failure(rc == CURLE_OPERATION_TIMEDOUT ? FetchFailure::timed_out : FetchFailure::no_response);
        }
        if (!head_done_)
            return failure(FetchFailure::no_response);
        return std::nullopt;
    }

    asio::any_io_executor owner_;
    Strand strand_;
    asio::steady_timer timer_;
    FetchHandler handler_;
    std::size_t body_limit_ = 0;
    std::shared_ptr<Owed> owed_;           // streaming: the head's and the pieces' handlers
    asio::cancellation_slot head_slot_;  // the head's awaiting operation's
    bool streaming_ = false;
    std::size_t queue_limit_ = 0;
    std::size_t piece_limit_ = 0;
    bool head_delivered_ = false;
    bool paused_ = false;
    std::deque<ct::base::SecretBuffer> queue_;
    std::atomic<std::size_t> peak_queued_{0};
    std::optional<FetchError> end_error_;
    ct::base::SecretBuffer request_body_;
    std::shared_ptr<const void> body_owner_;  // keeps a body that was not copied
    // Held while the handles are: curl reaches both during the transfer.
    std::shared_ptr<const ct::base::crypto::TrustStore> trust_;
    std::shared_ptr<TransferShare> share_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    HeaderList headers_;
    HeaderList connect_to_;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    BufferedResponse response_;
    bool head_done_ = false;
    bool header_refused_ = false;  // a method, header name or value that could split the request
    bool too_large_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
};

}  // namespace

void start_buffered_transfer(const HttpsRequest& request, const HttpsClientSettings& settings,
                             boost::asio::any_io_executor executor, FetchHandler handler) {
    auto transfer = std::make_shared<Transfer>(executor, std::move(handler), settings.body_limit);
    const CURLcode rc = transfer->configure(request, settings);
    if (rc != CURLE_OK)
        transfer->fail_now(rc);
    else
        transfer->start();
}

void start_streaming_transfer(const HttpsRequest& request, const HttpsClientSettings& settings,
                              boost::asio::any_io_executor executor, StreamHandler handler) {
    auto transfer = std::make_shared<Transfer>(executor, std::move(handler), settings.stream_queue,
                                                settings.stream_piece);
    const CURLcode rc = transfer->configure(request, settings);
    if (rc != CURLE_OK)
        transfer->fail_now(rc);
    else
        transfer->start();
}

}  // namespace detail
}  // namespace ct::net
