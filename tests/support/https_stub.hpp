// An HTTPS server for client tests: TLS on 127.0.0.1 with a leaf of a TestCa, on a thread of
// its own. Routes answer with canned or computed answers, including the misbehaviour clients
// must survive (stalls, early closes, lying lengths, split and chunked writes); every request
// is captured with its headers in received order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ct-net/https_client.hpp"
#include "support/test_ca.hpp"

namespace ct::test {

struct StubRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in received order
    std::string body;
};

enum class StubFraming {
    length,   // Content-Length (unless the answer's own headers hold one)
    chunked,  // Transfer-Encoding: chunked
    close,    // neither: the body ends when the connection does
};

struct StubAnswer {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    StubFraming framing = StubFraming::length;
    std::size_t piece_size = 0;  // > 0: the body goes out in writes (chunks) of this size
    bool stall_before_head = false;          // read the request, then answer nothing
    std::optional<std::size_t> stall_after;  // body bytes sent before the stub goes silent
    std::optional<std::size_t> close_after;  // body bytes sent before the stub drops the connection
    std::size_t body_omitted = 0;  // set by the stub for HEAD: counted in Content-Length, not sent
    // Called on the stub's thread before each piece after the first; a test may block in it to
    // release the pieces one by one.
    std::function<void(std::size_t piece_index)> before_piece;
    bool keep_alive = false;  // answer without "Connection: close" and serve the next request
    // The body goes out in the head's own write, as most servers send a small answer (not with
    // pieces, a stall or an early close).
    bool with_head = false;
};

using StubHandler = std::function<StubAnswer(const StubRequest&)>;

// What a client offered for the key exchange in one TLS ClientHello, by group name ("X25519",
// "P-256", "P-384", "P-521", "X448", or the code in hex): its supported groups in its order of
// preference and the groups it sent key shares for (TLS 1.3).
struct StubClientHello {
    std::vector<std::string> groups;
    std::vector<std::string> key_shares;
};

// The echo route: answers 200 with the method and the body length it received, "POST 0".
StubHandler echo_method_and_length();

// Clears the proxy variables (both cases) and sets up libcurl. Call it before any thread starts,
// e.g. from a namespace-scope initialiser of the test program.
void prepare_https_test_process();
// Every test program that includes this header is prepared before main.
inline const bool kHttpsProcessPrepared = (prepare_https_test_process(), true);

class HttpsStub {
  public:
    // Serves a leaf of `ca` for `names` (DNS names, "127.0.0.1" as an address).
    HttpsStub(const TestCa& ca, const std::vector<std::string>& names);
    // Serves plain HTTP on 127.0.0.1 (a stand-in for a loopback HTTP service), same routes.
    HttpsStub();
    // Listens on 127.0.0.1 at `port` instead of a port the system picks.
    HttpsStub(const TestCa& ca, const std::vector<std::string>& names, std::uint16_t port);
    ~HttpsStub();
    HttpsStub(const HttpsStub&) = delete;
    HttpsStub& operator=(const HttpsStub&) = delete;

    std::uint16_t port() const noexcept;

    // Routes match the request target's path (the part before "?"); others get a 404.
    void route(const std::string& path, StubAnswer answer);
    void route(const std::string& path, StubHandler handler);

    std::vector<StubRequest> requests() const;
    std::size_t hits(std::string_view path) const;
    std::size_t connections() const;         // TCP connections accepted
    std::size_t handshakes() const;          // TLS handshakes completed
    std::size_t resumed_handshakes() const;  // of those, the ones that resumed an earlier session
    std::size_t closed_connections() const;  // connections the stub saw end
    // Every ClientHello the stub received, in order (a retried hello counts again).
    std::vector<StubClientHello> client_hellos() const;

#ifdef CT_TEST_HOOKS
    // The entry that sends a client's requests for host:port here.
    ct::net::ConnectTo connect_to(const std::string& host, std::uint16_t port = 443) const;
#endif

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ct::test
