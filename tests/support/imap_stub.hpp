// A scripted IMAP server for the mailbox check: implicit TLS on 127.0.0.1 with a leaf of a
// TestCa, on a thread of its own. Each connection plays the next script, step by step (send
// bytes, read one command line, stall, close); once the script is done it keeps reading until
// the client goes. Every line a client sent is kept, and so is the server name it asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ct-net/https_client.hpp"
#include "support/test_ca.hpp"

namespace ct::test {

struct ImapStep {
    enum class Kind { send, read_line, stall, close };
    Kind kind = Kind::send;
    std::string bytes;  // send only

    static ImapStep send(std::string bytes) { return ImapStep{Kind::send, std::move(bytes)}; }
    // Waits for one line from the client (kept, without its CR LF).
    static ImapStep line() { return ImapStep{Kind::read_line, {}}; }
    // Answers nothing more, until the client goes.
    static ImapStep stall() { return ImapStep{Kind::stall, {}}; }
    // Drops the connection at once, without a TLS close.
    static ImapStep close() { return ImapStep{Kind::close, {}}; }
};

struct ImapScript {
    std::vector<ImapStep> steps;
    std::size_t piece_size = 0;  // > 0: every send goes out in writes of this many bytes
};

class ImapStub {
  public:
    // Serves a leaf of `ca` for `names` (DNS names, "127.0.0.1" as an address); connection k
    // plays scripts[k], later ones are closed at once.
    ImapStub(const TestCa& ca, const std::vector<std::string>& names, std::vector<ImapScript> scripts);
    ~ImapStub();
    ImapStub(const ImapStub&) = delete;
    ImapStub& operator=(const ImapStub&) = delete;

    std::uint16_t port() const noexcept;
    // The lines the clients sent, in order, over all connections.
    std::vector<std::string> lines() const;
    std::size_t connections() const;
    // Waits until every connection accepted so far has ended (false after 10 s without).
    bool wait_until_idle() const;
    // The server name each completed handshake asked for ("" for none), in order.
    std::vector<std::string> server_names() const;

#ifdef CT_TEST_HOOKS
    // The entry that sends a check's connection for host:port here.
    ct::net::ConnectTo connect_to(const std::string& host, std::uint16_t port = 993) const;
#endif

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ct::test
