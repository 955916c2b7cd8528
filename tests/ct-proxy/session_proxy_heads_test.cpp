// The heads the intercepted road writes by hand, against the HTTP library's own bytes: over
// many seeded field sets directly, and through the real proxy between a raw client inside an
// intercepted tunnel and a raw gateway stand-in that records every byte it is sent.
#include "ct-proxy/session_proxy_heads.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>

#include "ct-proxy/session_proxy_gateway.hpp"
#include "ct-proxy/session_proxy_rules.hpp"
#include "session_proxy_kit.hpp"
#include "support/https_stub.hpp"

namespace ct::session_proxy_heads_test {
namespace {

using namespace ct::proxy;
using namespace ct::proxy_test;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Runs during static initialisation, so the preparation is done before any test body here opens a
// socket or a TLS session.
const bool kPrepared = [] {
    ct::test::prepare_https_test_process();
    return true;
}();

// The one intercepted host: the CONNECT target, the name the TLS client expects, and the first
// path segment library_forward puts before the child's target.
constexpr const char* kHost = "api.example.test";
// library_forward writes this after "Bearer ", so the byte comparisons at the gateway hold only
// while the proxy's backend gives out the same token.
constexpr const char* kGatewayToken = "ct_test_gateway_token";

// Long byte strings compared by their size and first difference, not printed whole.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
    if (got == expected)
        return ::testing::AssertionSuccess();
    // If one string is a prefix of the other, the loop stops at the shorter size, which is then
    // reported as the difference. `at` is never past either end, so the substr calls below cannot
    // throw.
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        ++at;
    // Shows 80 bytes beginning 40 before the difference: at 100 the window covers bytes 60 to 139.
    // Below 40 it begins at 0, because the unsigned subtraction would wrap.
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << expected.size()
                                         << ", first difference at " << at << ": got \""
                                         << got.substr(at > 40 ? at - 40 : 0, 80) << "\", expected \""
                                         << expected.substr(at > 40 ? at - 40 : 0, 80) << "\"";
}

// Every byte the library's serializer gives for `message`.
template <bool isRequest, class Body, class Fields>
std::string library_bytes(http::message<isRequest, Body, Fields>& message) {
    http::serializer<isRequest, Body, Fields> serializer{message};
    std::string out;
    boost::system::error_code ec;
    // Each next() offers the pending buffers and moves on only by what consume() is told, so the
    // visitor counts what it copied. Without the consume the same bytes would be offered again and
    // the loop would not end.
    do {
        serializer.next(ec, [&](boost::system::error_code& next_ec, const auto& buffers) {
            next_ec = {};
            std::size_t n = 0;
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char*>(buffer.data()), buffer.size());
                n += buffer.size();
            }
            serializer.consume(n);
        });
    } while (!ec && !serializer.is_done());
    return out;
}

// Names that repeat in other cases, that the library knows and does not, and odd tokens.
const std::vector<std::string> kNames = {"X-A",          "x-a",    "X-B",        "Accept", "accept", "Content-Type",
                                         "User-Agent",   "x-odd!", "X-Trace-Id", "Set-Cookie", "set-cookie",
                                         "WWW-Authenticate", "a",  "Z"};

// Gives 0 to 11 bytes, so empty values come up, as do values with spaces or tabs at either end. No
// carriage return or line feed is among the characters, so a value cannot end its own line.
std::string random_value(std::mt19937& random) {
    static constexpr std::string_view kChars = "ab Z9\t;=,\"/\x80\xff";
    std::string value;
    const std::size_t n = random() % 12;
    for (std::size_t i = 0; i < n; ++i)
        value += kChars[random() % kChars.size()];
    return value;
}

// Repeats are wanted here: names are drawn with replacement from a short list that holds the same
// name in different cases, so a set of a few fields often has duplicates.
std::vector<std::pair<std::string, std::string>> random_fields(std::mt19937& random, std::size_t count) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (std::size_t i = 0; i < count; ++i)
        fields.emplace_back(kNames[random() % kNames.size()], random_value(random));
    return fields;
}

// The loop binds to the caller's strings and not to copies, so `fields` has to outlive the
// returned list if an entry only points at its text.
std::vector<HeadField> views_of(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<HeadField> views;
    for (const auto& [name, value] : fields)
        views.push_back({name, value});
    return views;
}

// The same fields go to the library and to the hand writer in the same order, and the two heads
// have to agree byte for byte. The fixed seed makes a failing round come back on the next run of
// the same build.
TEST(HandHeads, RequestHeadsAreTheLibrarysBytesOverManySeededFieldSets) {
    std::mt19937 random(20261229);
    for (int round = 0; round < 3000; ++round) {
        // The first 2900 rounds use 0 to 11 fields. The last 100 straddle the limit, from three
        // under to two over: a draw of 3 gives exactly kMaxHandHeadFields, still written, and 4
        // gives one more, refused.
        const std::size_t count = round < 2900 ? random() % 12 : kMaxHandHeadFields - 3 + random() % 6;
        const auto fields = random_fields(random, count);
        const std::string method = round % 3 == 0 ? "GET" : round % 3 == 1 ? "POST" : "PROPFIND";
        const std::string target = "/api.example.test/items?n=" + std::to_string(round);
        http::request<http::empty_body> library;
        library.method_string(method);
        library.target(target);
        library.version(11);
        // insert keeps duplicates and puts a field right after the last one of the same name in
        // any case. X-A, Accept, x-a is therefore serialised as X-A, x-a, Accept, and the hand
        // writer has to arrive at that order too.
        for (const auto& [name, value] : fields)
            library.insert(name, value);
        ct::base::SecretString hand;
        const bool written = write_request_head(hand, method, target, views_of(fields));
        SCOPED_TRACE(round);
        // A refusal has to leave the output empty as well as return false, so that a caller can
        // turn to the library without half a head in its buffer.
        if (count > kMaxHandHeadFields) {
            EXPECT_FALSE(written);
            EXPECT_TRUE(hand.empty());
            continue;
        }
        ASSERT_TRUE(written);
        EXPECT_EQ(std::string(hand.view()), library_bytes(library));
    }
}

// Covers 900 statuses in two versions. Many of these numbers have no standard reason phrase, so
// the hand writer also has to give the library's fallback text for them.
TEST(HandHeads, AnswerHeadsAreTheLibrarysBytesForEveryStatusAndVersion) {
    std::mt19937 random(7);
    for (unsigned status = 100; status <= 999; ++status)
        for (const unsigned version : {10u, 11u}) {
            const auto fields = random_fields(random, random() % 8);
            http::response<http::empty_body> library;
            library.version(version);
            library.result(status);
            for (const auto& [name, value] : fields)
                library.insert(name, value);
            std::string hand;
            ASSERT_TRUE(write_response_head(hand, version, status, views_of(fields)));
            EXPECT_EQ(hand, library_bytes(library)) << status << " " << version;
        }
    // The string starts filled so that the last check proves a refusal clears it. 99 and 1000 are
    // the nearest values outside the accepted 100 to 999.
    std::string hand = "left over";
    EXPECT_FALSE(write_response_head(hand, 11, 99, {}));
    EXPECT_FALSE(write_response_head(hand, 11, 1000, {}));
    EXPECT_TRUE(hand.empty());
}

// The limit is tried on both sides of one byte for a value: 65533 is written by hand, 65534 is
// refused. A name of 65534 is refused too, even with a one-byte value.
TEST(HandHeads, FieldsTooLongForTheLibrarysStoreGoItsWay) {
    const std::string longest(65533, 'v');
    const std::string too_long(65534, 'v');
    for (const auto& [name, value, hand_written] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"X-Long", longest, true},
                                                                 {"X-Long", too_long, false},
                                                                 {too_long, "v", false}}) {
        // An ordinary field comes first, so the field that causes the refusal is met only after
        // one that could have been written.
        const std::vector<HeadField> fields = {{"X-Before", "1"}, {name, value}};
        ct::base::SecretString request;
        std::string answer;
        EXPECT_EQ(write_request_head(request, "GET", "/", fields), hand_written);
        EXPECT_EQ(write_response_head(answer, 11, 200, fields), hand_written);
        // There is nothing to compare for a refused field, and the library's own container is not
        // asked to hold it.
        if (!hand_written)
            continue;
        http::request<http::empty_body> library{http::verb::get, "/", 11};
        library.insert("X-Before", "1");
        library.insert(name, value);
        EXPECT_EQ(std::string(request.view()), library_bytes(library));
    }
}

// Heads put together from lines the plain reader takes and lines it must leave to the library
// (framing fields, odd lengths, tabs, bytes past ASCII, folded lines, bare line feeds).
std::string random_answer_head(std::mt19937& random) {
    // The order matters: the draw below favours the first five entries, which are the ordinary
    // status lines. A new odd line belongs after them.
    static const std::vector<std::string> kStatusLines = {
        "HTTP/1.1 200 OK",  "HTTP/1.1 201 Created", "HTTP/1.1 401 ", "HTTP/1.1 502 Bad Gateway", "HTTP/1.1 299 x y",
        "HTTP/1.1 204 No Content", "HTTP/1.1 304 Not Modified", "HTTP/1.1 101 Switching", "HTTP/1.0 200 OK",
        "HTTP/1.1 200", "HTTP/1.1 2000 OK", "HTTP/1.1 20x OK", "HTTP/1.1 200 O\tK", "HTTP/1.1 200 \x80", "http/1.1 200 OK",
        "HTTP/2.0 200 OK", "HTTP/1.1  200 OK", " HTTP/1.1 200 OK"};
    // The first seven entries are the ordinary lines the weighted draw prefers. One of them is a
    // Content-Length, so heads with two lengths come up once the closing length is added.
    static const std::vector<std::string> kLines = {
        "Content-Type: text/plain", "X-A: 1", "x-a:2", "X-Empty:", "X-Spaces:   a b   ", "Set-Cookie: a=1; Path=/",
        "Content-Length: 5", "content-length: 0", "Content-Length: 12", "Content-Length: 05", "Content-Length: 5, 5",
        "Content-Length: +5", "Content-Length:", "Content-Length: 123456789012345678",
        "Content-Length: 1234567890123456789", "Content-Length: 99999999999999999999", "Content-Length: 5 ",
        "Transfer-Encoding: chunked", "Connection: close", "connection: keep-alive", "Proxy-Connection: x",
        "Upgrade: h2c", "Keep-Alive: timeout=5", "TE: trailers", "X-Tab:\ta", "X-High: \xff", "X-Folded: a\r\n b",
        "No-Colon", ": empty-name", "X Bad: 1", "X-Bad : 1", "X-Ctl: \x01", "X-Bare: a\nb", "X-Cr: a\rb",
        "X-Odd!#$%&'*+-.^_`|~: v"};
    // Three draws in four stay within the first five status lines. Were all lines equally likely,
    // most heads would be odd from the start and few would exercise the plain path.
    std::string head = kStatusLines[random() % (random() % 4 == 0 ? kStatusLines.size() : 5)] + "\r\n";
    const std::size_t count = random() % 7;
    for (std::size_t i = 0; i < count; ++i) {
        // Two lines in three come from the first seven; the third comes from the whole list, which
        // includes those seven again.
        const bool plain = random() % 3 != 0;
        head += kLines[random() % (plain ? 7 : kLines.size())] + "\r\n";
    }
    // Three heads in four get a length of 0 to 2999 here, on top of any the loop already added.
    // The rest may have no length at all, which the plain reader must leave.
    if (random() % 4 != 0)
        head += "Content-Length: " + std::to_string(random() % 3000) + "\r\n";
    return head + "\r\n";
}

// Whenever the plain reader takes a head, the library's parser takes it too, with the same
// status, fields, length and keep-alive, and ends the head at the same byte.
TEST(HandHeads, APlainAnswerHeadReadsAsTheLibrarysParserReadsIt) {
    std::mt19937 random(123);
    std::size_t taken = 0, left = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string head = random_answer_head(random);
        // Every second round puts bytes after the head, so a reader that ran past the blank line
        // would report the wrong size.
        const std::string bytes = head + (round % 2 ? "body bytes after the head" : "");
        const auto plain = read_plain_answer_head(bytes);
        http::response_parser<http::empty_body> library;
        // Without this, a long length such as 123456789012345678 would run into the library's
        // default body limit and show up as a parse error.
        library.body_limit(boost::none);  // as the gateway client reads
        boost::system::error_code ec;
        // The parser is not eager, so put stops at the end of the head. `used` is then the head's
        // own length even when body bytes follow, and the empty body type is never given any.
        const std::size_t used = library.put(asio::buffer(bytes), ec);
        // The rule goes one way only: a head the plain reader leaves is just counted, whether or
        // not the library could read it. Being too careful costs speed; taking a head the library
        // reads differently fails below.
        if (!plain) {
            ++left;
            continue;
        }
        ++taken;
        SCOPED_TRACE(head);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(library.is_header_done());
        EXPECT_EQ(used, plain->size);
        EXPECT_EQ(plain->size, head.size());
        EXPECT_EQ(library.get().result_int(), plain->status);
        // A head taken as plain has to state its length. Asserted, not expected, because the next
        // line dereferences it.
        ASSERT_TRUE(library.content_length());
        EXPECT_EQ(*library.content_length(), plain->content_length);
        EXPECT_FALSE(library.chunked());
        EXPECT_TRUE(library.keep_alive());
        std::vector<std::pair<std::string, std::string>> library_fields, plain_fields;
        for (const auto& field : library.get())
            library_fields.emplace_back(field.name_string(), field.value());
        for (const auto& field : plain->fields)
            plain_fields.emplace_back(field.name, field.value);
        // Comparing the lists covers order, letter case and repeats, so merging X-A with x-a, or
        // keeping the spaces around a value, would fail here.
        EXPECT_EQ(plain_fields, library_fields);
    }
    // Both kinds came up often.
    EXPECT_GT(taken, 2000u);
    // The two counts keep the loop honest: a reader that refused everything would pass each check
    // above without meeting one. Each kind has to make up more than a tenth of the 20000 rounds.
    EXPECT_GT(left, 2000u);
}

TEST(HandHeads, AnAnswerHeadNotYetWholeOrOverFourKibibytesGoesToTheLibrary) {
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ASSERT_TRUE(read_plain_answer_head(whole));
    // Tries every strict prefix of the head. The head is 38 bytes, so the cuts run from 0 to 37,
    // and the last lacks only the final line feed.
    for (std::size_t cut = 0; cut < whole.find("\r\n\r\n") + 4; ++cut)
        EXPECT_FALSE(read_plain_answer_head(whole.substr(0, cut))) << cut;
    std::string near = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
    // The size is read before the append, and 4 bytes are kept for the ending: 43 bytes so far
    // leave 4049 of padding, and 43 + 4049 + 4 is 4096.
    near += std::string(4096 - near.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(near.size(), 4096u);
    EXPECT_TRUE(read_plain_answer_head(near));
    std::string over = near;
    // The extra byte lands inside the field name, making it X-Papd. That is still a valid name, so
    // the size of 4097 is the only reason left to refuse the head.
    over.insert(over.begin() + 40, 'p');
    EXPECT_FALSE(read_plain_answer_head(over));
}

// Built like random_answer_head, but nothing adds a Host line for certain, so heads without one,
// or with several, come up as well.
std::string random_request_head(std::mt19937& random) {
    // The first six entries are drawn most often. They include an absolute target, an asterisk and
    // a path with unusual characters, so the plain path meets more than simple targets.
    static const std::vector<std::string> kRequestLines = {
        "GET /items HTTP/1.1", "DELETE /a?b=c&d=%20 HTTP/1.1", "PROPFIND /x!$&'()*+,;=:@~ HTTP/1.1",
        "GET https://api.example.test:443/items HTTP/1.1", "OPTIONS * HTTP/1.1", "GET /{|}^`\"<> HTTP/1.1",
        "GET /items HTTP/1.0", "GET  /items HTTP/1.1", "GET /items  HTTP/1.1", "GET /it\x80ms HTTP/1.1",
        "G@T /items HTTP/1.1", "GET HTTP/1.1", " GET /items HTTP/1.1", "GET /items HTTP/1.1 ", "GET /items http/1.1",
        "GET /items HTTP/1.1x", "GET /\x7f HTTP/1.1", "\r\nGET /items HTTP/1.1"};
    static const std::vector<std::string> kLines = {
        "Host: api.example.test", "host: API.example.test:443", "Accept: */*", "X-A: 1", "x-a:2", "X-Empty:",
        "X-Spaces:   a b   ", "User-Agent: curl/8", "Content-Length: 0", "Content-Length: 5",
        "Transfer-Encoding: chunked", "Connection: close", "connection: keep-alive", "Expect: 100-continue",
        "Proxy-Connection: x", "Upgrade: h2c", "X-Tab:\ta", "X-High: \xff", "X-Folded: a\r\n b", "No-Colon",
        ": empty-name", "X Bad: 1", "X-Bad : 1", "X-Bare: a\nb", "X-Odd!#$%&'*+-.^_`|~: v"};
    // Two draws in three stay within the first six request lines, and below two in three stay
    // within the first eight field lines.
    std::string head = kRequestLines[random() % (random() % 3 == 0 ? kRequestLines.size() : 6)] + "\r\n";
    const std::size_t count = random() % 8;
    for (std::size_t i = 0; i < count; ++i)
        head += kLines[random() % (random() % 3 != 0 ? 8 : kLines.size())] + "\r\n";
    return head + "\r\n";
}

// Whenever the plain reader takes a request head, the library's parser takes it too as a whole
// request without a body: the same method, target, fields in the same order, kept alive.
TEST(HandHeads, APlainRequestHeadReadsAsTheLibrarysParserReadsIt) {
    std::mt19937 random(99);
    std::size_t taken = 0, left = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string head = random_request_head(random);
        // Every second round adds the start of a following request, as when a client sends several
        // at once. Those bytes belong to the next read and must not count in `size`.
        const std::string bytes = head + (round % 2 ? "GET /next HTTP/1.1\r\n" : "");
        const auto plain = read_plain_request_head(bytes);
        http::request_parser<http::string_body> library;
        // Holds the library to the limit the proxy's own header names, not to the library's
        // default.
        library.header_limit(kMaxRequestHeadBytes);
        boost::system::error_code ec;
        const std::size_t used = library.put(asio::buffer(bytes), ec);
        if (!plain) {
            ++left;
            continue;
        }
        ++taken;
        SCOPED_TRACE(head);
        ASSERT_FALSE(ec) << ec.message();
        // Done after the head alone means there is no body to come. "Content-Length: 0" passes
        // this, while a length of 5 or a chunked body would not, so the plain reader has to leave
        // those.
        ASSERT_TRUE(library.is_done());
        EXPECT_EQ(used, plain->size);
        EXPECT_EQ(plain->size, head.size());
        const auto& req = library.get();
        EXPECT_EQ(req.method_string(), plain->method);
        EXPECT_EQ(req.target(), plain->target);
        EXPECT_EQ(req.version(), 11u);
        EXPECT_TRUE(library.keep_alive());
        const auto host = req.find(http::field::host);
        // Compared as optionals so that a head with no Host stays apart from one whose Host is
        // empty.
        EXPECT_EQ(host == req.end() ? std::optional<std::string_view>() : std::optional<std::string_view>(host->value()),
                  plain->host);
        std::vector<std::pair<std::string, std::string>> library_fields, plain_fields;
        for (const auto& field : req)
            library_fields.emplace_back(field.name_string(), field.value());
        for (const auto& field : plain->fields)
            plain_fields.emplace_back(field.name, field.value);
        EXPECT_EQ(plain_fields, library_fields);
    }
    EXPECT_GT(taken, 2000u);
    EXPECT_GT(left, 2000u);
}

// A plain gateway stand-in: records every request (head and a body under its length) as the
// bytes it got, and answers each with the next of its scripted answers, keeping the connection.
class RecordingGateway {
  public:
    // Port 0 lets the system pick a free port, which port() then reports. The thread starts in the
    // constructor's body, after the members it uses are set up. `answer` is called on that thread
    // with the request's index, counted from 0.
    explicit RecordingGateway(std::function<std::string(std::size_t)> answer)
        : answer_(std::move(answer)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    // The flag is set first so the loop ends once it wakes. Shutting the sockets down makes a
    // blocked accept or read return with an error while the descriptors stay owned by their
    // objects, and join then waits until the thread has let go of the members.
    ~RecordingGateway() {
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (const int fd = current_.load(); fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Gives a copy made under the lock, so a test can look at it while the thread goes on
    // recording.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    // Serves one connection at a time; a second one waits in the listen queue until the first
    // ends. A failed accept ends the thread.
    void serve() {
        while (!stopping_) {
            asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec)
                return;
            current_ = socket.native_handle();
            // Outlives the single request: bytes that arrive beyond one request stay here as the
            // start of the next.
            std::string in;
            for (;;) {
                // Returns the count up to and including the blank line, though `in` may already
                // hold part of the body or more.
                const std::size_t head = asio::read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", ec);
                if (ec)
                    break;
                http::request_parser<http::empty_body> parser;
                // The parser is used only to find the length, so it is told not to wait for a
                // body. A request without a Content-Length is taken to end with its head.
                parser.skip(true);
                boost::system::error_code parse_ec;
                parser.put(asio::buffer(in.data(), head), parse_ec);
                const std::size_t length = parser.content_length().value_or(0);
                // Reads only what is still to come: with a head of 60, a length of 5 and 62 bytes
                // in hand, 3 more are read. When nothing is needed, `ec` still holds the success
                // of read_until.
                if (in.size() < head + length)
                    asio::read(socket, asio::dynamic_buffer(in), asio::transfer_exactly(head + length - in.size()), ec);
                if (ec)
                    break;
                std::size_t index = 0;
                {
                    // Recording and numbering happen under one lock and before the answer is
                    // written. A test that has read an answer can therefore rely on finding its
                    // request in requests().
                    std::lock_guard lock(mutex_);
                    requests_.push_back(in.substr(0, head + length));
                    index = requests_.size() - 1;
                }
                // Removes just this request and keeps whatever follows it for the next turn of the
                // loop.
                in.erase(0, head + length);
                asio::write(socket, asio::buffer(answer_(index)), ec);
                if (ec)
                    break;
            }
            // Reset before `socket` goes out of scope and closes, so the destructor does not pick
            // up a descriptor number that is already closed.
            current_ = -1;
        }
    }

    std::function<std::string(std::size_t)> answer_;
    // Declared before the acceptor, which is built on it and has to be destroyed first.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    // The descriptor of the connection being served, or -1 when there is none. Atomic because the
    // destructor reads it from another thread.
    std::atomic<int> current_{-1};
    // Guards requests_; mutable so that the const requests() can take it.
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A proxy whose only intercepted host goes to `gateway`, and a TLS client in its tunnel.
struct HeadsHarness {
    // The gateway is only borrowed, so tests declare it before the harness. Any failed step
    // throws, which leaves no half-open tunnel for a test to use.
    explicit HeadsHarness(RecordingGateway& gateway) {
        backend = std::make_shared<StubUpstreamBackend>(bindings_for({kHost}, gateway.port()), signer, std::nullopt);
        auto started = start_session_proxy(runtime.executor(), backend, {kHost});
        if (!started)
            throw std::runtime_error(started.error().message);
        proxy.emplace(std::move(*started));
        client.emplace(proxy->port());
        // The tunnel is asked for under the host's public name and port 443, while the binding
        // made above sends its requests to the gateway's loopback port.
        if (!client->connect_tunnel(std::string(kHost) + ":443", std::string(proxy->token().view())))
            throw std::runtime_error("CONNECT refused");
        // Uses the CA of the same signer the backend was given, so the certificate shown inside
        // the tunnel can be checked against it.
        tls.emplace(*client, signer->ca_pem(), kHost);
        if (!tls->handshake())
            throw std::runtime_error("TLS handshake failed");
    }
    // Members are destroyed in reverse order: the TLS session and client go first, then the proxy,
    // and the runtime it runs on last.
    Runtime runtime;
    std::shared_ptr<TestLeafSigner> signer = std::make_shared<TestLeafSigner>();
    std::shared_ptr<StubUpstreamBackend> backend;
    std::optional<SessionProxy> proxy;
    std::optional<RawClient> client;
    std::optional<TunnelTls> tls;
};

// What the library's road sends the gateway for the child's request `raw`: the child's fields
// less the removed ones in their order, the proxy's own, the body under its length.
std::string library_forward(const std::string& raw, std::uint16_t gateway_port) {
    http::request_parser<http::string_body> parser;
    // Lets one put go on from the head into the body. Otherwise it would stop after the head, and
    // the POST and chunked requests would fail the is_done check.
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(asio::buffer(raw), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(parser.is_done());
    const auto& child = parser.get();
    http::request<http::string_body> out;
    out.method_string(child.method_string());
    // The host becomes the first path segment: /plain turns into /api.example.test/plain.
    out.target(std::string("/") + kHost + std::string(child.target()));
    // Fixed at 1.1 whatever the child spoke, so the /http10 request also goes out as 1.1.
    out.version(11);
    bool has_accept = false;
    for (const auto& field : child) {
        // Asks the proxy's own rule, so this comparison checks the order and bytes of what is
        // kept, not which names are on the removal list.
        if (is_removed_request_field(field.name_string()))
            continue;
        has_accept = has_accept || beast::iequals(field.name_string(), "accept");
        out.insert(field.name_string(), field.value());
    }
    // Added only if the child sent none in any case. It comes before Host and Authorization, and
    // since whole heads are compared, the order of these calls is part of the expectation.
    if (!has_accept)
        out.set(http::field::accept, "*/*");
    out.set(http::field::host, "127.0.0.1:" + std::to_string(gateway_port));
    out.set(http::field::authorization, std::string("Bearer ") + kGatewayToken);
    out.body() = child.body();
    // A GET with no body carries no length, while the empty DELETE goes out with "Content-Length:
    // 0". A chunked body is already joined here, so "abc" and "de" go out under a length of 5.
    if (!out.body().empty() || child.method_string() != "GET")
        out.content_length(out.body().size());
    return library_bytes(out);
}

TEST(HandHeadsThroughTheProxy, OddRequestFieldsReachTheGatewayAsTheLibraryWritesThem) {
    RecordingGateway gateway([](std::size_t) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
    HeadsHarness h(gateway);
    // Only seven names are used, so the values 0, 7, 14 and so on all belong to X-F0 and are
    // serialised next to each other, not in the order sent.
    std::string many;
    for (int i = 0; i < 80; ++i)  // past what the hand writer takes: the library orders them
        many += "X-F" + std::to_string(i % 7) + ": " + std::to_string(i) + "\r\n";
    const std::vector<std::string> requests = {
        "GET /plain HTTP/1.1\r\nHost: api.example.test\r\n\r\n",
        "GET /odd HTTP/1.1\r\nX-A: 1\r\nHost: api.example.test\r\nx-b:   spaced \t \r\nx-a: 2\r\nCookie: c=1\r\n"
        "X-B: 3\r\nX-Empty:\r\nACCEPT: text/plain\r\nUser-Agent: t\r\nX-A:3\r\n\r\n",
        "GET /folded HTTP/1.1\r\nHost: api.example.test\r\nX-Long: a\r\n b\r\nX-Z: \x80\xff\r\n\r\n",
        "POST /post HTTP/1.1\r\nHost: api.example.test\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
        "PUT /chunked HTTP/1.1\r\nHost: api.example.test\r\nTransfer-Encoding: chunked\r\nX-Trailing: t\r\n\r\n"
        "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n",
        "DELETE /empty HTTP/1.1\r\nHost: api.example.test\r\n\r\n",
        "PROPFIND /unknown-method HTTP/1.1\r\nHost: api.example.test\r\nDepth: 1\r\n\r\n",
        "GET /many HTTP/1.1\r\nHost: api.example.test\r\n" + many + "\r\n",
        "GET /http10 HTTP/1.0\r\nHost: api.example.test\r\nConnection: keep-alive\r\n\r\n",
    };
    // Each answer is read before the next request is sent, so the gateway's record is in the same
    // order as the list and can be compared by index.
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.substr(0, 30));
        h.tls->send(request);
        const auto answer = h.tls->read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body(), "ok");
    }
    const auto seen = gateway.requests();
    ASSERT_EQ(seen.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(seen[i], library_forward(requests[i], gateway.port())) << requests[i];
}

// Requests sent together in one write are each read and answered in turn, whichever reader
// takes each of them, and a plain request naming another host is refused on a kept connection.
TEST(HandHeadsThroughTheProxy, RequestsSentTogetherAreAnsweredInTurn) {
    // The body names the gateway's own count, which shows both the order of the answers and which
    // requests got that far.
    RecordingGateway gateway([](std::size_t i) {
        const std::string body = "answer " + std::to_string(i);
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    });
    HeadsHarness h(gateway);
    h.tls->send(
        "GET /one HTTP/1.1\r\nHost: api.example.test\r\n\r\n"
        "POST /two HTTP/1.1\r\nHost: api.example.test\r\nContent-Length: 3\r\n\r\nabc"
        "GET /three HTTP/1.1\r\nHost: other.example.test\r\n\r\n"
        "GET /four HTTP/1.1\r\nHost: api.example.test:443\r\nX-A: 1\r\nx-b: 2\r\nX-a: 3\r\n\r\n");
    // The refused /three never reaches the gateway and uses up no index, so /four gets "answer 2".
    // Its refusal still has to come in third place.
    for (const char* expected : {"answer 0", "answer 1", "Request host does not match the CONNECT binding", "answer 2"}) {
        const auto res = h.tls->read_response();
        ASSERT_TRUE(res) << expected;
        EXPECT_EQ(res->body(), expected);
    }
    const auto seen = gateway.requests();
    ASSERT_EQ(seen.size(), 3u);
    // The repeated name moves up beside its first use: X-A: 1, X-a: 3, then x-b: 2.
    EXPECT_EQ(seen[2], library_forward("GET /four HTTP/1.1\r\nHost: api.example.test:443\r\nX-A: 1\r\nx-b: 2\r\nX-a: 3\r\n\r\n",
                                       gateway.port()));
}

// What the library's road gives the child for the gateway's answer `raw` to a request of
// `version` and keep-alive wish: the gateway's fields less the framing ones, the proxy's own
// framing, the body as it came.
std::string library_answer(const std::string& raw, unsigned version, bool keep_alive, bool head) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    // An answer to HEAD states a length but brings no body; without this the parser would wait for
    // the 12 bytes named in the /e case.
    parser.skip(head);
    boost::system::error_code ec;
    parser.put(asio::buffer(raw), ec);
    EXPECT_FALSE(ec) << ec.message();
    const auto& gateway = parser.get();
    http::response<http::string_body> out;
    out.version(version);
    // Only the number is carried over, so the gateway's "Whatever They Say" is replaced by the
    // library's own phrase for 401.
    out.result(gateway.result_int());
    // Nothing here sets a length, so the expected bytes have a Content-Length only where the
    // gateway's own field is copied.
    for (const auto& field : gateway)
        if (!is_framing_response_field(field.name_string()))
            out.insert(field.name_string(), field.value());
    // Comes after the copied fields, so a Connection field it adds is the last. Keeping a 1.0
    // connection adds "keep-alive" and ending a 1.1 one adds "close"; keeping a 1.1 connection
    // adds nothing.
    out.keep_alive(keep_alive);
    if (!head)
        out.body() = gateway.body();
    return library_bytes(out);
}

TEST(HandHeadsThroughTheProxy, OddAnswerFieldsReachTheChildAsTheLibraryWritesThem) {
    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 80; ++i)
        many += "X-F" + std::to_string(i % 7) + ": " + std::to_string(i) + "\r\n";
    many += "Content-Length: 4\r\n\r\nmany";
    // `version` and `keep_alive` describe the child's request, not the gateway's answer: /h gets a
    // 1.0 head although the gateway spoke 1.1.
    struct Case {
        std::string request;
        std::string answer;
        unsigned version;
        bool keep_alive;
        bool head;
    };
    const std::vector<Case> cases = {
        {"GET /a HTTP/1.1\r\nHost: api.example.test\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello", 11, true, false},
        {"GET /b HTTP/1.1\r\nHost: api.example.test\r\n\r\n",
         "HTTP/1.1 401 Whatever They Say\r\nX-B: 1\r\nset-cookie: a=1\r\nX-C:\t two \t\r\nSet-Cookie: b=2\r\n"
         "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\nUpgrade: h2c\r\nTE: trailers\r\nTrailer: X\r\n"
         "Proxy-Connection: x\r\nX-Empty:\r\nContent-Length: 3\r\nX-B: 2\r\n\r\nno!",
         11, true, false},
        {"GET /c HTTP/1.1\r\nHost: api.example.test\r\n\r\n",
         "HTTP/1.1 299 \r\nX-Folded: a\r\n b\r\nX-High: \x80\xff\r\nContent-Length: 0\r\n\r\n", 11, true, false},
        {"GET /d HTTP/1.1\r\nHost: api.example.test\r\n\r\n", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", 11, true,
         false},
        {"HEAD /e HTTP/1.1\r\nHost: api.example.test\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nETag: \"e\"\r\n\r\n", 11, true, true},
        {"GET /f HTTP/1.1\r\nHost: api.example.test\r\n\r\n", "HTTP/1.1 999 Odd\r\nContent-Length: 1\r\n\r\n9", 11,
         true, false},
        {"GET /g HTTP/1.1\r\nHost: api.example.test\r\n\r\n", many, 11, true, false},
        {"GET /h HTTP/1.0\r\nHost: api.example.test\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n10", 10, true, false},
        {"GET /i HTTP/1.1\r\nHost: api.example.test\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlast", 11, false, false},
    };
    // Holds the cases by reference and reads them on the gateway's thread, so they are declared
    // first and outlive it. The index works because each case sends exactly one request.
    RecordingGateway gateway([&cases](std::size_t i) { return cases[i].answer; });
    HeadsHarness h(gateway);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 8));
        h.tls->send(c.request);
        const std::string expected = library_answer(c.answer, c.version, c.keep_alive, c.head);
        // Reads exactly the expected number of bytes, so a surplus byte would turn up at the start
        // of the next case and fail there. The closing case has to stay last, since the connection
        // ends with it.
        EXPECT_TRUE(same_bytes(h.tls->read_exact(expected.size()), expected));
    }
    // The last answer ended the connection: nothing came after it.
    EXPECT_TRUE(h.tls->sees_end_within(std::chrono::seconds(5)));
}

// An answer read in pieces (its body over 64 KiB, the head apart from the body) and a chunked
// one (the library's road) reach the child whole, one after the other on one connection.
TEST(HandHeadsThroughTheProxy, LargeAndChunkedAnswersFollowTheLibrarysBytes) {
    std::string large_body(300 * 1024, '\0');
    // A repeating alphabet, not one single byte, so a lost or misplaced piece shows up at its
    // offset unless it shifts the body by a multiple of 26.
    for (std::size_t i = 0; i < large_body.size(); ++i)
        large_body[i] = static_cast<char>('a' + i % 26);
    const std::vector<std::string> answers = {
        "HTTP/1.1 200 OK\r\nX-Big: 1\r\nContent-Length: " + std::to_string(large_body.size()) + "\r\n\r\n" + large_body,
        "HTTP/1.1 200 OK\r\nX-Chunked: 1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter",
    };
    RecordingGateway gateway([&answers](std::size_t i) { return answers[i]; });
    HeadsHarness h(gateway);
    h.tls->send("GET /large HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
    const std::string expected = library_answer(answers[0], 11, true, false);
    EXPECT_TRUE(same_bytes(h.tls->read_exact(expected.size()), expected));
    h.tls->send("GET /chunked HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
    // Read through the parser, not byte for byte: the joined body and two fields are checked, and
    // the sizes of the chunks are left open.
    auto res = h.tls->read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "abcd");
    EXPECT_EQ((*res)["x-chunked"], "1");
    EXPECT_EQ((*res)["transfer-encoding"], "chunked");
    h.tls->send("GET /after HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
    // An exact comparison once more: bytes left over from the chunked answer would come before
    // this head and show at offset 0.
    const std::string after = library_answer(answers[2], 11, true, false);
    EXPECT_TRUE(same_bytes(h.tls->read_exact(after.size()), after));
}

}  // namespace
}  // namespace ct::session_proxy_heads_test
